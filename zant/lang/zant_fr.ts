<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>QObject</name>
    <message>
        <source>The image cannot be written over its own source:
%1</source>
        <translation>L&apos;image ne peut pas être écrite sur sa propre source :
%1</translation>
    </message>
    <message>
        <source>The source is no ISO 9660 image, or it is damaged or truncated:
%1</source>
        <translation>La source n&apos;est pas une image ISO 9660, ou elle est endommagée ou tronquée :
%1</translation>
    </message>
    <message>
        <source>another zant is running</source>
        <translation>un autre zant est déjà en cours d&apos;exécution</translation>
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
    <message>
        <source>There is no image to write.</source>
        <translation>Il n&apos;y a aucune image à écrire.</translation>
    </message>
    <message>
        <source>The source image %1 has no boot image: its root holds neither DOS.IMG nor the boot manager&apos;s BM_MBR., BM.BIN, BM_STAT. and BM_HIDE.</source>
        <translation>L&apos;image source %1 n&apos;a pas d&apos;image de démarrage : sa racine ne contient ni DOS.IMG ni les fichiers BM_MBR., BM.BIN, BM_STAT. et BM_HIDE. du gestionnaire d&apos;amorçage.</translation>
    </message>
    <message>
        <source>The added %1 has the name of an entry of the source image&apos;s root, %2: the source&apos;s entry is never replaced.</source>
        <translation>L&apos;élément ajouté %1 porte le nom d&apos;une entrée de la racine de l&apos;image source, %2 : l&apos;entrée de la source n&apos;est jamais remplacée.</translation>
    </message>
    <message>
        <source>Two added items would have the same name %1 in the image:
%2
%3</source>
        <translation>Deux éléments ajoutés auraient le même nom %1 dans l&apos;image :
