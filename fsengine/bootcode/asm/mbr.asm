; Master boot record: 440 bytes of code, the disk signature and two zero bytes (446 bytes in all;
; the partition table and the 0x55AA mark that follow belong to the disk).
;
; Moves itself from 0x7C00 to 0x0600, picks the single active primary partition, reads its first
; sector to 0x7C00 (extended read when the BIOS offers it, else CHS from the BIOS geometry), checks
; the 0x55AA mark, measures the sector into PCR 8 when a TCG BIOS answers, and jumps to it with DL =
; drive and DS:SI = BP = the partition entry.
        bits    16
        cpu     386
        org     0x0600

%define PROBE_GEOMETRY
%define DISK_MESSAGE "Error loading operating system"
%include "bootvars.inc"

TABLE   equ     0x0600 + 446
V_SPT   equ     0x7B84          ; word: sectors per track for the CHS fallback
V_HEADS equ     0x7B86          ; word: heads for the CHS fallback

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
        mov     di, 0x0600
        mov     cx, 256
        rep     movsw
        jmp     0:main

main:
        mov     bp, 0x7C00
        mov     dword [VB(V_SPT)], 0x00FF003F  ; 63 sectors, 255 heads unless the BIOS says
        call    disk_init

        ; Exactly one entry may be active; every other boot flag must be 0.
        mov     si, TABLE
        mov     cx, 4
        xor     bp, bp
.scan:
        mov     al, [si]
        shl     al, 1                   ; CF = active bit; anything else set is a bad flag
        jnz     bad_table
        jnc     .next
        test    bp, bp
        jnz     bad_table
        mov     bp, si
.next:
        add     si, 16
        loop    .scan
        test    bp, bp
        jz      bad_table
        cmp     byte [bp + 4], 0        ; an active entry must describe a partition
        je      bad_table

        mov     eax, [bp + 8]
        mov     bx, 0x7C00
        call    read_sector
        cmp     word [0x7DFE], 0xAA55
        jne     missing_os

        ; TCG BIOS: measure the loaded sector before running it.
        push    bp
        mov     ax, 0xBB00
        int     0x1A
        test    eax, eax
        jnz     .notpm
        cmp     ebx, 'TCPA'
        jne     .notpm
        mov     ax, 0xBB07
        mov     di, 0x7C00
        xor     ecx, ecx
        mov     ch, 2
        xor     edx, edx
        mov     dl, 8
        xor     esi, esi
        int     0x1A
.notpm:
        pop     bp
        mov     si, bp
        mov     dl, [V_DRIVE]
        jmp     0:0x7C00

%include "bootlib.inc"

bad_table:
        call    fatal
        db      "Invalid partition table", 0
missing_os:
        call    fatal
        db      "Missing operating system", 0


        times   440 - ($ - $$) db 0
        dd      0x438CA2E6
        dw      0
