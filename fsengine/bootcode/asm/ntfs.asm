; NTFS volume boot code: the boot sector (its code from 0x54, 428 bytes with the 0x55AA mark) and
; the loader kept in the following sectors of $Boot. Assembled once per loader name:
;   -DVARIANT=5 loads NTLDR, -DVARIANT=6 loads BOOTMGR.
;
; The boot sector reads the rest of $Boot to 0x7E00 and enters the loader. The loader reads $MFT
; record 0 for the MFT's mapping pairs, looks the name up in the root directory's $I30 index (index
; root, then index blocks down the tree), loads the file's unnamed $DATA (resident or not, sparse runs
; and the part past the initialised size as zeros) to 2000:0000 and jumps there with DL = drive and
; the boot sector still at 0:7C00.
        bits    16
        cpu     386
        org     0x7C00

%define DISK_MESSAGE "Disk read error", 13, 10
%define MULTI_READ
%include "bootvars.inc"

%ifndef VARIANT
%define VARIANT 6
%endif
%if VARIANT == 5
%define LOADER_NAME "NTLDR"
LOADER_SIZE equ 2772
%else
%define LOADER_NAME "BOOTMGR"
LOADER_SIZE equ 3624
%endif
%define RESTART "Press Ctrl+Alt+Del to restart", 13, 10

BPB_BPS     equ 0x7C0B      ; word: bytes per sector
BPB_SPC     equ 0x7C0D      ; byte: sectors per cluster
V_SPT       equ 0x7C18      ; the BPB geometry for the CHS fallback
V_HEADS     equ 0x7C1A
BPB_HIDDEN  equ 0x7C1C      ; dword: sectors before the volume
BPB_MFT     equ 0x7C30      ; qword: first LCN of $MFT
BPB_CPR     equ 0x7C40      ; signed byte: FILE record size

; Loader variables (after the shared ones of bootlib.inc).
V_CLUS      equ 0x0520      ; dword: cluster size in bytes
V_RECSZ     equ 0x0524      ; dword: FILE record size
V_IBSZ      equ 0x0528      ; dword: index block size
V_INIT      equ 0x052C      ; dword: stream offset from which reads give zeros
V_OFF       equ 0x0530      ; dword: read_stream position
V_LEFT      equ 0x0534      ; dword: read_stream bytes left
V_DEST      equ 0x0538      ; dword: read_stream linear destination
V_RLEN      equ 0x053C      ; dword: run length in map_vcn
V_MFTATTR   equ 0x0540      ; word: $DATA record of $MFT inside MFT0
V_AEND      equ 0x0542      ; word: end of the attribute record being mapped
V_HDR       equ 0x0544      ; byte: mapping-pair header byte
V_DEPTH     equ 0x0545      ; byte: index levels still allowed
V_SOFF      equ 0x0546      ; word: byte offset inside the sector read
V_TGT       equ 0x0548      ; dword: VCN wanted by map_vcn
V_TYPE      equ 0x054C      ; dword: attribute type wanted by find_attr_list
V_NLEN      equ 0x0550      ; byte: its name length
V_RUNLEFT   equ 0x0554      ; dword: clusters from the VCN given to map_vcn to the end of its run

SCRATCH     equ 0x0800      ; one sector (up to 4096 bytes)
MFT0        equ 0x1800      ; $MFT record 0 (up to 4096 bytes)
FREC        equ 0x2800      ; root directory record, then the loader's record
INDX        equ 0x3800      ; one index block (up to 16 KiB), stack below 0x7C00
EXTREC      equ 0x9C00      ; extension record named by an attribute list (after $Boot)
ALBUF       equ 0xAC00      ; non-resident attribute list
ALBUF_SIZE  equ 0x4000
LOAD_SEG    equ 0x2000

        jmp     short boot_start
        nop
        db      "NTFS    "
        times   0x54 - ($ - $$) db 0

boot_start:
        boot_entry
        call    disk_init

        ; Sector sizes from 512 to 4096 bytes, a power of two.
        mov     cx, [BPB_BPS]
        lea     ax, [ecx - 1]
        test    ax, cx
        jnz     bad_boot
        cmp     cx, 512
        jb      bad_boot
        cmp     cx, 4096
        ja      bad_boot

        ; The rest of the first 8 KiB of $Boot follows this sector in memory.
        mov     ax, 8192
        xor     dx, dx
        div     cx
        dec     ax
        xchg    ax, cx                  ; CX = sectors to read, AX = bytes per sector
        mov     bx, 0x7C00
        add     bx, ax
        mov     eax, [BPB_HIDDEN]
