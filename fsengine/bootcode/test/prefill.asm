; First stage of the boot test disks: fills conventional memory with 0xA5 the way a real machine
; leaves it full of old contents (SeaBIOS clears it), then reads sector 1, which holds the master
; boot record under test with the same partition table, to 0x7C00 and enters it with DL = drive.
        bits    16
        cpu     386
        org     0x0500

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7C00
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, 0x7C00
        mov     di, 0x0500
        mov     cx, 256
        rep     movsw
        jmp     0:main
main:
        mov     [drive], dl
        mov     ax, 0xA5A5
        mov     di, 0x0800              ; below the stack
        mov     cx, (0x7000 - 0x0800) / 2
        rep     stosw
        mov     di, 0x7E00              ; above this sector
        mov     cx, (0x10000 - 0x7E00) / 2
        rep     stosw
        mov     bx, 0x1000              ; 0x10000 to 0x8FFFF
.fill:
        mov     es, bx
        xor     di, di
        mov     cx, 0x8000
        rep     stosw
        add     bx, 0x1000
        cmp     bx, 0x9000
        jb      .fill
        xor     ax, ax
        mov     es, ax
        push    dword 0
        push    dword 1
        push    es
        push    word 0x7C00
        push    word 1
        push    word 16
        mov     si, sp
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        jc      $
        add     sp, 16
        mov     dl, [drive]
        jmp     0:0x7C00

drive:  db      0
        times   446 - ($ - $$) db 0
