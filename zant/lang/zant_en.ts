<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QObject</name>
    <message>
        <source>The image cannot be written over its own source:
%1</source>
        <translation>The image cannot be written over its own source:
%1</translation>
    </message>
    <message>
        <source>The source is no ISO 9660 image, or it is damaged or truncated:
%1</source>
        <translation>The source is no ISO 9660 image, or it is damaged or truncated:
%1</translation>
    </message>
    <message>
        <source>another zant is running</source>
        <translation>another zant is running</translation>
    </message>
    <message>
        <source>warning: not found, left out: %1</source>
        <translation>warning: not found, left out: %1</translation>
    </message>
    <message>
        <source>Zantara</source>
        <translation>Zantara</translation>
    </message>
    <message>
        <source>Critical error occurred.</source>
        <translation>Critical error occurred.</translation>
    </message>
    <message>
        <source>Unable to perform the operation.</source>
        <translation>Unable to perform the operation.</translation>
    </message>
    <message>
        <source>Cannot open file:
%1</source>
        <translation>Cannot open file:
%1</translation>
    </message>
    <message>
        <source>Write error.</source>
        <translation>Write error.</translation>
    </message>
    <message>
        <source>No disc in drive.</source>
        <translation>No disc in drive.</translation>
    </message>
    <message>
        <source>Not enough free space on the CD/DVD.</source>
        <translation>Not enough free space on the CD/DVD.</translation>
    </message>
    <message>
        <source>Writing data to the CD/DVD...</source>
        <translation>Writing data to the CD/DVD...</translation>
    </message>
    <message>
        <source>Performing final steps to make the CD/DVD ready to use...</source>
        <translation>Performing final steps to make the CD/DVD ready to use...</translation>
    </message>
    <message>
        <source>The inserted disk is not empty.</source>
        <translation>The inserted disk is not empty.</translation>
    </message>
    <message>
        <source>The disc in the drive is not empty.
Writing to this disc will erase any existing data on it.
Do you want to proceed?</source>
        <translation>The disc in the drive is not empty.
Writing to this disc will erase any existing data on it.
Do you want to proceed?</translation>
    </message>
    <message>
        <source>Erasing the CD/DVD...</source>
        <translation>Erasing the CD/DVD...</translation>
    </message>
    <message>
        <source>Emulator</source>
        <translation>Emulator</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>3.5&quot; Floppy Drive</source>
        <translation>3.5&quot; Floppy Drive</translation>
    </message>
    <message>
        <source>Preparing the data...</source>
        <translation>Preparing the data...</translation>
    </message>
    <message>
        <source>Error getting floppy disk&apos;s information.</source>
        <translation>Error getting floppy disk&apos;s information.</translation>
    </message>
    <message>
        <source>Incompatible floppy disk type.</source>
        <translation>Incompatible floppy disk type.</translation>
    </message>
    <message>
        <source>Writing data to the floppy disk...</source>
        <translation>Writing data to the floppy disk...</translation>
    </message>
    <message>
        <source>Error writing to the floppy disk.</source>
        <translation>Error writing to the floppy disk.</translation>
    </message>
    <message>
        <source>Creating a bootable flash memory media...</source>
        <translation>Creating a bootable flash memory media...</translation>
    </message>
    <message>
        <source>Bootable flash creation has failed.</source>
        <translation>Bootable flash creation has failed.</translation>
    </message>
    <message>
        <source>drive #%1 (%2 MB)</source>
        <translation>drive #%1 (%2 MB)</translation>
    </message>
    <message>
        <source>Removable Disk</source>
        <translation>Removable Disk</translation>
    </message>
    <message>
        <source>Locking volume...</source>
        <translation>Locking volume...</translation>
    </message>
    <message>
        <source>Changing drive layout...</source>
        <translation>Changing drive layout...</translation>
    </message>
    <message>
        <source>Formatting volume...</source>
        <translation>Formatting volume...</translation>
    </message>
    <message>
        <source>Copying files...</source>
        <translation>Copying files...</translation>
    </message>
    <message>
        <source>There is no image to write.</source>
        <translation>There is no image to write.</translation>
    </message>
    <message>
        <source>The source image %1 has no boot image: its root holds neither DOS.IMG nor the boot manager&apos;s BM_MBR., BM.BIN, BM_STAT. and BM_HIDE.</source>
        <translation>The source image %1 has no boot image: its root holds neither DOS.IMG nor the boot manager&apos;s BM_MBR., BM.BIN, BM_STAT. and BM_HIDE.</translation>
    </message>
    <message>
        <source>The added %1 has the name of an entry of the source image&apos;s root, %2: the source&apos;s entry is never replaced.</source>
        <translation>The added %1 has the name of an entry of the source image&apos;s root, %2: the source&apos;s entry is never replaced.</translation>
    </message>
    <message>
        <source>Two added items would have the same name %1 in the image:
%2
%3</source>
        <translation>Two added items would have the same name %1 in the image:
%2
%3</translation>
    </message>
    <message>
        <source>The target of the symbolic link is too long for the image.</source>
        <translation>The target of the symbolic link is too long for the image.</translation>
    </message>
    <message>
        <source>Cannot read the symbolic link %1: %2</source>
        <translation>Cannot read the symbolic link %1: %2</translation>
    </message>
    <message>
        <source>The target of the symbolic link %1 is too long for the image.</source>
        <translation>The target of the symbolic link %1 is too long for the image.</translation>
    </message>
    <message>
        <source>Cannot add the symbolic link %1.</source>
        <translation>Cannot add the symbolic link %1.</translation>
    </message>
    <message>
        <source>Cannot add the folder %1.</source>
        <translation>Cannot add the folder %1.</translation>
    </message>
    <message>
        <source>Cannot list the folder %1: %2</source>
        <translation>Cannot list the folder %1: %2</translation>
    </message>
    <message>
        <source>Cannot add %1: %2</source>
        <translation>Cannot add %1: %2</translation>
    </message>
    <message>
        <source>Cannot add %1: it is not a regular file, folder or link.</source>
        <translation>Cannot add %1: it is not a regular file, folder or link.</translation>
    </message>
    <message>
        <source>File too large for the image (4 GiB and more): %1</source>
        <translation>File too large for the image (4 GiB and more): %1</translation>
    </message>
    <message>
        <source>Cannot read %1: %2</source>
        <translation>Cannot read %1: %2</translation>
    </message>
    <message>
        <source>Cannot add %1.</source>
        <translation>Cannot add %1.</translation>
    </message>
    <message>
        <source>A read beyond the end of BM_STAT.</source>
        <translation>A read beyond the end of BM_STAT.</translation>
    </message>
    <message>
        <source>%1, line %2, column %3: %4</source>
        <translation>%1, line %2, column %3: %4</translation>
    </message>
    <message>
        <source>%1: the root element is &lt;%2&gt;, not &lt;zant_list&gt;.</source>
        <translation>%1: the root element is &lt;%2&gt;, not &lt;zant_list&gt;.</translation>
    </message>
    <message>
        <source>The image does not fit on the disk (engine error 0x%1).</source>
        <translation>The image does not fit on the disk (engine error 0x%1).</translation>
    </message>
    <message>
        <source>Engine error 0x%1.</source>
        <translation>Engine error 0x%1.</translation>
    </message>
    <message>
        <source>The flash library failed.</source>
        <translation>The flash library failed.</translation>
    </message>
    <message>
        <source>The image&apos;s tree is too deep.</source>
        <translation>The image&apos;s tree is too deep.</translation>
    </message>
    <message>
        <source>can&apos;t open root in iso</source>
        <translation>can&apos;t open root in iso</translation>
    </message>
    <message>
        <source>can&apos;t lock a volume</source>
        <translation>can&apos;t lock a volume</translation>
    </message>
    <message>
        <source>The disk is too small.</source>
        <translation>The disk is too small.</translation>
    </message>
    <message>
        <source>Reading the drive layout failed.</source>
        <translation>Reading the drive layout failed.</translation>
    </message>
    <message>
        <source>setting drive layout failed</source>
        <translation>setting drive layout failed</translation>
    </message>
    <message>
        <source>Reading sector 0 failed.</source>
        <translation>Reading sector 0 failed.</translation>
    </message>
    <message>
        <source>Writing sector 0 failed.</source>
        <translation>Writing sector 0 failed.</translation>
    </message>
    <message>
        <source>The disk could not be flushed.</source>
        <translation>The disk could not be flushed.</translation>
    </message>
    <message>
        <source>Cannot open the boot-manager file %1.</source>
        <translation>Cannot open the boot-manager file %1.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 is too large.</source>
        <translation>The boot-manager file %1 is too large.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 could not be read whole.</source>
        <translation>The boot-manager file %1 could not be read whole.</translation>
    </message>
    <message>
        <source>The boot-manager files have wrong sizes.</source>
        <translation>The boot-manager files have wrong sizes.</translation>
    </message>
    <message>
        <source>The disk cannot take an NTFS volume.</source>
        <translation>The disk cannot take an NTFS volume.</translation>
    </message>
    <message>
        <source>The cluster size does not fit the disk.</source>
        <translation>The cluster size does not fit the disk.</translation>
    </message>
    <message>
        <source>A name is not UTF-8.</source>
        <translation>A name is not UTF-8.</translation>
    </message>
    <message>
        <source>A name holds 1 to 259 UTF-16 characters.</source>
        <translation>A name holds 1 to 259 UTF-16 characters.</translation>
    </message>
    <message>
        <source>A name is one path component.</source>
        <translation>A name is one path component.</translation>
    </message>
    <message>
        <source>There is no image source or no flash library.</source>
        <translation>There is no image source or no flash library.</translation>
    </message>
    <message>
        <source>bad iso size</source>
        <translation>bad iso size</translation>
    </message>
    <message>
        <source>Cannot open the floppy drive: %1</source>
        <translation>Cannot open the floppy drive: %1</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>unknown error</translation>
    </message>
    <message>
        <source>Cannot create the lock file %1: %2</source>
        <translation>Cannot create the lock file %1: %2</translation>
    </message>
    <message>
        <source>The image is no ISO 9660 image, or it is damaged.</source>
        <translation>The image is no ISO 9660 image, or it is damaged.</translation>
    </message>
    <message>
        <source>file not found</source>
        <translation>file not found</translation>
    </message>
    <message>
        <source>path not found</source>
        <translation>path not found</translation>
    </message>
    <message>
        <source>too many open files</source>
        <translation>too many open files</translation>
    </message>
    <message>
        <source>access denied</source>
        <translation>access denied</translation>
    </message>
    <message>
        <source>not enough memory</source>
        <translation>not enough memory</translation>
    </message>
    <message>
        <source>device not ready</source>
        <translation>device not ready</translation>
    </message>
    <message>
        <source>invalid parameter</source>
        <translation>invalid parameter</translation>
    </message>
    <message>
        <source>disk full</source>
        <translation>disk full</translation>
    </message>
    <message>
        <source>name too long</source>
        <translation>name too long</translation>
    </message>
    <message>
        <source>invalid address</source>
        <translation>invalid address</translation>
    </message>
    <message>
        <source>no disc in the drive</source>
        <translation>no disc in the drive</translation>
    </message>
    <message>
        <source>input/output error</source>
        <translation>input/output error</translation>
    </message>
    <message>
        <source>the library is not ready</source>
        <translation>the library is not ready</translation>
    </message>
    <message>
        <source>file too large</source>
        <translation>file too large</translation>
    </message>
    <message>
        <source>status %1</source>
        <translation>status %1</translation>
    </message>
    <message>
        <source>The optical library answers: %1.</source>
        <translation>The optical library answers: %1.</translation>
    </message>
    <message>
        <source>The optical library cannot start.</source>
        <translation>The optical library cannot start.</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>Cannot open %1: %2</translation>
    </message>
    <message>
        <source>Cannot query %1: %2</source>
        <translation>Cannot query %1: %2</translation>
    </message>
    <message>
        <source>%1 ends at byte %2, before the data it should hold (is it truncated?)</source>
        <translation>%1 ends at byte %2, before the data it should hold (is it truncated?)</translation>
    </message>
    <message>
        <source>Disc reads are whole blocks.</source>
        <translation>Disc reads are whole blocks.</translation>
    </message>
    <message>
        <source>A read beyond the end of an image file.</source>
        <translation>A read beyond the end of an image file.</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>No such file or directory</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>Permission denied</translation>
    </message>
    <message>
        <source>Operation not permitted</source>
        <translation>Operation not permitted</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>No space left on device</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>Disk quota exceeded</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>File too large</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>Read-only file system</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>Is a directory</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>Not a directory</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>File exists</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>Input/output error</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>File name too long</translation>
    </message>
    <message>
        <source>Too many levels of symbolic links</source>
        <translation>Too many levels of symbolic links</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>Device or resource busy</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>Too many open files</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>Cannot allocate memory</translation>
    </message>
    <message>
        <source>The path names a folder, not an image file.</source>
        <translation>The path names a folder, not an image file.</translation>
    </message>
    <message>
        <source>The source image %1 holds its long names only as Joliet names, which the rebuild does not read: its files keep their short ISO 9660 names.</source>
        <translation>The source image %1 holds its long names only as Joliet names, which the rebuild does not read: its files keep their short ISO 9660 names.</translation>
    </message>
    <message>
        <source>warning: not a regular file or folder, left out: %1</source>
        <translation>warning: not a regular file or folder, left out: %1</translation>
    </message>
    <message>
        <source>Nothing of the list %1 can be added: none of its paths is a file or folder.</source>
        <translation>Nothing of the list %1 can be added: none of its paths is a file or folder.</translation>
    </message>
    <message>
        <source>warning: %1</source>
        <translation>warning: %1</translation>
    </message>
    <message>
        <source>The form has no widget %1.</source>
        <translation>The form has no widget %1.</translation>
    </message>
    <message>
        <source>The form needs twelve pages.</source>
        <translation>The form needs twelve pages.</translation>
    </message>
    <message>
        <source>The flash drive is gone.</source>
        <translation>The flash drive is gone.</translation>
    </message>
    <message>
        <source>No recorder is chosen.</source>
        <translation>No recorder is chosen.</translation>
    </message>
    <message>
        <source>The form cannot be read.</source>
        <translation>The form cannot be read.</translation>
    </message>
    <message>
        <source>The form is not made for the wizard.</source>
        <translation>The form is not made for the wizard.</translation>
    </message>
    <message>
        <source>The path names %1, not an image file.</source>
        <translation>The path names %1, not an image file.</translation>
    </message>
    <message>
        <source>Cannot open %1: it is %2, not an image file.</source>
        <translation>Cannot open %1: it is %2, not an image file.</translation>
    </message>
    <message>
        <source>a folder</source>
        <translation>a folder</translation>
    </message>
    <message>
        <source>a character device node</source>
        <translation>a character device node</translation>
    </message>
    <message>
        <source>a block device node</source>
        <translation>a block device node</translation>
    </message>
    <message>
        <source>a FIFO</source>
        <translation>a FIFO</translation>
    </message>
    <message>
        <source>a socket</source>
        <translation>a socket</translation>
    </message>
    <message>
        <source>no regular file</source>
        <translation>no regular file</translation>
    </message>
    <message>
        <source>The file %1 became shorter while the image was made: its data would not be whole.</source>
        <translation>The file %1 became shorter while the image was made: its data would not be whole.</translation>
    </message>
    <message>
        <source>hidden (the name starts with &quot;.&quot;)</source>
        <translation>hidden (the name starts with &quot;.&quot;)</translation>
    </message>
    <message>
        <source>the name is not UTF-8</source>
        <translation>the name is not UTF-8</translation>
    </message>
    <message>
        <source>not a regular file, folder or link</source>
        <translation>not a regular file, folder or link</translation>
    </message>
    <message>
        <source>left out (%1): %2</source>
        <translation>left out (%1): %2</translation>
    </message>
    <message>
        <source>Entries left out of the added folders: %1.</source>
        <translation>Entries left out of the added folders: %1.</translation>
    </message>
    <message>
        <source>The source image %1 has a Joliet tree beside its Rock Ridge names: the rebuilt image has Rock Ridge names only.</source>
        <translation>The source image %1 has a Joliet tree beside its Rock Ridge names: the rebuilt image has Rock Ridge names only.</translation>
    </message>
    <message>
        <source>The source image %1 has a UEFI boot entry, which the rebuilt image does not keep: it starts from DOS.IMG or the boot manager&apos;s files only.</source>
        <translation>The source image %1 has a UEFI boot entry, which the rebuilt image does not keep: it starts from DOS.IMG or the boot manager&apos;s files only.</translation>
    </message>
    <message>
        <source>The source image %1 holds data in its system area (the first 32 KiB, where a hybrid image has its MBR), which the rebuilt image does not keep.</source>
        <translation>The source image %1 holds data in its system area (the first 32 KiB, where a hybrid image has its MBR), which the rebuilt image does not keep.</translation>
    </message>
    <message>
        <source>The source image %1 holds %2, a file of %3 bytes in several extents (ISO 9660 level 3): the rebuilt image holds files under 4 GiB only.</source>
        <translation>The source image %1 holds %2, a file of %3 bytes in several extents (ISO 9660 level 3): the rebuilt image holds files under 4 GiB only.</translation>
    </message>