.more:
        inc     eax
        call    read_sector
        add     bx, [BPB_BPS]
        loop    .more
        cmp     dword [loader_mark], 'VXLD'
        jne     bad_boot
        jmp     loader_main

bad_boot:
        call    fatal
        db      "Boot loader missing", 13, 10, 0

%include "bootlib.inc"


        times   510 - ($ - $$) db 0
        dw      0xAA55

; ---------------------------------------------------------------------------------------------
; Loader: $Boot bytes from 512.
loader_mark:
        dd      'VXLD'
loader_main:
        movzx   eax, word [BPB_BPS]
        movzx   ecx, byte [BPB_SPC]
        test    cl, cl
        jz      bad_volume
        mul     ecx
        mov     [V_CLUS], eax

        ; FILE record size: clusters, or 2^-n bytes for a negative count.
        movsx   ecx, byte [BPB_CPR]
        test    ecx, ecx
        jns     .clusters
        neg     cl
        xor     eax, eax
        inc     ax
        shl     eax, cl
        jmp     .recsz
.clusters:
        mul     ecx
.recsz:
        mov     [V_RECSZ], eax
        cmp     eax, 512
        jb      bad_volume
        cmp     eax, 4096
        ja      bad_volume
        or      dword [V_INIT], -1

        ; $MFT record 0, straight from the boot sector's LCN.
        mov     eax, [BPB_MFT]
        movzx   ecx, byte [BPB_SPC]
        mul     ecx
        add     eax, [BPB_HIDDEN]
        mov     bx, MFT0
        mov     dx, bx
        add     dx, [V_RECSZ]
.mft0:
        call    read_sector
        inc     eax
        add     bx, [BPB_BPS]
        cmp     bx, dx
        jb      .mft0
        mov     di, MFT0
        call    check_file
        jc      bad_volume
        mov     eax, 0x80
        mov     cl, 0
        call    find_attr
        jc      bad_volume
        cmp     byte [si + 8], 0
        je      bad_volume
        mov     [V_MFTATTR], si

        ; Root directory (record 5): walk its $I30 index from the root node down.
        mov     eax, 5
        call    read_record
        jc      bad_volume
        mov     eax, 0x90
        mov     cl, 4
        call    find_attr_list
        jc      bad_volume
        cmp     byte [si + 8], 0
        jne     bad_volume
        mov     bx, si
        add     bx, [si + 0x14]
        mov     eax, [bx + 8]
        mov     [V_IBSZ], eax
        add     bx, 0x10
        mov     byte [V_DEPTH], 16
node:
        mov     si, bx
        add     si, [bx]
        mov     dx, bx
        add     dx, [bx + 4]
entry:
        lea     ax, [si + 0x10]
        cmp     ax, dx
        ja      bad_volume
        test    byte [si + 0x0C], 2
        jnz     descend
        call    compare_name
        je      found
        jb      descend
        mov     ax, [si + 8]
        cmp     ax, 0x10
        jb      bad_volume
        add     si, ax
        jc      bad_volume
        jmp     entry
descend:
        test    byte [si + 0x0C], 1
        jz      not_found
        dec     byte [V_DEPTH]
        jz      bad_volume
        add     si, [si + 8]
        mov     eax, [si - 8]           ; child node VCN
        ; VCNs count clusters, or 512-byte units when a cluster is larger than an index block.
        mov     ecx, [V_CLUS]
        cmp     ecx, [V_IBSZ]
        jbe     .unit
        mov     ecx, 512
.unit:
        mul     ecx
        push    eax
        mov     di, FREC
        mov     eax, 0xA0
        mov     cl, 4
        call    find_attr_list
        pop     eax
        jc      bad_volume
        cmp     byte [si + 8], 0
        je      bad_volume
        mov     ecx, [V_IBSZ]
        cmp     ecx, 512
        jb      bad_volume
        cmp     ecx, 0x4000
        ja      bad_volume
        mov     edi, INDX
        call    read_stream
        mov     di, INDX
        cmp     dword [di], 'INDX'
        jne     bad_volume
        mov     dx, [V_IBSZ]
        call    fixups
        jc      bad_volume
        lea     bx, [di + 0x18]
        jmp     node

