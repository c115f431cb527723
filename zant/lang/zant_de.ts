<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>QObject</name>
    <message>
        <source>The image cannot be written over its own source:
%1</source>
        <translation>Das Abbild kann nicht über seine eigene Quelle geschrieben werden:
%1</translation>
    </message>
    <message>
        <source>The source is no ISO 9660 image, or it is damaged or truncated:
%1</source>
        <translation>Die Quelle ist kein ISO-9660-Abbild oder ist beschädigt oder abgeschnitten:
%1</translation>
    </message>
    <message>
        <source>another zant is running</source>
        <translation>ein anderes zant läuft bereits</translation>
    </message>
    <message>
        <source>warning: not found, left out: %1</source>
        <translation>Warnung: nicht gefunden, ausgelassen: %1</translation>
    </message>
    <message>
        <source>Zantara</source>
        <translation>Zantara</translation>
    </message>
    <message>
        <source>Critical error occurred.</source>
        <translation>Ein kritischer Fehler ist aufgetreten.</translation>
    </message>
    <message>
        <source>Unable to perform the operation.</source>
        <translation>Der Vorgang kann nicht ausgeführt werden.</translation>
    </message>
    <message>
        <source>Cannot open file:
%1</source>
        <translation>Die Datei kann nicht geöffnet werden:
%1</translation>
    </message>
    <message>
        <source>Write error.</source>
        <translation>Schreibfehler.</translation>
    </message>
    <message>
        <source>No disc in drive.</source>
        <translation>Kein Datenträger im Laufwerk.</translation>
    </message>
    <message>
        <source>Not enough free space on the CD/DVD.</source>
        <translation>Nicht genügend freier Speicher auf der CD/DVD.</translation>
    </message>
    <message>
        <source>Writing data to the CD/DVD...</source>
        <translation>Daten werden auf die CD/DVD geschrieben...</translation>
    </message>
    <message>
        <source>Performing final steps to make the CD/DVD ready to use...</source>
        <translation>Die CD/DVD wird fertiggestellt...</translation>
    </message>
    <message>
        <source>The inserted disk is not empty.</source>
        <translation>Der eingelegte Datenträger ist nicht leer.</translation>
    </message>
    <message>
        <source>The disc in the drive is not empty.
Writing to this disc will erase any existing data on it.
Do you want to proceed?</source>
        <translation>Der Datenträger im Laufwerk ist nicht leer.