</context>
<context>
    <name>wizard</name>
    <message>
        <source>Zantara</source>
        <translation>Zantara</translation>
    </message>
    <message>
        <source>Are you sure you want to cancel?</source>
        <translation>Are you sure you want to cancel?</translation>
    </message>
    <message>
        <source>CD/DVD Images (*.iso)</source>
        <translation>CD/DVD Images (*.iso)</translation>
    </message>
    <message>
        <source>Floppy Disk Images (*.img)</source>
        <translation>Floppy Disk Images (*.img)</translation>
    </message>
    <message>
        <source>Cannot open file:
</source>
        <translation>Cannot open file:
</translation>
    </message>
    <message>
        <source>Cannot read media CD/DVD drive.</source>
        <translation>Cannot read media CD/DVD drive.</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>No CD/DVD recorder was found: the list shows the drives that can write CD or DVD discs.</source>
        <translation>No CD/DVD recorder was found: the list shows the drives that can write CD or DVD discs.</translation>
    </message>
    <message>
        <source>No floppy disk drive was found: the list shows the drives that take 1.44 MB floppy disks.</source>
        <translation>No floppy disk drive was found: the list shows the drives that take 1.44 MB floppy disks.</translation>
    </message>
    <message>
        <source>No USB flash drive was found: the list shows the removable disks that may be written. Plug the drive in, then go Back and Next to look again.</source>
        <translation>No USB flash drive was found: the list shows the removable disks that may be written. Plug the drive in, then go Back and Next to look again.</translation>
    </message>
    <message>
        <source>Floppy disk %1 of %2</source>
        <translation>Floppy disk %1 of %2</translation>
    </message>
    <message>
        <source>WARNING: As a result of this operation ALL DATA on the flash memory media will be ERASED.