found:
        mov     eax, [si]               ; record number (low 32 bits of the reference)
        call    read_record
        jc      bad_volume
        mov     al, [FREC + 0x16]
        and     al, 3
        cmp     al, 1                   ; in use, not a directory
        jne     not_found
        mov     eax, 0x80
        mov     cl, 0
        call    find_attr_list
        jc      bad_file
        test    word [si + 0x0C], 0x4001   ; compressed or encrypted: not ours to decode
        jnz     bad_file

        ; Room: from 2000:0000 up to the top of conventional memory.
        int     0x12
        movzx   ebx, ax
        shl     ebx, 10
        sub     ebx, LOAD_SEG * 16
        jbe     bad_file
        mov     edi, LOAD_SEG * 16
        cmp     byte [si + 8], 0
        jne     .nonres
        mov     ecx, [si + 0x10]
        cmp     ecx, ebx
        ja      bad_file
        add     si, [si + 0x14]
        push    LOAD_SEG
        pop     es
        xor     di, di
        rep     movsb
        jmp     start_loader
.nonres:
        mov     ecx, [si + 0x30]
        cmp     dword [si + 0x34], 0
        jne     bad_file
        cmp     ecx, ebx
        ja      bad_file
        mov     eax, [si + 0x38]
        cmp     dword [si + 0x3C], 0
        jne     .init
        mov     [V_INIT], eax
.init:
        xor     eax, eax
        call    read_stream
start_loader:
        xor     ax, ax
        mov     es, ax
        mov     dl, [V_DRIVE]
        xor     dh, dh
        jmp     LOAD_SEG:0

not_found:
        call    fatal
        db      LOADER_NAME, " is missing", 13, 10, 0
bad_file:
        call    fatal
        db      LOADER_NAME, " cannot be loaded", 13, 10, 0
bad_volume:
        call    fatal
        db      "NTFS volume unreadable", 13, 10, 0

; compare_name: SI = index entry. Compares the loader name with the entry's file name, ASCII
; letters folded to upper case. Flags as for "cmp loader_name, entry_name".
compare_name:
        push    si
        push    di
        mov     cl, [si + 0x50]
        add     si, 0x52
        mov     di, loader_name
        mov     ch, loader_name_len
.next:
        test    ch, ch
        jz      .ends
        test    cl, cl
        jz      .ends
        lodsw
        cmp     ax, 'a'
        jb      .upper
        cmp     ax, 'z'
        ja      .upper
        sub     ax, 0x20
.upper:
        movzx   bx, byte [di]
        inc     di
        cmp     bx, ax
        jne     .done
        dec     cl
        dec     ch
        jmp     .next
.ends:
        cmp     ch, cl
.done:
        pop     di
        pop     si
        ret

; read_record: EAX = record number -> FREC with fixups applied, DI = FREC; CF on failure.
read_record:
        mov     edi, FREC
; read_record_to: the same into the buffer at EDI (below 64 KiB).
read_record_to:
        mul     dword [V_RECSZ]
        test    edx, edx
        jnz     fixups.bad
        push    di
        mov     si, [V_MFTATTR]
        mov     ecx, [V_RECSZ]
        call    read_stream
        pop     di
; check_file: DI = FILE record in memory; CF when it is not one.
check_file:
        mov     dx, [V_RECSZ]
        cmp     dword [di], 'FILE'
        jne     fixups.bad
; fixups: DI = multi-sector record of DX bytes; restores the sector ends; CF on a mismatch.
fixups:
        mov     bx, [di + 4]
        mov     cx, [di + 6]
        dec     cx
        shr     dx, 9
        cmp     cx, dx
        ja      .bad
        lea     si, [di + bx]
        mov     ax, [si]
        lea     bx, [di + 510]
        jcxz    .ok
.sector:
        inc     si
        inc     si
        cmp     [bx], ax
        jne     .bad
        mov     dx, [si]
        mov     [bx], dx
        add     bx, 512
        loop    .sector
.ok:
        clc
        ret
.bad:
        stc
        ret

