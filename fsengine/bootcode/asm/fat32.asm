; FAT32 volume boot code: 420 bytes at offset 90 of the boot sector, and the second boot-code sector
; written at sector 12 of the volume (loaded to 0x7E00).
; The boot sector reads sector 12 and enters it; sector 12 walks the root directory's cluster chain
; for BOOTMGR, loads the file's chain to 2000:0000 and jumps there with DL = drive and the boot
; sector still at 0:7C00.
        bits    16
        cpu     386
        org     0x7C00

%define DISK_MESSAGE "Disk error", 13, 10
%define MULTI_READ
%define RESTART "Press Ctrl+Alt+Del to restart", 13, 10
%include "bootvars.inc"

BPB_BPS     equ 0x7C0B      ; word
BPB_SPC     equ 0x7C0D      ; byte
BPB_RSVD    equ 0x7C0E      ; word
BPB_NFATS   equ 0x7C10      ; byte
V_SPT       equ 0x7C18      ; the BPB geometry for the CHS fallback
V_HEADS     equ 0x7C1A
BPB_HIDDEN  equ 0x7C1C      ; dword
BPB_SPF32   equ 0x7C24      ; dword
BPB_FLAGS   equ 0x7C28      ; word: bit 7 = only one FAT is active, bits 0-3 its number
BPB_ROOT    equ 0x7C2C      ; dword: first cluster of the root directory

V_FAT       equ 0x7B84      ; dword: LBA of the active FAT
V_DATA      equ 0x7B88      ; dword: LBA of cluster 2
V_FATSEC    equ 0x7B8C      ; dword: FAT sector held in FATBUF
V_LEFT      equ 0x7B90      ; word: sectors left in the current cluster
V_TOP       equ 0x7B92      ; word: first segment above conventional memory
V_STEPS     equ 0x7B94      ; dword: directory clusters still allowed

BUF         equ 0x1000      ; directory sector (aligned to the sector size)
FATBUF      equ 0x2000      ; FAT sector
LOAD_SEG    equ 0x2000
SECTOR12    equ 0x7E00

        jmp     short start
        nop
        times   90 - ($ - $$) db 0

start:
        boot_entry
        call    disk_init
        mov     eax, [VB(BPB_HIDDEN)]
        add     eax, 12
        mov     bx, SECTOR12
        call    read_sector
        cmp     dword [sector12_mark], 'VXF2'
        jne     .nosecond
        jmp     sector12_main
.nosecond:
        call    fatal
        db      "Boot sector 12 missing", 13, 10, 0

%include "bootlib.inc"

; Helpers of sector 12 that fit in the boot sector.

; check_cluster: EAX = cluster. CF clear for a data cluster; CF set with ZF for the end of the
; chain, CF set without ZF for a free, reserved or bad cluster.
check_cluster:
        cmp     eax, 0x0FFFFFF8
        jae     .eoc
        cmp     eax, 2
        jb      .bad
        cmp     eax, 0x0FFFFFF7
        je      .bad
        clc
        ret
.eoc:
        xor     bx, bx                  ; ZF
        stc
        ret
.bad:
        or      bx, 1                   ; no ZF
        stc
        ret

; cluster_lba: EAX = cluster -> EAX = its first sector; V_LEFT = sectors per cluster.
cluster_lba:
        sub     eax, 2
        movzx   ecx, byte [VB(BPB_SPC)]
        mov     [VB(V_LEFT)], cx
        mul     ecx
        add     eax, [VB(V_DATA)]
        ret

; next_cluster: EAX = cluster -> EAX = the FAT entry (28 bits). ES = 0.
next_cluster:
        shl     eax, 2
        xor     edx, edx
        movzx   ecx, word [VB(BPB_BPS)]
        div     ecx
        add     eax, [VB(V_FAT)]
        mov     bx, FATBUF
        cmp     eax, [VB(V_FATSEC)]
        je      .cached
        mov     [VB(V_FATSEC)], eax
        call    read_sector
.cached:
        add     bx, dx
        mov     eax, [bx]
        and     eax, 0x0FFFFFFF
        ret

        times   510 - ($ - $$) db 0
        dw      0xAA55

