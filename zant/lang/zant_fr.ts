<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>QObject</name>
    <message>
        <source>The image cannot be written over its own source:
%1</source>
        <translation>L'image ne peut pas être écrite sur sa propre source :
%1</translation>
    </message>
    <message>
        <source>The source is no ISO 9660 image, or it is damaged or truncated:
%1</source>
        <translation>La source n'est pas une image ISO 9660, ou elle est endommagée ou tronquée :
%1</translation>
    </message>
    <message>
        <source>another zant is running</source>
        <translation>un autre zant est déjà en cours d'exécution</translation>
    </message>
    <message>
        <source>warning: not found, left out: %1</source>
        <translation>avertissement : introuvable, omis : %1</translation>
    </message>
    <message>
        <source>Zantara</source>
        <translation>Zantara</translation>
    </message>
    <message>
        <source>Critical error occurred.</source>
        <translation>Une erreur critique s&apos;est produite.</translation>
    </message>
    <message>
        <source>Unable to perform the operation.</source>
        <translation>Impossible d&apos;effectuer l&apos;opération.</translation>
    </message>
    <message>
        <source>Cannot open file:
%1</source>
        <translation>Impossible d&apos;ouvrir le fichier :
%1</translation>
    </message>
    <message>
        <source>Write error.</source>
        <translation>Erreur d&apos;écriture.</translation>
    </message>
    <message>
        <source>No disc in drive.</source>
        <translation>Aucun disque dans le lecteur.</translation>
    </message>
    <message>
        <source>Not enough free space on the CD/DVD.</source>
        <translation>Espace libre insuffisant sur le CD/DVD.</translation>
    </message>
    <message>
        <source>Writing data to the CD/DVD...</source>
        <translation>Écriture des données sur le CD/DVD...</translation>
    </message>
    <message>
        <source>Performing final steps to make the CD/DVD ready to use...</source>
        <translation>Dernières étapes pour rendre le CD/DVD utilisable...</translation>
    </message>
    <message>
        <source>The inserted disk is not empty.</source>
        <translation>Le disque inséré n&apos;est pas vide.</translation>
    </message>
    <message>
        <source>The disc in the drive is not empty.
Writing to this disc will erase any existing data on it.
Do you want to proceed?</source>
        <translation>Le disque dans le lecteur n&apos;est pas vide.
L&apos;écriture effacera toutes les données qu&apos;il contient.
Voulez-vous continuer ?</translation>
    </message>
    <message>
        <source>Erasing the CD/DVD...</source>
        <translation>Effacement du CD/DVD...</translation>
    </message>
    <message>
        <source>Emulator</source>
        <translation>Émulateur</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>3.5&quot; Floppy Drive</source>
        <translation>Lecteur de disquettes 3,5&quot;</translation>
    </message>
    <message>
        <source>Preparing the data...</source>
        <translation>Préparation des données...</translation>
    </message>
    <message>
        <source>Error getting floppy disk&apos;s information.</source>
        <translation>Erreur lors de la lecture des informations de la disquette.</translation>
    </message>
    <message>
        <source>Incompatible floppy disk type.</source>
        <translation>Type de disquette incompatible.</translation>
    </message>
    <message>
        <source>Writing data to the floppy disk...</source>
        <translation>Écriture des données sur la disquette...</translation>
    </message>
    <message>
        <source>Error writing to the floppy disk.</source>
        <translation>Erreur d&apos;écriture sur la disquette.</translation>
    </message>
    <message>
        <source>Creating a bootable flash memory media...</source>
        <translation>Création d&apos;un support de mémoire flash amorçable...</translation>
    </message>
    <message>
        <source>Bootable flash creation has failed.</source>
        <translation>La création du support flash amorçable a échoué.</translation>
    </message>
    <message>
        <source>drive #%1 (%2 MB)</source>
        <translation>lecteur n° %1 (%2 Mo)</translation>
    </message>
    <message>
        <source>Removable Disk</source>
        <translation>Disque amovible</translation>
    </message>
    <message>
        <source>Locking volume...</source>
        <translation>Verrouillage du volume...</translation>
    </message>
    <message>
        <source>Changing drive layout...</source>
        <translation>Modification de la disposition du lecteur...</translation>
    </message>
    <message>
        <source>Formatting volume...</source>
        <translation>Formatage du volume...</translation>
    </message>
    <message>
        <source>Copying files...</source>
        <translation>Copie des fichiers...</translation>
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
        <translation>Voulez-vous vraiment annuler ?</translation>
    </message>
    <message>
        <source>CD/DVD Images (*.iso)</source>
        <translation>Images de CD/DVD (*.iso)</translation>
    </message>
    <message>
        <source>Floppy Disk Images (*.img)</source>
        <translation>Images de disquette (*.img)</translation>
    </message>
    <message>
        <source>Cannot open file:
</source>
        <translation>Impossible d&apos;ouvrir le fichier :
</translation>
    </message>
    <message>
        <source>Cannot read media CD/DVD drive.</source>
        <translation>Impossible de lire le disque du lecteur de CD/DVD.</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>Rescue image with the added content: about %1 (a CD holds 700 MB, a DVD 4.7 GB).</source>
        <translation>Image de secours avec le contenu ajouté : environ %1 (un CD contient 700 Mo, un DVD 4,7 Go).</translation>
    </message>
    <message>
        <source>No CD/DVD recorder was found: the list shows the drives that can write CD or DVD discs.</source>
        <translation>Aucun graveur de CD/DVD n&apos;a été trouvé : la liste montre les lecteurs qui peuvent graver des CD ou des DVD.</translation>
    </message>
    <message>
        <source>No floppy disk drive was found: the list shows the drives that take 1.44 MB floppy disks.</source>
        <translation>Aucun lecteur de disquettes n&apos;a été trouvé : la liste montre les lecteurs de disquettes de 1,44 Mo.</translation>
    </message>
    <message>
        <source>No USB flash drive was found: the list shows the removable disks that may be written. Plug the drive in, then go Back and Next to look again.</source>
        <translation>Aucune clé USB n&apos;a été trouvée : la liste montre les disques amovibles sur lesquels on peut écrire. Branchez la clé, puis faites Précédent et Suivant pour chercher à nouveau.</translation>
    </message>
    <message>
        <source>Floppy disk %1 of %2</source>
        <translation>Disquette %1 sur %2</translation>
    </message>
    <message>
        <source>WARNING: As a result of this operation ALL DATA on the flash memory media will be ERASED.
Click &apos;OK&apos; if you agree or &apos;Cancel&apos; if you do not.</source>
        <translation>AVERTISSEMENT : cette opération EFFACERA TOUTES LES DONNÉES de la mémoire flash.
