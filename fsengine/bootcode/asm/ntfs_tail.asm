; The fixed 59-byte block that ends $Boot: a mark that tells our boot code's $Boot apart from others,
; with the layout it was built for (record version, loader sizes of the two variants).
        bits    16
        db      "VexlBoot"              ; 8
        dw      1                       ; layout version
        dw      428                     ; boot-sector code bytes
        dw      2772                    ; NTLDR loader bytes
        dw      3624                    ; BOOTMGR loader bytes
        db      "NTFS boot code of the Vexl engine", 0   ; 34
        times   59 - ($ - $$) db 0
