; FAT16 volume boot code: 448 bytes at offset 62 of the boot sector.
; Finds BOOTMGR in the fixed root directory, loads its cluster chain to 2000:0000 and jumps there
; with DL = drive and the boot sector still at 0:7C00.
        bits    16
        cpu     386
        org     0x7C00

%define DISK_MESSAGE "Disk error"
%include "bootvars.inc"

BPB_BPS     equ 0x7C0B      ; word
BPB_SPC     equ 0x7C0D      ; byte
BPB_RSVD    equ 0x7C0E      ; word
BPB_NFATS   equ 0x7C10      ; byte
BPB_ROOTENT equ 0x7C11      ; word
BPB_SPF     equ 0x7C16      ; word
V_SPT       equ 0x7C18      ; the BPB geometry, replaced by the BIOS's when it answers
V_HEADS     equ 0x7C1A
BPB_HIDDEN  equ 0x7C1C      ; dword

V_FAT       equ 0x7B84      ; dword: LBA of the first FAT
V_DATA      equ 0x7B88      ; dword: LBA of cluster 2

BUF         equ 0x1000      ; directory sector (aligned to the sector size)
FATBUF      equ 0x2000      ; FAT sector
LOAD_SEG    equ 0x2000
TOP_SEG     equ 0x9000      ; the loader may fill 2000:0000 up to 9000:0000 (448 KiB)

        jmp     short start
        nop
        times   62 - ($ - $$) db 0

start:
        xor     ax, ax
        mov     ss, ax                  ; no interrupt between these two
        mov     sp, V_BASE
        mov     ds, ax
        mov     es, ax
        mov     bp, 0x7C00
        cld
        call    disk_init

        movzx   eax, word [VB(BPB_RSVD)]
        add     eax, [VB(BPB_HIDDEN)]
        mov     [VB(V_FAT)], eax
        movzx   ecx, byte [VB(BPB_NFATS)]
        movzx   edx, word [VB(BPB_SPF)]
.fats:
        add     eax, edx
        loop    .fats                   ; EAX = first root directory sector
        ; Data area: right after the root directory's 32-byte entries.
        push    eax
        movzx   eax, word [VB(BPB_ROOTENT)]
        push    ax
        shl     eax, 5
        xor     edx, edx
        movzx   ebx, word [VB(BPB_BPS)]
        div     ebx
        pop     cx                      ; CX = root entries left
        pop     edx
        add     eax, edx
        mov     [VB(V_DATA)], eax
        xchg    eax, edx

.dirsec:
        fat_scan_sector not_found, found, .entry
        add     di, 32
        mov     dx, [VB(BPB_BPS)]
        dec     dx
        test    di, dx
        loopnz  .entry                  ; next entry in this sector
        jcxz    not_found               ; every root entry seen
        jmp     .dirsec

not_found:
        call    fatal
        db      "No BOOTMGR", 0

found:
        push    LOAD_SEG
        pop     es
        movzx   eax, word [di + 26]
.cluster:
        cmp     ax, 0xFFF8
        jae     start_loader
        push    ax
        dec     ax
        dec     ax
        cmp     ax, 0xFFF5              ; 0, 1 and the bad-cluster mark 0xFFF7
        jae     bad_file
        movzx   ecx, byte [VB(BPB_SPC)]
        mul     ecx
        add     eax, [VB(V_DATA)]
        mov     dx, [VB(BPB_BPS)]
        shr     dx, 4
.sector:
        xor     bx, bx
        call    read_sector
        inc     eax
        mov     bx, es
        add     bx, dx
        mov     es, bx
        cmp     bx, TOP_SEG
        ja      bad_file
        loop    .sector
        pop     ax
        ; Next cluster from the first FAT.
        xor     dx, dx
        add     ax, ax
        adc     dx, dx
        div     word [VB(BPB_BPS)]
        movzx   eax, ax
        add     eax, [VB(V_FAT)]
        push    es
        push    ds
        pop     es
        mov     bx, FATBUF
        call    read_sector
        pop     es
        add     bx, dx
        movzx   eax, word [bx]
        jmp     .cluster

start_loader:
        mov     dl, [VB(V_DRIVE)]
        jmp     LOAD_SEG:0

%include "bootlib.inc"

bad_file:
        call    fatal
        db      "BOOTMGR bad", 0

loader_name:    db "BOOTMGR    "

        times   510 - ($ - $$) db 0