Cliquez sur &apos;OK&apos; pour accepter ou sur &apos;Annuler&apos; pour refuser.</translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation>Bienvenue</translation>
    </message>
    <message>
        <source>&lt;h2&gt;Welcome to the Zantara Rescue Media Wizard&lt;/h2&gt;&lt;p&gt;This wizard makes rescue media: a bootable CD or DVD, a set of floppy disks or a USB flash drive.&lt;/p&gt;&lt;p&gt;Click Next to continue.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Bienvenue dans l&apos;assistant de supports de secours Zantara&lt;/h2&gt;&lt;p&gt;Cet assistant crée des supports de secours : un CD ou DVD amorçable, un jeu de disquettes ou une clé USB.&lt;/p&gt;&lt;p&gt;Cliquez sur Suivant pour continuer.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Choose the rescue medium</source>
        <translation>Choisissez le support de secours</translation>
    </message>
    <message>
        <source>Select the kind of medium to make:</source>
        <translation>Sélectionnez le type de support :</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>Record the rescue image onto a CD or DVD, or save it as an ISO file.</source>
        <translation>Graver l&apos;image de secours sur un CD ou un DVD, ou l&apos;enregistrer en fichier ISO.</translation>
    </message>
    <message>
        <source>Floppy disks</source>
        <translation>Disquettes</translation>
    </message>
    <message>
        <source>Write the rescue floppy disk set.</source>
        <translation>Écrire le jeu de disquettes de secours.</translation>
    </message>
    <message>
        <source>USB flash drive</source>
        <translation>Clé USB</translation>
    </message>
    <message>
        <source>Make a bootable USB flash drive.</source>
        <translation>Créer une clé USB amorçable.</translation>
    </message>
    <message>
        <source>Choose the image to record</source>
        <translation>Choisissez l&apos;image à graver</translation>
    </message>
    <message>
        <source>Default rescue image</source>
        <translation>Image de secours par défaut</translation>
    </message>
    <message>
        <source>Default rescue image with added files</source>
        <translation>Image de secours par défaut avec des fichiers ajoutés</translation>
    </message>
    <message>
        <source>Add your own files and folders to the rescue image.</source>
        <translation>Ajouter vos propres fichiers et dossiers à l&apos;image de secours.</translation>
    </message>
    <message>
        <source>Image file:</source>
        <translation>Fichier image :</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>Parcourir...</translation>
    </message>
    <message>
        <source>Disc in the drive:</source>
        <translation>Disque dans le lecteur :</translation>
    </message>
    <message>
        <source>Choose the floppy images</source>
        <translation>Choisissez les images de disquette</translation>
    </message>
    <message>
        <source>Default rescue floppy disk set</source>
        <translation>Jeu de disquettes de secours par défaut</translation>
    </message>
    <message>
        <source>Floppy disk image file:</source>
        <translation>Fichier image de disquette :</translation>
    </message>
    <message>
        <source>Add files to the rescue image</source>
        <translation>Ajouter des fichiers à l&apos;image de secours</translation>
    </message>
    <message>
        <source>Volume label:</source>
        <translation>Nom du volume :</translation>
    </message>
    <message>
        <source>Computer</source>
        <translation>Ordinateur</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Taille</translation>
    </message>
    <message>
        <source>Add &gt;&gt;</source>
        <translation>Ajouter &gt;&gt;</translation>
    </message>
    <message>
        <source>&lt;&lt; Remove</source>
        <translation>&lt;&lt; Retirer</translation>
    </message>
    <message>
        <source>Rescue image</source>
        <translation>Image de secours</translation>
    </message>
    <message>
        <source>Save list...</source>
        <translation>Enregistrer la liste...</translation>
    </message>
    <message>
        <source>Load list...</source>
        <translation>Charger une liste...</translation>
    </message>
    <message>
        <source>Choose the destination</source>
        <translation>Choisissez la destination</translation>
    </message>
    <message>
        <source>Select the device to write to:</source>
        <translation>Sélectionnez le périphérique de destination :</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Périphérique</translation>
    </message>
    <message>
        <source>Media</source>
        <translation>Supports</translation>
    </message>
    <message>
        <source>Recording options</source>
        <translation>Options de gravure</translation>
    </message>
    <message>
        <source>Recording speed:</source>
        <translation>Vitesse de gravure :</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>Maximale</translation>
    </message>
    <message>
        <source>Minimum</source>
        <translation>Minimale</translation>
    </message>
    <message>
        <source>Eject the disc when recording is finished</source>
        <translation>Éjecter le disque à la fin de la gravure</translation>
    </message>
    <message>
        <source>Insert a writable disc</source>
        <translation>Insérez un disque inscriptible</translation>
    </message>
    <message>
        <source>The disc in the drive cannot be written. Insert a blank or rewritable CD/DVD into the drive and click Next.</source>
        <translation>Le disque du lecteur n&apos;est pas inscriptible. Insérez un CD/DVD vierge ou réinscriptible et cliquez sur Suivant.</translation>
    </message>
    <message>
        <source>Insert a floppy disk</source>
        <translation>Insérez une disquette</translation>
    </message>
    <message>
        <source>Floppy disk 1 of 1</source>
        <translation>Disquette 1 sur 1</translation>
    </message>
    <message>
        <source>Insert a blank floppy disk into the drive and click Next. All data on the disk will be erased.</source>
        <translation>Insérez une disquette vierge et cliquez sur Suivant. Toutes les données de la disquette seront effacées.</translation>
    </message>
    <message>
        <source>Making the rescue medium</source>
        <translation>Création du support de secours</translation>
    </message>
    <message>
        <source>Please wait...</source>
        <translation>Veuillez patienter...</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Erreur</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium could not be made&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Le support de secours n&apos;a pas pu être créé&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Cliquez sur Terminer pour fermer l&apos;assistant.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Terminé</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium is ready&lt;/h2&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Le support de secours est prêt&lt;/h2&gt;&lt;p&gt;Cliquez sur Terminer pour fermer l&apos;assistant.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Symbolic Link</source>
        <translation>Lien symbolique</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Fichier</translation>
    </message>
    <message>
        <source>Special</source>
        <translation>Spécial</translation>
    </message>
    <message>
        <source>Directory</source>
        <translation>Dossier</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>Lecteur</translation>
    </message>
    <message>
        <source>This file is too large and will not be added:
</source>
        <translation>Ce fichier est trop volumineux et ne sera pas ajouté :
</translation>
    </message>
    <message>
        <source>Incorrect file format.</source>
        <translation>Format de fichier incorrect.</translation>
    </message>
    <message>
        <source>No destination for the image.</source>
        <translation>Aucune destination pour l&apos;image.</translation>
    </message>
    <message>
        <source>XML files (*.xml)</source>
        <translation>Fichiers XML (*.xml)</translation>
    </message>
    <message>
        <source>Specify a file for the list</source>
        <translation>Indiquez un fichier pour la liste</translation>
    </message>
    <message>
        <source>Open file with the list</source>
        <translation>Ouvrir le fichier contenant la liste</translation>
    </message>
    <message>
        <source>Writing to a flash drive needs root rights. Start the program as root.</source>
        <translation>L&apos;écriture sur un support flash nécessite les droits root. Lancez le programme en tant que root.</translation>
    </message>
</context>
<context>
    <name>wizard_frame</name>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Aide</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Précédent</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Suivant &gt;</translation>
    </message>
    <message>
        <source>&amp;Finish</source>
        <translation>&amp;Terminer</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
</context>
<context>
    <name>zant</name>
    <message>
        <source>The option /img needs a floppy image listed in zant.xml.</source>
        <translation>L&apos;option /img nécessite une image de disquette indiquée dans zant.xml.</translation>
    </message>
</context>
</TS>