Beim Schreiben werden alle vorhandenen Daten gelöscht.
Möchten Sie fortfahren?</translation>
    </message>
    <message>
        <source>Erasing the CD/DVD...</source>
        <translation>Die CD/DVD wird gelöscht...</translation>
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
        <translation>3,5&quot;-Diskettenlaufwerk</translation>
    </message>
    <message>
        <source>Preparing the data...</source>
        <translation>Daten werden vorbereitet...</translation>
    </message>
    <message>
        <source>Error getting floppy disk&apos;s information.</source>
        <translation>Die Angaben zur Diskette können nicht gelesen werden.</translation>
    </message>
    <message>
        <source>Incompatible floppy disk type.</source>
        <translation>Inkompatibler Diskettentyp.</translation>
    </message>
    <message>
        <source>Writing data to the floppy disk...</source>
        <translation>Daten werden auf die Diskette geschrieben...</translation>
    </message>
    <message>
        <source>Error writing to the floppy disk.</source>
        <translation>Fehler beim Schreiben auf die Diskette.</translation>
    </message>
    <message>
        <source>Creating a bootable flash memory media...</source>
        <translation>Bootfähiger Flash-Speicher wird erstellt...</translation>
    </message>
    <message>
        <source>Bootable flash creation has failed.</source>
        <translation>Der bootfähige Flash-Speicher konnte nicht erstellt werden.</translation>
    </message>
    <message>
        <source>drive #%1 (%2 MB)</source>
        <translation>Laufwerk Nr. %1 (%2 MB)</translation>
    </message>
    <message>
        <source>Removable Disk</source>
        <translation>Wechseldatenträger</translation>
    </message>
    <message>
        <source>Locking volume...</source>
        <translation>Volume wird gesperrt...</translation>
    </message>
    <message>
        <source>Changing drive layout...</source>
        <translation>Partitionierung des Laufwerks wird geändert...</translation>
    </message>
    <message>
        <source>Formatting volume...</source>
        <translation>Volume wird formatiert...</translation>
    </message>
    <message>
        <source>Copying files...</source>
        <translation>Dateien werden kopiert...</translation>
    </message>
    <message>
        <source>There is no image to write.</source>
        <translation>Es gibt kein Abbild zum Schreiben.</translation>
    </message>
    <message>
        <source>The source image %1 has no boot image: its root holds neither DOS.IMG nor the boot manager&apos;s BM_MBR., BM.BIN, BM_STAT. and BM_HIDE.</source>
        <translation>Das Quellabbild %1 hat kein Startabbild: sein Stammverzeichnis enthält weder DOS.IMG noch die Dateien BM_MBR., BM.BIN, BM_STAT. und BM_HIDE. des Bootmanagers.</translation>
    </message>
    <message>
        <source>The added %1 has the name of an entry of the source image&apos;s root, %2: the source&apos;s entry is never replaced.</source>
        <translation>Das hinzugefügte Element %1 trägt den Namen eines Eintrags im Stammverzeichnis des Quellabbilds, %2: der Eintrag der Quelle wird nie ersetzt.</translation>
    </message>
    <message>
        <source>Two added items would have the same name %1 in the image:
%2
%3</source>
        <translation>Zwei hinzugefügte Elemente hätten im Abbild denselben Namen %1:
%2
%3</translation>
    </message>
    <message>
        <source>The target of the symbolic link is too long for the image.</source>
        <translation>Das Ziel der symbolischen Verknüpfung ist für das Abbild zu lang.</translation>
    </message>
    <message>
        <source>Cannot read the symbolic link %1: %2</source>
        <translation>Die symbolische Verknüpfung %1 kann nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>The target of the symbolic link %1 is too long for the image.</source>
        <translation>Das Ziel der symbolischen Verknüpfung %1 ist für das Abbild zu lang.</translation>
    </message>
    <message>
        <source>Cannot add the symbolic link %1.</source>
        <translation>Die symbolische Verknüpfung %1 kann nicht hinzugefügt werden.</translation>
    </message>
    <message>
        <source>Cannot add the folder %1.</source>
        <translation>Der Ordner %1 kann nicht hinzugefügt werden.</translation>
    </message>
    <message>
        <source>Cannot list the folder %1: %2</source>
        <translation>Der Inhalt des Ordners %1 kann nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>Cannot add %1: %2</source>
        <translation>%1 kann nicht hinzugefügt werden: %2</translation>
    </message>
    <message>
        <source>Cannot add %1: it is not a regular file, folder or link.</source>
        <translation>%1 kann nicht hinzugefügt werden: es ist weder eine normale Datei noch ein Ordner noch eine Verknüpfung.</translation>
    </message>
    <message>
        <source>File too large for the image (4 GiB and more): %1</source>
        <translation>Datei zu groß für das Abbild (4 GiB und mehr): %1</translation>
    </message>
    <message>
        <source>Cannot read %1: %2</source>
        <translation>%1 kann nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>Cannot add %1.</source>
        <translation>%1 kann nicht hinzugefügt werden.</translation>
    </message>
    <message>
        <source>A read beyond the end of BM_STAT.</source>
        <translation>Ein Lesezugriff über das Ende von BM_STAT. hinaus.</translation>
    </message>
    <message>
        <source>%1, line %2, column %3: %4</source>
        <translation>%1, Zeile %2, Spalte %3: %4</translation>
    </message>
    <message>
        <source>%1: the root element is &lt;%2&gt;, not &lt;zant_list&gt;.</source>
        <translation>%1: das Wurzelelement ist &lt;%2&gt;, nicht &lt;zant_list&gt;.</translation>
    </message>
    <message>
        <source>The image does not fit on the disk (engine error 0x%1).</source>
        <translation>Das Abbild passt nicht auf den Datenträger (Fehler der Dateisystem-Engine 0x%1).</translation>
    </message>
    <message>
        <source>Engine error 0x%1.</source>
        <translation>Fehler der Dateisystem-Engine 0x%1.</translation>
    </message>
    <message>
        <source>The flash library failed.</source>
        <translation>Die Flash-Bibliothek ist gescheitert.</translation>
    </message>
    <message>
        <source>The image&apos;s tree is too deep.</source>
        <translation>Die Ordnerstruktur des Abbilds ist zu tief.</translation>
    </message>
    <message>
        <source>can&apos;t open root in iso</source>
        <translation>Das Stammverzeichnis des ISO-Abbilds kann nicht geöffnet werden</translation>
    </message>
    <message>
        <source>can&apos;t lock a volume</source>
        <translation>Ein Volume kann nicht gesperrt werden</translation>
    </message>
    <message>
        <source>The disk is too small.</source>
        <translation>Der Datenträger ist zu klein.</translation>
    </message>
    <message>
        <source>Reading the drive layout failed.</source>
        <translation>Das Lesen der Partitionstabelle ist gescheitert.</translation>
    </message>
    <message>
        <source>setting drive layout failed</source>
        <translation>Das Schreiben der Partitionstabelle ist gescheitert</translation>
    </message>
    <message>
        <source>Reading sector 0 failed.</source>
        <translation>Das Lesen von Sektor 0 ist gescheitert.</translation>
    </message>
    <message>
        <source>Writing sector 0 failed.</source>
        <translation>Das Schreiben von Sektor 0 ist gescheitert.</translation>
    </message>
    <message>
        <source>The disk could not be flushed.</source>
        <translation>Die Daten konnten nicht auf den Datenträger zurückgeschrieben werden.</translation>
    </message>
    <message>
        <source>Cannot open the boot-manager file %1.</source>
        <translation>Die Bootmanager-Datei %1 kann nicht geöffnet werden.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 is too large.</source>
        <translation>Die Bootmanager-Datei %1 ist zu groß.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 could not be read whole.</source>
        <translation>Die Bootmanager-Datei %1 konnte nicht vollständig gelesen werden.</translation>
    </message>
    <message>
        <source>The boot-manager files have wrong sizes.</source>
        <translation>Die Bootmanager-Dateien haben falsche Größen.</translation>
    </message>
    <message>
        <source>The disk cannot take an NTFS volume.</source>
        <translation>Der Datenträger kann kein NTFS-Volume aufnehmen.</translation>
    </message>
    <message>
        <source>The cluster size does not fit the disk.</source>
        <translation>Die Clustergröße passt nicht zum Datenträger.</translation>
    </message>
    <message>
        <source>A name is not UTF-8.</source>
        <translation>Ein Name ist kein UTF-8.</translation>
    </message>
    <message>
        <source>A name holds 1 to 259 UTF-16 characters.</source>
        <translation>Ein Name umfasst 1 bis 259 UTF-16-Zeichen.</translation>
    </message>
    <message>
        <source>A name is one path component.</source>
        <translation>Ein Name ist ein einzelner Pfadbestandteil.</translation>
    </message>
    <message>
        <source>There is no image source or no flash library.</source>
        <translation>Es gibt keine Abbildquelle oder keine Flash-Bibliothek.</translation>
    </message>
    <message>
        <source>bad iso size</source>
        <translation>ungültige Größe des ISO-Abbilds</translation>
    </message>
    <message>
        <source>Cannot open the floppy drive: %1</source>
        <translation>Das Diskettenlaufwerk kann nicht geöffnet werden: %1</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>unbekannter Fehler</translation>
    </message>
    <message>
        <source>Cannot create the lock file %1: %2</source>
        <translation>Die Sperrdatei %1 kann nicht angelegt werden: %2</translation>
    </message>
    <message>
        <source>The image is no ISO 9660 image, or it is damaged.</source>
        <translation>Das Abbild ist kein ISO-9660-Abbild, oder es ist beschädigt.</translation>
    </message>
    <message>
        <source>file not found</source>
        <translation>Datei nicht gefunden</translation>
    </message>
    <message>
        <source>path not found</source>
        <translation>Pfad nicht gefunden</translation>
    </message>
    <message>
        <source>too many open files</source>
        <translation>zu viele offene Dateien</translation>
    </message>
    <message>
        <source>access denied</source>
        <translation>Zugriff verweigert</translation>
    </message>
    <message>
        <source>not enough memory</source>
        <translation>nicht genügend Arbeitsspeicher</translation>
    </message>
    <message>
        <source>device not ready</source>
        <translation>Gerät nicht bereit</translation>
    </message>
    <message>
        <source>invalid parameter</source>
        <translation>ungültiger Parameter</translation>
    </message>
    <message>
        <source>disk full</source>
        <translation>Datenträger voll</translation>
    </message>
    <message>
        <source>name too long</source>
        <translation>Name zu lang</translation>
    </message>
    <message>
        <source>invalid address</source>
        <translation>ungültige Adresse</translation>
    </message>
    <message>
        <source>no disc in the drive</source>
        <translation>kein Datenträger im Laufwerk</translation>
    </message>
    <message>
        <source>input/output error</source>
        <translation>Ein-/Ausgabefehler</translation>
    </message>
    <message>
        <source>the library is not ready</source>
        <translation>die Bibliothek ist nicht bereit</translation>
    </message>
    <message>
        <source>file too large</source>
        <translation>Datei zu groß</translation>
    </message>
    <message>
        <source>status %1</source>
        <translation>Status %1</translation>
    </message>
    <message>
        <source>The optical library answers: %1.</source>
        <translation>Die Brennbibliothek meldet: %1.</translation>
    </message>
    <message>
        <source>The optical library cannot start.</source>
        <translation>Die Brennbibliothek kann nicht starten.</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>%1 kann nicht geöffnet werden: %2</translation>
    </message>
    <message>
        <source>Cannot query %1: %2</source>
        <translation>%1 kann nicht abgefragt werden: %2</translation>
    </message>
    <message>
        <source>%1 ends at byte %2, before the data it should hold (is it truncated?)</source>
        <translation>%1 endet bei Byte %2, vor den Daten, die es enthalten sollte (ist es abgeschnitten?)</translation>
    </message>
    <message>
        <source>Disc reads are whole blocks.</source>
        <translation>Vom Datenträger werden nur ganze Blöcke gelesen.</translation>
    </message>
    <message>
        <source>A read beyond the end of an image file.</source>
        <translation>Ein Lesezugriff über das Ende einer Abbilddatei hinaus.</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>Datei oder Verzeichnis nicht gefunden</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>Keine Berechtigung</translation>
    </message>
    <message>
        <source>Operation not permitted</source>
        <translation>Die Operation ist nicht erlaubt</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>Auf dem Gerät ist kein Speicherplatz mehr verfügbar</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>Der zugewiesene Plattenplatz (Quota) ist überschritten</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>Datei zu groß</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>Dateisystem nur lesbar</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>Ist ein Verzeichnis</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>Ist kein Verzeichnis</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>Die Datei existiert bereits</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>Eingabe-/Ausgabefehler</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>Dateiname zu lang</translation>
    </message>
    <message>
        <source>Too many levels of symbolic links</source>
        <translation>Zu viele Ebenen aus symbolischen Verknüpfungen</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>Das Gerät oder die Ressource ist belegt</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>Zu viele offene Dateien</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>Nicht genügend Hauptspeicher verfügbar</translation>
    </message>
    <message>
        <source>The path names a folder, not an image file.</source>
        <translation>Der Pfad bezeichnet einen Ordner, keine Abbilddatei.</translation>
    </message>
    <message>
        <source>The source image %1 holds its long names only as Joliet names, which the rebuild does not read: its files keep their short ISO 9660 names.</source>
        <translation>Das Quellabbild %1 enthält seine langen Namen nur als Joliet-Namen, die beim Neuaufbau nicht gelesen werden: seine Dateien behalten ihre kurzen ISO-9660-Namen.</translation>
    </message>
    <message>
        <source>warning: not a regular file or folder, left out: %1</source>
        <translation>Warnung: keine normale Datei und kein Ordner, ausgelassen: %1</translation>
    </message>
    <message>
        <source>Nothing of the list %1 can be added: none of its paths is a file or folder.</source>
        <translation>Nichts aus der Liste %1 kann hinzugefügt werden: keiner ihrer Pfade ist eine Datei oder ein Ordner.</translation>
    </message>
    <message>
        <source>warning: %1</source>
        <translation>Warnung: %1</translation>
    </message>
    <message>
        <source>The form has no widget %1.</source>
        <translation>Das Formular hat kein Element %1.</translation>
    </message>
    <message>
        <source>The form needs twelve pages.</source>
        <translation>Das Formular braucht zwölf Seiten.</translation>
    </message>
    <message>
        <source>The flash drive is gone.</source>
        <translation>Der USB-Stick ist nicht mehr da.</translation>
    </message>
    <message>
        <source>No recorder is chosen.</source>
        <translation>Es ist kein Brenner gewählt.</translation>
    </message>
    <message>
        <source>The form cannot be read.</source>
        <translation>Das Formular kann nicht gelesen werden.</translation>
    </message>
    <message>
        <source>The form is not made for the wizard.</source>
        <translation>Das Formular ist nicht für den Assistenten gemacht.</translation>
    </message>
    <message>
        <source>The path names %1, not an image file.</source>
        <translation>Der Pfad bezeichnet %1, keine Abbilddatei.</translation>
    </message>
    <message>
        <source>Cannot open %1: it is %2, not an image file.</source>
        <translation>%1 kann nicht geöffnet werden: es ist %2, keine Abbilddatei.</translation>
    </message>
    <message>
        <source>a folder</source>
        <translation>ein Ordner</translation>
    </message>
    <message>
        <source>a character device node</source>
        <translation>ein zeichenorientiertes Gerät</translation>
    </message>
    <message>
        <source>a block device node</source>
        <translation>ein blockorientiertes Gerät</translation>
    </message>
    <message>
        <source>a FIFO</source>
        <translation>ein FIFO</translation>
    </message>
    <message>
        <source>a socket</source>
        <translation>ein Socket</translation>
    </message>
    <message>
        <source>no regular file</source>
        <translation>keine reguläre Datei</translation>
    </message>
    <message>
        <source>The file %1 became shorter while the image was made: its data would not be whole.</source>
        <translation>Die Datei %1 ist kürzer geworden, während das Abbild erstellt wurde: ihre Daten wären nicht vollständig.</translation>
    </message>
    <message>
        <source>hidden (the name starts with &quot;.&quot;)</source>
        <translation>versteckt (der Name beginnt mit &quot;.&quot;)</translation>
    </message>
    <message>
        <source>the name is not UTF-8</source>
        <translation>der Name ist kein UTF-8</translation>
    </message>
    <message>
        <source>not a regular file, folder or link</source>
        <translation>weder normale Datei noch Ordner noch Verknüpfung</translation>
    </message>
    <message>
        <source>left out (%1): %2</source>
        <translation>ausgelassen (%1): %2</translation>
    </message>
    <message>
        <source>Entries left out of the added folders: %1.</source>
        <translation>Aus den hinzugefügten Ordnern ausgelassene Einträge: %1.</translation>
    </message>
    <message>
        <source>The source image %1 has a Joliet tree beside its Rock Ridge names: the rebuilt image has Rock Ridge names only.</source>
        <translation>Das Quellabbild %1 hat neben seinen Rock-Ridge-Namen einen Joliet-Baum: das neu aufgebaute Abbild hat nur Rock-Ridge-Namen.</translation>
    </message>
    <message>
        <source>The source image %1 has a UEFI boot entry, which the rebuilt image does not keep: it starts from DOS.IMG or the boot manager&apos;s files only.</source>
        <translation>Das Quellabbild %1 hat einen UEFI-Starteintrag, den das neu aufgebaute Abbild nicht behält: es startet nur von DOS.IMG oder den Dateien des Bootmanagers.</translation>
    </message>
    <message>
        <source>The source image %1 holds data in its system area (the first 32 KiB, where a hybrid image has its MBR), which the rebuilt image does not keep.</source>
        <translation>Das Quellabbild %1 enthält Daten in seinem Systembereich (den ersten 32 KiB, wo ein Hybridabbild seinen MBR hat), die das neu aufgebaute Abbild nicht behält.</translation>
    </message>
    <message>
        <source>The source image %1 holds %2, a file of %3 bytes in several extents (ISO 9660 level 3): the rebuilt image holds files under 4 GiB only.</source>
        <translation>Das Quellabbild %1 enthält %2, eine Datei von %3 Bytes in mehreren Abschnitten (ISO 9660 Stufe 3): das neu aufgebaute Abbild nimmt nur Dateien unter 4 GiB auf.</translation>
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
        <translation>Möchten Sie wirklich abbrechen?</translation>
    </message>
    <message>
        <source>CD/DVD Images (*.iso)</source>
        <translation>CD/DVD-Abbilder (*.iso)</translation>
    </message>
    <message>
        <source>Floppy Disk Images (*.img)</source>
        <translation>Diskettenabbilder (*.img)</translation>
    </message>
    <message>
        <source>Cannot open file:
</source>
        <translation>Die Datei kann nicht geöffnet werden:
</translation>
    </message>
    <message>
        <source>Cannot read media CD/DVD drive.</source>
        <translation>Der Datenträger im CD/DVD-Laufwerk kann nicht gelesen werden.</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>No CD/DVD recorder was found: the list shows the drives that can write CD or DVD discs.</source>
        <translation>Es wurde kein CD/DVD-Brenner gefunden: Die Liste zeigt die Laufwerke, die CDs oder DVDs beschreiben können.</translation>
    </message>
    <message>
        <source>No floppy disk drive was found: the list shows the drives that take 1.44 MB floppy disks.</source>
        <translation>Es wurde kein Diskettenlaufwerk gefunden: Die Liste zeigt die Laufwerke für 1,44-MB-Disketten.</translation>
    </message>
    <message>
        <source>No USB flash drive was found: the list shows the removable disks that may be written. Plug the drive in, then go Back and Next to look again.</source>
        <translation>Es wurde kein USB-Stick gefunden: Die Liste zeigt die Wechseldatenträger, die beschrieben werden dürfen. Schließen Sie den Stick an und gehen Sie Zurück und Weiter, um erneut zu suchen.</translation>
    </message>
    <message>
        <source>Floppy disk %1 of %2</source>
        <translation>Diskette %1 von %2</translation>
    </message>
    <message>
        <source>WARNING: As a result of this operation ALL DATA on the flash memory media will be ERASED.