; find_attr: DI = record, EAX = type, CL = name length -> SI = attribute record; CF when absent.
find_attr:
        mov     si, di
        add     si, [di + 0x14]
        mov     dx, di
        add     dx, [di + 0x18]
.walk:
        lea     bx, [si + 16]
        cmp     bx, dx
        ja      .none
        cmp     dword [si], -1
        je      .none
        cmp     [si], eax
        jne     .skip
        cmp     [si + 9], cl
        je      .ok
.skip:
        mov     bx, [si + 4]
        cmp     bx, 16
        jb      .none
        add     si, bx
        jc      .none
        jmp     .walk
.ok:
        clc
        ret
.none:
        stc
        ret

; find_attr_list: as find_attr on a base record, and when the attribute is not there, through the
; record's $ATTRIBUTE_LIST to the extension record holding its first extent (read into EXTREC).
find_attr_list:
        call    find_attr
        jnc     .ret
        mov     [V_TYPE], eax
        mov     [V_NLEN], cl
        mov     eax, 0x20
        mov     cl, 0
        call    find_attr
        jc      .ret
        cmp     byte [si + 8], 0
        jne     .nonres
        mov     cx, [si + 0x10]
        add     si, [si + 0x14]
        jmp     .walk
.nonres:
        mov     ecx, [si + 0x30]
        cmp     ecx, ALBUF_SIZE
        ja      .none
        push    cx
        xor     eax, eax
        mov     edi, ALBUF
        call    read_stream
        pop     cx
        mov     si, ALBUF
.walk:
        mov     dx, si
        add     dx, cx
.entry:
        lea     bx, [si + 0x1A]
        cmp     bx, dx
        ja      .none
        mov     eax, [V_TYPE]
        cmp     [si], eax
        jne     .next
        mov     al, [V_NLEN]
        cmp     [si + 6], al
        jne     .next
        mov     eax, [si + 8]           ; first extent only: starting VCN 0
        or      eax, [si + 12]
        jnz     .next
        mov     eax, [si + 0x10]
        mov     edi, EXTREC
        call    read_record_to
        jc      .ret
        mov     eax, [V_TYPE]
        mov     cl, [V_NLEN]
        jmp     find_attr
.next:
        mov     ax, [si + 4]
        cmp     ax, 0x1A
        jb      .none
        add     si, ax
        jc      .none
        jmp     .entry
.none:
        stc
.ret:
        ret

; read_stream: SI = non-resident attribute record, EAX = byte offset, ECX = byte count, EDI =
; linear destination. Reads through the mapping pairs: whole initialised sectors of a run straight
; into the destination, up to 32 KiB a call, when the extended read is there; anything else one
; sector at a time through SCRATCH.
read_stream:
        mov     [V_OFF], eax
        mov     [V_LEFT], ecx
        mov     [V_DEST], edi
.loop:
        cmp     dword [V_LEFT], 0
        je      .done
        mov     eax, [V_OFF]
        xor     edx, edx
        div     dword [V_CLUS]
        push    edx
        call    map_vcn
        pop     edx
        jc      bad_volume
        xchg    eax, edx                ; EAX = offset in cluster, EDX = LCN
        push    edx
        movzx   ecx, word [BPB_BPS]
        xor     edx, edx
        div     ecx                     ; EAX = sector in cluster, EDX = offset in sector
        mov     [V_SOFF], dx
        pop     ebx
        cmp     ebx, -1
        je      .zero
        mov     edx, [V_OFF]
        cmp     edx, [V_INIT]
        jae     .zero
        xchg    eax, ebx
        movzx   ecx, byte [BPB_SPC]
        mul     ecx
        add     eax, ebx
        add     eax, [BPB_HIDDEN]       ; EAX = LBA, EBX = sector in cluster
        cmp     byte [V_LBA], 0
        je      .single
        cmp     word [V_SOFF], 0
        jne     .single
        push    eax
        mov     eax, [V_RUNLEFT]
        mul     ecx
        sub     eax, ebx
        xchg    eax, ebx                ; EBX = sectors to the end of the run
        movzx   ecx, word [BPB_BPS]
        mov     eax, [V_LEFT]
        call    .fewer                  ; whole sectors wanted
        mov     eax, [V_INIT]
        sub     eax, [V_OFF]
        call    .fewer                  ; whole initialised sectors
        mov     eax, 0x8000
        call    .fewer                  ; 32 KiB a call
        pop     eax
        cmp     ebx, 1
        jbe     .single
        mov     [V_COUNT], bx
        mov     edi, [V_DEST]
        mov     edx, edi
        shr     edx, 4
        mov     es, dx
        and     di, 15
        mov     bx, di
        call    read_sectors
        xor     dx, dx
        mov     es, dx
        movzx   eax, word [V_COUNT]
        mul     ecx
        add     [V_DEST], eax
        add     [V_OFF], eax
        sub     [V_LEFT], eax
        jmp     .loop