%2
%3</translation>
    </message>
    <message>
        <source>The target of the symbolic link is too long for the image.</source>
        <translation>La cible du lien symbolique est trop longue pour l&apos;image.</translation>
    </message>
    <message>
        <source>Cannot read the symbolic link %1: %2</source>
        <translation>Impossible de lire le lien symbolique %1 : %2</translation>
    </message>
    <message>
        <source>The target of the symbolic link %1 is too long for the image.</source>
        <translation>La cible du lien symbolique %1 est trop longue pour l&apos;image.</translation>
    </message>
    <message>
        <source>Cannot add the symbolic link %1.</source>
        <translation>Impossible d&apos;ajouter le lien symbolique %1.</translation>
    </message>
    <message>
        <source>Cannot add the folder %1.</source>
        <translation>Impossible d&apos;ajouter le dossier %1.</translation>
    </message>
    <message>
        <source>Cannot list the folder %1: %2</source>
        <translation>Impossible de lister le dossier %1 : %2</translation>
    </message>
    <message>
        <source>Cannot add %1: %2</source>
        <translation>Impossible d&apos;ajouter %1 : %2</translation>
    </message>
    <message>
        <source>Cannot add %1: it is not a regular file, folder or link.</source>
        <translation>Impossible d&apos;ajouter %1 : ce n&apos;est ni un fichier ordinaire, ni un dossier, ni un lien.</translation>
    </message>
    <message>
        <source>File too large for the image (4 GiB and more): %1</source>
        <translation>Fichier trop volumineux pour l&apos;image (4 Gio ou plus) : %1</translation>
    </message>
    <message>
        <source>Cannot read %1: %2</source>
        <translation>Impossible de lire %1 : %2</translation>
    </message>
    <message>
        <source>Cannot add %1.</source>
        <translation>Impossible d&apos;ajouter %1.</translation>
    </message>
    <message>
        <source>A read beyond the end of BM_STAT.</source>
        <translation>Une lecture au-delà de la fin de BM_STAT.</translation>
    </message>
    <message>
        <source>%1, line %2, column %3: %4</source>
        <translation>%1, ligne %2, colonne %3 : %4</translation>
    </message>
    <message>
        <source>%1: the root element is &lt;%2&gt;, not &lt;zant_list&gt;.</source>
        <translation>%1 : l&apos;élément racine est &lt;%2&gt;, et non &lt;zant_list&gt;.</translation>
    </message>
    <message>
        <source>The image does not fit on the disk (engine error 0x%1).</source>
        <translation>L&apos;image ne tient pas sur le disque (erreur du moteur de fichiers 0x%1).</translation>
    </message>
    <message>
        <source>Engine error 0x%1.</source>
        <translation>Erreur du moteur de fichiers 0x%1.</translation>
    </message>
    <message>
        <source>The flash library failed.</source>
        <translation>La bibliothèque flash a échoué.</translation>
    </message>
    <message>
        <source>The image&apos;s tree is too deep.</source>
        <translation>L&apos;arborescence de l&apos;image est trop profonde.</translation>
    </message>
    <message>
        <source>can&apos;t open root in iso</source>
        <translation>impossible d&apos;ouvrir la racine de l&apos;image ISO</translation>
    </message>
    <message>
        <source>can&apos;t lock a volume</source>
        <translation>impossible de verrouiller un volume</translation>
    </message>
    <message>
        <source>The disk is too small.</source>
        <translation>Le disque est trop petit.</translation>
    </message>
    <message>
        <source>Reading the drive layout failed.</source>
        <translation>La lecture de la table des partitions a échoué.</translation>
    </message>
    <message>
        <source>setting drive layout failed</source>
        <translation>l&apos;écriture de la table des partitions a échoué</translation>
    </message>
    <message>
        <source>Reading sector 0 failed.</source>
        <translation>La lecture du secteur 0 a échoué.</translation>
    </message>
    <message>
        <source>Writing sector 0 failed.</source>
        <translation>L&apos;écriture du secteur 0 a échoué.</translation>
    </message>
    <message>
        <source>The disk could not be flushed.</source>
        <translation>Les données n&apos;ont pas pu être vidées sur le disque.</translation>
    </message>
    <message>
        <source>Cannot open the boot-manager file %1.</source>
        <translation>Impossible d&apos;ouvrir le fichier %1 du gestionnaire d&apos;amorçage.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 is too large.</source>
        <translation>Le fichier %1 du gestionnaire d&apos;amorçage est trop volumineux.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 could not be read whole.</source>
        <translation>Le fichier %1 du gestionnaire d&apos;amorçage n&apos;a pas pu être lu entièrement.</translation>
    </message>
    <message>
        <source>The boot-manager files have wrong sizes.</source>
        <translation>Les fichiers du gestionnaire d&apos;amorçage n&apos;ont pas la bonne taille.</translation>
    </message>
    <message>
        <source>The disk cannot take an NTFS volume.</source>
        <translation>Le disque ne peut pas contenir de volume NTFS.</translation>
    </message>
    <message>
        <source>The cluster size does not fit the disk.</source>
        <translation>La taille de cluster ne convient pas au disque.</translation>
    </message>
    <message>
        <source>A name is not UTF-8.</source>
        <translation>Un nom n&apos;est pas en UTF-8.</translation>
    </message>
    <message>
        <source>A name holds 1 to 259 UTF-16 characters.</source>
        <translation>Un nom compte de 1 à 259 caractères UTF-16.</translation>
    </message>
    <message>
        <source>A name is one path component.</source>
        <translation>Un nom est un seul élément d&apos;un chemin.</translation>
    </message>
    <message>
        <source>There is no image source or no flash library.</source>
        <translation>Il n&apos;y a pas de source d&apos;image ou pas de bibliothèque flash.</translation>
    </message>
    <message>
        <source>bad iso size</source>
        <translation>taille de l&apos;image ISO incorrecte</translation>
    </message>
    <message>
        <source>Cannot open the floppy drive: %1</source>
        <translation>Impossible d&apos;ouvrir le lecteur de disquettes : %1</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>erreur inconnue</translation>
    </message>
    <message>
        <source>Cannot create the lock file %1: %2</source>
        <translation>Impossible de créer le fichier de verrou %1 : %2</translation>
    </message>
    <message>
        <source>The image is no ISO 9660 image, or it is damaged.</source>
        <translation>L&apos;image n&apos;est pas une image ISO 9660, ou elle est endommagée.</translation>
    </message>
    <message>
        <source>file not found</source>
        <translation>fichier introuvable</translation>
    </message>
    <message>
        <source>path not found</source>
        <translation>chemin introuvable</translation>
    </message>
    <message>
        <source>too many open files</source>
        <translation>trop de fichiers ouverts</translation>
    </message>
    <message>
        <source>access denied</source>
        <translation>accès refusé</translation>
    </message>
    <message>
        <source>not enough memory</source>
        <translation>mémoire insuffisante</translation>
    </message>
    <message>
        <source>device not ready</source>
        <translation>périphérique non prêt</translation>
    </message>
    <message>
        <source>invalid parameter</source>
        <translation>paramètre non valide</translation>
    </message>
    <message>
        <source>disk full</source>
        <translation>disque plein</translation>
    </message>
    <message>
        <source>name too long</source>
        <translation>nom trop long</translation>
    </message>
    <message>
        <source>invalid address</source>
        <translation>adresse non valide</translation>
    </message>
    <message>
        <source>no disc in the drive</source>
        <translation>aucun disque dans le lecteur</translation>
    </message>
    <message>
        <source>input/output error</source>
        <translation>erreur d&apos;entrée/sortie</translation>
    </message>
    <message>
        <source>the library is not ready</source>
        <translation>la bibliothèque n&apos;est pas prête</translation>
    </message>
    <message>
        <source>file too large</source>
        <translation>fichier trop volumineux</translation>
    </message>
    <message>
        <source>status %1</source>
        <translation>état %1</translation>
    </message>
    <message>
        <source>The optical library answers: %1.</source>
        <translation>La bibliothèque de gravure répond : %1.</translation>
    </message>
    <message>
        <source>The optical library cannot start.</source>
        <translation>La bibliothèque de gravure ne peut pas démarrer.</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>Impossible d&apos;ouvrir %1 : %2</translation>
    </message>
    <message>
        <source>Cannot query %1: %2</source>
        <translation>Impossible d&apos;interroger %1 : %2</translation>
    </message>
    <message>
        <source>%1 ends at byte %2, before the data it should hold (is it truncated?)</source>
        <translation>%1 se termine à l&apos;octet %2, avant les données qu&apos;il devrait contenir (est-il tronqué ?)</translation>
    </message>
    <message>
        <source>Disc reads are whole blocks.</source>
        <translation>Les lectures sur disque portent sur des blocs entiers.</translation>
    </message>
    <message>
        <source>A read beyond the end of an image file.</source>
        <translation>Une lecture au-delà de la fin d&apos;un fichier image.</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>Aucun fichier ou dossier de ce nom</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>Permission refusée</translation>
    </message>
    <message>
        <source>Operation not permitted</source>
        <translation>Opération non permise</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>Plus d&apos;espace disponible sur le périphérique</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>Quota disque dépassé</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>Fichier trop volumineux</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>Système de fichiers en lecture seule</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>Est un dossier</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>N&apos;est pas un dossier</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>Le fichier existe</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>Erreur d&apos;entrée/sortie</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>Nom de fichier trop long</translation>
    </message>
    <message>
        <source>Too many levels of symbolic links</source>
        <translation>Trop de niveaux de liens symboliques</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>Périphérique ou ressource occupé</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>Trop de fichiers ouverts</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>Impossible d&apos;allouer de la mémoire</translation>
    </message>
    <message>
        <source>The path names a folder, not an image file.</source>
        <translation>Le chemin désigne un dossier, et non un fichier image.</translation>
    </message>
    <message>
        <source>The source image %1 holds its long names only as Joliet names, which the rebuild does not read: its files keep their short ISO 9660 names.</source>
        <translation>L&apos;image source %1 ne contient ses noms longs que sous forme de noms Joliet, que la reconstruction ne lit pas : ses fichiers gardent leurs noms ISO 9660 courts.</translation>
    </message>
    <message>
        <source>warning: not a regular file or folder, left out: %1</source>
        <translation>avertissement : ni fichier ordinaire ni dossier, omis : %1</translation>
    </message>
    <message>
        <source>Nothing of the list %1 can be added: none of its paths is a file or folder.</source>
        <translation>Rien de la liste %1 ne peut être ajouté : aucun de ses chemins n&apos;est un fichier ou un dossier.</translation>
    </message>
    <message>
        <source>warning: %1</source>
        <translation>avertissement : %1</translation>
    </message>
    <message>
        <source>The form has no widget %1.</source>
        <translation>Le formulaire n&apos;a pas d&apos;élément %1.</translation>
    </message>
    <message>
        <source>The form needs twelve pages.</source>
        <translation>Le formulaire doit avoir douze pages.</translation>
    </message>
    <message>
        <source>The flash drive is gone.</source>
        <translation>La clé USB n&apos;est plus là.</translation>
    </message>
    <message>
        <source>No recorder is chosen.</source>
        <translation>Aucun graveur n&apos;est choisi.</translation>
    </message>
    <message>
        <source>The form cannot be read.</source>
        <translation>Le formulaire ne peut pas être lu.</translation>
    </message>
    <message>
        <source>The form is not made for the wizard.</source>
        <translation>Le formulaire n&apos;est pas fait pour l&apos;assistant.</translation>
    </message>
    <message>
        <source>The path names %1, not an image file.</source>
        <translation>Le chemin désigne %1, et non un fichier image.</translation>
    </message>
    <message>
        <source>Cannot open %1: it is %2, not an image file.</source>
        <translation>Impossible d&apos;ouvrir %1 : c&apos;est %2, et non un fichier image.</translation>
    </message>
    <message>
        <source>a folder</source>
        <translation>un dossier</translation>
    </message>
    <message>
        <source>a character device node</source>
        <translation>un nœud de périphérique caractère</translation>
    </message>
    <message>
        <source>a block device node</source>
        <translation>un nœud de périphérique bloc</translation>
    </message>
    <message>
        <source>a FIFO</source>
        <translation>un FIFO</translation>
    </message>
    <message>
        <source>a socket</source>
        <translation>un socket</translation>
    </message>
    <message>
        <source>no regular file</source>
        <translation>aucun fichier ordinaire</translation>
    </message>
    <message>
        <source>The file %1 became shorter while the image was made: its data would not be whole.</source>
        <translation>Le fichier %1 est devenu plus court pendant la création de l&apos;image : ses données ne seraient pas complètes.</translation>
    </message>
    <message>
        <source>hidden (the name starts with &quot;.&quot;)</source>
        <translation>caché (le nom commence par « . »)</translation>
    </message>
    <message>
        <source>the name is not UTF-8</source>
        <translation>le nom n&apos;est pas en UTF-8</translation>
    </message>
    <message>
        <source>not a regular file, folder or link</source>
        <translation>ni fichier ordinaire, ni dossier, ni lien</translation>
    </message>
    <message>
        <source>left out (%1): %2</source>
        <translation>omis (%1) : %2</translation>
    </message>
    <message>
        <source>Entries left out of the added folders: %1.</source>
        <translation>Entrées omises des dossiers ajoutés : %1.</translation>
    </message>
    <message>
        <source>The source image %1 has a Joliet tree beside its Rock Ridge names: the rebuilt image has Rock Ridge names only.</source>
        <translation>L&apos;image source %1 a une arborescence Joliet à côté de ses noms Rock Ridge : l&apos;image reconstruite n&apos;a que des noms Rock Ridge.</translation>
    </message>
    <message>
        <source>The source image %1 has a UEFI boot entry, which the rebuilt image does not keep: it starts from DOS.IMG or the boot manager&apos;s files only.</source>
        <translation>L&apos;image source %1 a une entrée de démarrage UEFI que l&apos;image reconstruite ne garde pas : elle démarre uniquement depuis DOS.IMG ou les fichiers du gestionnaire de démarrage.</translation>
    </message>
    <message>
        <source>The source image %1 holds data in its system area (the first 32 KiB, where a hybrid image has its MBR), which the rebuilt image does not keep.</source>
        <translation>L&apos;image source %1 contient des données dans sa zone système (les 32 premiers Kio, où une image hybride a son MBR), que l&apos;image reconstruite ne garde pas.</translation>
    </message>
    <message>
        <source>The source image %1 holds %2, a file of %3 bytes in several extents (ISO 9660 level 3): the rebuilt image holds files under 4 GiB only.</source>
        <translation>L&apos;image source %1 contient %2, un fichier de %3 octets en plusieurs extents (ISO 9660 niveau 3) : l&apos;image reconstruite ne contient que des fichiers de moins de 4 Gio.</translation>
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
    <message>
        <source>Rescue image with the added content: about %1 (a CD holds %2, a DVD %3).</source>
        <translation>Image de secours avec le contenu ajouté : environ %1 (un CD contient %2, un DVD %3).</translation>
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