Click &apos;OK&apos; if you agree or &apos;Cancel&apos; if you do not.</source>
        <translation>WARNUNG: Bei diesem Vorgang werden ALLE DATEN auf dem Flash-Speicher GELÖSCHT.
Klicken Sie auf &apos;OK&apos;, wenn Sie einverstanden sind, sonst auf &apos;Abbrechen&apos;.</translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation>Willkommen</translation>
    </message>
    <message>
        <source>&lt;h2&gt;Welcome to the Zantara Rescue Media Wizard&lt;/h2&gt;&lt;p&gt;This wizard makes rescue media: a bootable CD or DVD, a set of floppy disks or a USB flash drive.&lt;/p&gt;&lt;p&gt;Click Next to continue.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Willkommen beim Zantara-Assistenten für Notfallmedien&lt;/h2&gt;&lt;p&gt;Dieser Assistent erstellt Notfallmedien: eine startfähige CD oder DVD, einen Diskettensatz oder einen USB-Stick.&lt;/p&gt;&lt;p&gt;Klicken Sie auf Weiter.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Choose the rescue medium</source>
        <translation>Notfallmedium wählen</translation>
    </message>
    <message>
        <source>Select the kind of medium to make:</source>
        <translation>Wählen Sie die Art des Mediums:</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>Record the rescue image onto a CD or DVD, or save it as an ISO file.</source>
        <translation>Das Notfallabbild auf eine CD oder DVD brennen oder als ISO-Datei speichern.</translation>
    </message>
    <message>
        <source>Floppy disks</source>
        <translation>Disketten</translation>
    </message>
    <message>
        <source>Write the rescue floppy disk set.</source>
        <translation>Den Notfall-Diskettensatz schreiben.</translation>
    </message>
    <message>
        <source>USB flash drive</source>
        <translation>USB-Stick</translation>
    </message>
    <message>
        <source>Make a bootable USB flash drive.</source>
        <translation>Einen startfähigen USB-Stick erstellen.</translation>
    </message>
    <message>
        <source>Choose the image to record</source>
        <translation>Abbild zum Brennen wählen</translation>
    </message>
    <message>
        <source>Default rescue image</source>
        <translation>Standard-Notfallabbild</translation>
    </message>
    <message>
        <source>Default rescue image with added files</source>
        <translation>Standard-Notfallabbild mit zusätzlichen Dateien</translation>
    </message>
    <message>
        <source>Add your own files and folders to the rescue image.</source>
        <translation>Eigene Dateien und Ordner zum Notfallabbild hinzufügen.</translation>
    </message>
    <message>
        <source>Image file:</source>
        <translation>Abbilddatei:</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>Durchsuchen...</translation>
    </message>
    <message>
        <source>Disc in the drive:</source>
        <translation>Datenträger im Laufwerk:</translation>
    </message>
    <message>
        <source>Choose the floppy images</source>
        <translation>Diskettenabbilder wählen</translation>
    </message>
    <message>
        <source>Default rescue floppy disk set</source>
        <translation>Standard-Notfall-Diskettensatz</translation>
    </message>
    <message>
        <source>Floppy disk image file:</source>
        <translation>Diskettenabbilddatei:</translation>
    </message>
    <message>
        <source>Add files to the rescue image</source>
        <translation>Dateien zum Notfallabbild hinzufügen</translation>
    </message>
    <message>
        <source>Volume label:</source>
        <translation>Volumebezeichnung:</translation>
    </message>
    <message>
        <source>Computer</source>
        <translation>Computer</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Größe</translation>
    </message>
    <message>
        <source>Add &gt;&gt;</source>
        <translation>Hinzufügen &gt;&gt;</translation>
    </message>
    <message>
        <source>&lt;&lt; Remove</source>
        <translation>&lt;&lt; Entfernen</translation>
    </message>
    <message>
        <source>Rescue image</source>
        <translation>Notfallabbild</translation>
    </message>
    <message>
        <source>Save list...</source>
        <translation>Liste speichern...</translation>
    </message>
    <message>
        <source>Load list...</source>
        <translation>Liste laden...</translation>
    </message>
    <message>
        <source>Choose the destination</source>
        <translation>Ziel wählen</translation>
    </message>
    <message>
        <source>Select the device to write to:</source>
        <translation>Wählen Sie das Gerät, auf das geschrieben wird:</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Gerät</translation>
    </message>
    <message>
        <source>Media</source>
        <translation>Medien</translation>
    </message>
    <message>
        <source>Recording options</source>
        <translation>Brennoptionen</translation>
    </message>
    <message>
        <source>Recording speed:</source>
        <translation>Brenngeschwindigkeit:</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>Maximal</translation>
    </message>
    <message>
        <source>Minimum</source>
        <translation>Minimal</translation>
    </message>
    <message>
        <source>Eject the disc when recording is finished</source>
        <translation>Datenträger nach dem Brennen auswerfen</translation>
    </message>
    <message>
        <source>Insert a writable disc</source>
        <translation>Beschreibbaren Datenträger einlegen</translation>
    </message>
    <message>
        <source>The disc in the drive cannot be written. Insert a blank or rewritable CD/DVD into the drive and click Next.</source>
        <translation>Der Datenträger im Laufwerk kann nicht beschrieben werden. Legen Sie eine leere oder wiederbeschreibbare CD/DVD ein und klicken Sie auf Weiter.</translation>
    </message>
    <message>
        <source>Insert a floppy disk</source>
        <translation>Diskette einlegen</translation>
    </message>
    <message>
        <source>Floppy disk 1 of 1</source>
        <translation>Diskette 1 von 1</translation>
    </message>
    <message>
        <source>Insert a blank floppy disk into the drive and click Next. All data on the disk will be erased.</source>
        <translation>Legen Sie eine leere Diskette ein und klicken Sie auf Weiter. Alle Daten auf der Diskette werden gelöscht.</translation>
    </message>
    <message>
        <source>Making the rescue medium</source>
        <translation>Notfallmedium wird erstellt</translation>
    </message>
    <message>
        <source>Please wait...</source>
        <translation>Bitte warten...</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium could not be made&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Das Notfallmedium konnte nicht erstellt werden&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Klicken Sie auf Fertig stellen, um den Assistenten zu schließen.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium is ready&lt;/h2&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Das Notfallmedium ist fertig&lt;/h2&gt;&lt;p&gt;Klicken Sie auf Fertig stellen, um den Assistenten zu schließen.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Symbolic Link</source>
        <translation>Symbolische Verknüpfung</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Datei</translation>
    </message>
    <message>
        <source>Special</source>
        <translation>Spezialdatei</translation>
    </message>
    <message>
        <source>Directory</source>
        <translation>Ordner</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>Laufwerk</translation>
    </message>
    <message>
        <source>This file is too large and will not be added:
</source>
        <translation>Diese Datei ist zu groß und wird nicht hinzugefügt:
</translation>
    </message>
    <message>
        <source>Incorrect file format.</source>
        <translation>Falsches Dateiformat.</translation>
    </message>
    <message>
        <source>XML files (*.xml)</source>
        <translation>XML-Dateien (*.xml)</translation>
    </message>
    <message>
        <source>Specify a file for the list</source>
        <translation>Datei für die Liste angeben</translation>
    </message>
    <message>
        <source>Open file with the list</source>
        <translation>Datei mit der Liste öffnen</translation>
    </message>
    <message>
        <source>Writing to a flash drive needs root rights. Start the program as root.</source>
        <translation>Zum Schreiben auf einen Flash-Speicher sind Root-Rechte nötig. Starten Sie das Programm als root.</translation>
    </message>
    <message>
        <source>Rescue image with the added content: about %1 (a CD holds %2, a DVD %3).</source>
        <translation>Rettungsimage mit den hinzugefügten Inhalten: etwa %1 (eine CD fasst %2, eine DVD %3).</translation>
    </message>
</context>
<context>
    <name>wizard_frame</name>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Hilfe</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Zurück</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Weiter &gt;</translation>
    </message>
    <message>
        <source>&amp;Finish</source>
        <translation>&amp;Fertig stellen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>zant</name>
    <message>
        <source>The option /img needs a floppy image listed in zant.xml.</source>
        <translation>Die Option /img braucht ein in zant.xml aufgeführtes Diskettenabbild.</translation>
    </message>
</context>
</TS>
