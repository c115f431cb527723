; Stand-in for an operating-system loader in the boot tests. Loaded at 2000:0000 by the boot code
; under test; checks that every byte of the file arrived (bytes from 512 to the length at offset 8
; follow the pattern (i + i / 512) & 0xFF, and bytes from there to the end given at offset 20 are
; zero), writes one line to COM1 ("VEXLBOOT OK <tag> DL=<drive>",
; then " TCPA" when a TCG BIOS answers) and leaves the emulator through its debug-exit port.
        bits    16
        cpu     386
        org     0

        jmp     short main
        times   4 - ($ - $$) db 0
        db      "VXPL"
length: dd      0                       ; set by the test: bytes in the file
tag:    db      "PAYLOAD "              ; set by the test: 8 bytes echoed in the line
zeroes: dd      0                       ; set by the test: end of the zero tail (0: none)

main:
        mov     ax, cs
        mov     ds, ax
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     [drive], dl
        mov     esi, 512
.check:
        cmp     esi, [length]
        jae     .tail
        call    locate
        mov     eax, esi
        shr     eax, 9
        add     eax, esi
        cmp     [fs:bx], al
        jne     .bad
        inc     esi
        jmp     .check
.tail:
        cmp     esi, [zeroes]
        jae     .good
        call    locate
        cmp     byte [fs:bx], 0
        jne     .bad
        inc     esi
        jmp     .tail
.good:
        mov     si, text_ok
        jmp     .report
.bad:
        mov     si, text_bad
.report:
        call    puts
        mov     si, tag
        mov     cx, 8
.tag:
        lodsb
        call    putc
        loop    .tag
        mov     si, text_dl
        call    puts
        mov     al, [drive]
        shr     al, 4
        call    hex
        mov     al, [drive]
        call    hex
        ; Say whether a TCG BIOS answers (the master boot record measures the boot sector then).
        mov     eax, 0xBB00
        xor     ebx, ebx
        int     0x1A
        test    eax, eax
        jnz     .end
        cmp     ebx, 'TCPA'
        jne     .end
        mov     si, text_tcpa
        call    puts
.end:
        mov     si, text_end
        call    puts
        mov     al, 0x31
        out     0xF4, al
.halt:
        cli
        hlt
        jmp     .halt

; FS:BX = the byte ESI of the file at 2000:0000.
locate:
        mov     eax, esi
        shr     eax, 4
        add     ax, 0x2000
        mov     fs, ax
        mov     bx, si
        and     bx, 15
        ret

hex:
        and     al, 15
        add     al, '0'
        cmp     al, '9'
        jbe     putc
        add     al, 'A' - '9' - 1
putc:
        push    dx
        push    ax
        mov     dx, 0x3FD
.wait:
        in      al, dx
        test    al, 0x20
        jz      .wait
        pop     ax
        mov     dx, 0x3F8
        out     dx, al
        pop     dx
        ret

puts:
        lodsb
        test    al, al
        jz      .done
        call    putc
        jmp     puts
.done:
        ret

text_ok:        db "VEXLBOOT OK ", 0
text_bad:       db "VEXLBOOT BAD ", 0
text_dl:        db " DL=", 0
text_tcpa:      db " TCPA", 0
text_end:       db 13, 10, 0
drive:          db 0