Click &apos;OK&apos; if you agree or &apos;Cancel&apos; if you do not.</source>
        <translation>WARNING: As a result of this operation ALL DATA on the flash memory media will be ERASED.
Click &apos;OK&apos; if you agree or &apos;Cancel&apos; if you do not.</translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation>Welcome</translation>
    </message>
    <message>
        <source>&lt;h2&gt;Welcome to the Zantara Rescue Media Wizard&lt;/h2&gt;&lt;p&gt;This wizard makes rescue media: a bootable CD or DVD, a set of floppy disks or a USB flash drive.&lt;/p&gt;&lt;p&gt;Click Next to continue.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Welcome to the Zantara Rescue Media Wizard&lt;/h2&gt;&lt;p&gt;This wizard makes rescue media: a bootable CD or DVD, a set of floppy disks or a USB flash drive.&lt;/p&gt;&lt;p&gt;Click Next to continue.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Choose the rescue medium</source>
        <translation>Choose the rescue medium</translation>
    </message>
    <message>
        <source>Select the kind of medium to make:</source>
        <translation>Select the kind of medium to make:</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>Record the rescue image onto a CD or DVD, or save it as an ISO file.</source>
        <translation>Record the rescue image onto a CD or DVD, or save it as an ISO file.</translation>
    </message>
    <message>
        <source>Floppy disks</source>
        <translation>Floppy disks</translation>
    </message>
    <message>
        <source>Write the rescue floppy disk set.</source>
        <translation>Write the rescue floppy disk set.</translation>
    </message>
    <message>
        <source>USB flash drive</source>
        <translation>USB flash drive</translation>
    </message>
    <message>
        <source>Make a bootable USB flash drive.</source>
        <translation>Make a bootable USB flash drive.</translation>
    </message>
    <message>
        <source>Choose the image to record</source>
        <translation>Choose the image to record</translation>
    </message>
    <message>
        <source>Default rescue image</source>
        <translation>Default rescue image</translation>
    </message>
    <message>
        <source>Default rescue image with added files</source>
        <translation>Default rescue image with added files</translation>
    </message>
    <message>
        <source>Add your own files and folders to the rescue image.</source>
        <translation>Add your own files and folders to the rescue image.</translation>
    </message>
    <message>
        <source>Image file:</source>
        <translation>Image file:</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>Disc in the drive:</source>
        <translation>Disc in the drive:</translation>
    </message>
    <message>
        <source>Choose the floppy images</source>
        <translation>Choose the floppy images</translation>
    </message>
    <message>
        <source>Default rescue floppy disk set</source>
        <translation>Default rescue floppy disk set</translation>
    </message>
    <message>
        <source>Floppy disk image file:</source>
        <translation>Floppy disk image file:</translation>
    </message>
    <message>
        <source>Add files to the rescue image</source>
        <translation>Add files to the rescue image</translation>
    </message>
    <message>
        <source>Volume label:</source>
        <translation>Volume label:</translation>
    </message>
    <message>
        <source>Computer</source>
        <translation>Computer</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>Add &gt;&gt;</source>
        <translation>Add &gt;&gt;</translation>
    </message>
    <message>
        <source>&lt;&lt; Remove</source>
        <translation>&lt;&lt; Remove</translation>
    </message>
    <message>
        <source>Rescue image</source>
        <translation>Rescue image</translation>
    </message>
    <message>
        <source>Save list...</source>
        <translation>Save list...</translation>
    </message>
    <message>
        <source>Load list...</source>
        <translation>Load list...</translation>
    </message>
    <message>
        <source>Choose the destination</source>
        <translation>Choose the destination</translation>
    </message>
    <message>
        <source>Select the device to write to:</source>
        <translation>Select the device to write to:</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>Media</source>
        <translation>Media</translation>
    </message>
    <message>
        <source>Recording options</source>
        <translation>Recording options</translation>
    </message>
    <message>
        <source>Recording speed:</source>
        <translation>Recording speed:</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>Maximum</translation>
    </message>
    <message>
        <source>Minimum</source>
        <translation>Minimum</translation>
    </message>
    <message>
        <source>Eject the disc when recording is finished</source>
        <translation>Eject the disc when recording is finished</translation>
    </message>
    <message>
        <source>Insert a writable disc</source>
        <translation>Insert a writable disc</translation>
    </message>
    <message>
        <source>The disc in the drive cannot be written. Insert a blank or rewritable CD/DVD into the drive and click Next.</source>
        <translation>The disc in the drive cannot be written. Insert a blank or rewritable CD/DVD into the drive and click Next.</translation>
    </message>
    <message>
        <source>Insert a floppy disk</source>
        <translation>Insert a floppy disk</translation>
    </message>
    <message>
        <source>Floppy disk 1 of 1</source>
        <translation>Floppy disk 1 of 1</translation>
    </message>
    <message>
        <source>Insert a blank floppy disk into the drive and click Next. All data on the disk will be erased.</source>
        <translation>Insert a blank floppy disk into the drive and click Next. All data on the disk will be erased.</translation>
    </message>
    <message>
        <source>Making the rescue medium</source>
        <translation>Making the rescue medium</translation>
    </message>
    <message>
        <source>Please wait...</source>
        <translation>Please wait...</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium could not be made&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;The rescue medium could not be made&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium is ready&lt;/h2&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;The rescue medium is ready&lt;/h2&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Symbolic Link</source>
        <translation>Symbolic Link</translation>
    </message>
    <message>
        <source>File</source>
        <translation>File</translation>
    </message>
    <message>
        <source>Special</source>
        <translation>Special</translation>
    </message>
    <message>
        <source>Directory</source>
        <translation>Directory</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>Drive</translation>
    </message>
    <message>
        <source>This file is too large and will not be added:
</source>
        <translation>This file is too large and will not be added:
</translation>
    </message>
    <message>
        <source>Incorrect file format.</source>
        <translation>Incorrect file format.</translation>
    </message>
    <message>
        <source>XML files (*.xml)</source>
        <translation>XML files (*.xml)</translation>
    </message>
    <message>
        <source>Specify a file for the list</source>
        <translation>Specify a file for the list</translation>
    </message>
    <message>
        <source>Open file with the list</source>
        <translation>Open file with the list</translation>
    </message>
    <message>
        <source>Writing to a flash drive needs root rights. Start the program as root.</source>
        <translation>Writing to a flash drive needs root rights. Start the program as root.</translation>
    </message>
    <message>
        <source>Rescue image with the added content: about %1 (a CD holds %2, a DVD %3).</source>
        <translation>Rescue image with the added content: about %1 (a CD holds %2, a DVD %3).</translation>
    </message>
</context>
<context>
    <name>wizard_frame</name>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Back</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Next &gt;</translation>
    </message>
    <message>
        <source>&amp;Finish</source>
        <translation>&amp;Finish</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>zant</name>
    <message>
        <source>The option /img needs a floppy image listed in zant.xml.</source>
        <translation>The option /img needs a floppy image listed in zant.xml.</translation>
    </message>
</context>
</TS>