; .fewer: EBX = min(EBX, EAX / ECX).
.fewer:
        xor     edx, edx
        div     ecx
        cmp     eax, ebx
        jae     .keep
        mov     ebx, eax
.keep:
        ret
.single:
        mov     bx, SCRATCH
        call    read_sector
        ; The part of the sector past the initialised size reads as zeros.
        mov     ecx, [V_INIT]
        sub     ecx, [V_OFF]
        movzx   edx, word [V_SOFF]
        add     ecx, edx                ; initialised bytes from the sector's start
        movzx   edx, word [BPB_BPS]
        cmp     ecx, edx
        jae     .copy
        mov     di, SCRATCH
        add     di, cx
        sub     dx, cx
        mov     cx, dx
        xor     al, al
        rep     stosb
        jmp     .copy
.zero:
        mov     di, SCRATCH
        mov     cx, [BPB_BPS]
        xor     al, al
        rep     stosb
.copy:
        movzx   ecx, word [BPB_BPS]
        movzx   edx, word [V_SOFF]
        sub     ecx, edx
        cmp     ecx, [V_LEFT]
        jbe     .n
        mov     ecx, [V_LEFT]
.n:
        push    si
        mov     si, SCRATCH
        add     si, dx
        mov     edi, [V_DEST]
        add     [V_DEST], ecx
        add     [V_OFF], ecx
        sub     [V_LEFT], ecx
        mov     eax, edi
        shr     eax, 4
        mov     es, ax
        and     di, 15
        rep     movsb
        xor     ax, ax
        mov     es, ax
        pop     si
        jmp     .loop
.done:
        ret

; map_vcn: SI = non-resident attribute record, EAX = VCN -> EAX = LCN (-1 for a sparse run);
; CF when the VCN is not mapped. Keeps SI.
map_vcn:
        pushad
        mov     [V_TGT], eax
        mov     dx, si
        add     dx, [si + 4]
        mov     [V_AEND], dx
        mov     edi, [si + 0x10]        ; lowest VCN of the extent
        add     si, [si + 0x20]
        xor     ebp, ebp
.pair:
        cmp     si, [V_AEND]
        jae     .none
        lodsb
        test    al, al
        jz      .none
        mov     [V_HDR], al
        mov     cx, ax
        and     cx, 0x0F
        call    get_le
        mov     [V_RLEN], edx
        mov     cl, [V_HDR]
        shr     cl, 4
        mov     ch, 1
        call    get_le
        add     ebp, edx
        mov     eax, [V_TGT]
        sub     eax, edi
        cmp     eax, [V_RLEN]
        jb      .hit
        add     edi, [V_RLEN]
        jmp     .pair
.hit:
        mov     edx, [V_RLEN]
        sub     edx, eax
        mov     [V_RUNLEFT], edx
        add     eax, ebp
        test    byte [V_HDR], 0xF0
        jnz     .out
        or      eax, -1
.out:
        mov     [esp + 28], eax
        popad
        clc
        ret
.none:
        popad
        stc
        ret

; get_le: SI = bytes, CL = count, CH = 1 for a signed value -> EDX (low 32 bits); SI advanced.
get_le:
        xor     edx, edx
        movzx   bx, cl
        test    bx, bx
        jz      .end
        test    ch, ch
        jz      .loop
        test    byte [si + bx - 1], 0x80
        jz      .loop
        dec     edx
.loop:
        shl     edx, 8
        mov     dl, [si + bx - 1]
        dec     bx
        jnz     .loop
.end:
        movzx   bx, cl
        add     si, bx
        ret

loader_name:    db LOADER_NAME
loader_name_len equ $ - loader_name

        times   512 + LOADER_SIZE - ($ - $$) db 0