; ---------------------------------------------------------------------------------------------
; Sector 12.
sector12_mark:
        dd      'VXF2'
sector12_main:
        movzx   eax, word [VB(BPB_RSVD)]
        add     eax, [VB(BPB_HIDDEN)]
        mov     ecx, [VB(BPB_SPF32)]
        mov     dx, [VB(BPB_FLAGS)]
        test    dl, 0x80
        jz      .fat0
        and     dx, 0x0F
        jz      .fat0
.active:
        add     eax, ecx
        dec     dx
        jnz     .active
.fat0:
        mov     [VB(V_FAT)], eax
        movzx   edx, byte [VB(BPB_NFATS)]
        imul    ecx, edx
        mov     eax, [VB(BPB_HIDDEN)]
        movzx   edx, word [VB(BPB_RSVD)]
        add     eax, edx
        add     eax, ecx
        mov     [VB(V_DATA)], eax
        or      dword [VB(V_FATSEC)], -1
        ; A directory holds at most 65536 entries (2 MiB): a longer chain loops.
        movzx   eax, word [VB(BPB_BPS)]
        movzx   ecx, byte [VB(BPB_SPC)]
        mul     ecx
        xchg    eax, ecx
        test    ecx, ecx
        jz      bad_volume
        mov     eax, 0x200000
        xor     edx, edx
        div     ecx
        inc     eax
        mov     [VB(V_STEPS)], eax

        ; Root directory: one cluster after the other.
        mov     eax, [VB(BPB_ROOT)]
dir_cluster:
        call    check_cluster
        jc      not_found
        dec     dword [VB(V_STEPS)]
        jz      bad_volume
        push    eax
        call    cluster_lba
.sector:
        fat_scan_sector not_found, found, .entry
        add     di, 32
        mov     dx, BUF
        add     dx, [VB(BPB_BPS)]
        cmp     di, dx
        jb      .entry
        dec     word [VB(V_LEFT)]
        jnz     .sector
        pop     eax
        call    next_cluster
        jmp     dir_cluster

found:
        pop     eax                     ; directory cluster
        int     0x12
        shl     ax, 6
        mov     [VB(V_TOP)], ax
        mov     ax, [di + 20]
        shl     eax, 16
        mov     ax, [di + 26]
        push    LOAD_SEG
        pop     es
file_cluster:
        call    check_cluster
        jc      .end
        push    eax
        call    cluster_lba
.sector:
        ; With the extended read, the rest of the cluster in one call of at most 32 KiB.
        push    eax
        mov     cx, [VB(BPB_BPS)]
        shr     cx, 4                   ; paragraphs per sector
        mov     bx, 1
        cmp     byte [VB(V_LBA)], 0
        je      .count
        mov     ax, 0x800
        xor     dx, dx
        div     cx
        mov     bx, [VB(V_LEFT)]
        cmp     bx, ax
        jbe     .count
        xchg    ax, bx
.count:
        pop     eax
        mov     [VB(V_COUNT)], bx
        imul    cx, bx
        mov     dx, es
        add     dx, cx
        cmp     dx, [VB(V_TOP)]
        ja      bad_file
        xor     bx, bx
        call    read_sectors
        mov     es, dx
        movzx   ecx, word [VB(V_COUNT)]
        add     eax, ecx
        sub     [VB(V_LEFT)], cx
        jnz     .sector
        pop     eax
        push    es
        push    ds
        pop     es
        call    next_cluster
        pop     es
        jmp     file_cluster
.end:
        jnz     bad_file                ; a bad or free cluster inside the chain
        mov     dl, [VB(V_DRIVE)]
        xor     dh, dh
        jmp     LOAD_SEG:0

not_found:
        call    fatal
        db      "BOOTMGR is missing", 13, 10, 0
bad_file:
        call    fatal
        db      "BOOTMGR cannot be loaded", 13, 10, 0
bad_volume:
        call    fatal
        db      "FAT32 volume unreadable", 13, 10, 0

loader_name:    db "BOOTMGR    "

        times   1022 - ($ - $$) db 0
        dw      0xAA55
