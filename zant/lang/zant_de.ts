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
        <source>Rescue image with the added content: about %1 (a CD holds 700 MB, a DVD 4.7 GB).</source>
        <translation>Rettungsimage mit den hinzugefügten Inhalten: etwa %1 (eine CD fasst 700 MB, eine DVD 4,7 GB).</translation>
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
        <source>No destination for the image.</source>
        <translation>Kein Ziel für das Abbild.</translation>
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
