<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>QObject</name>
    <message>
        <source>The image cannot be written over its own source:
%1</source>
        <translation>La imagen no puede escribirse sobre su propio origen:
%1</translation>
    </message>
    <message>
        <source>The source is no ISO 9660 image, or it is damaged or truncated:
%1</source>
        <translation>El origen no es una imagen ISO 9660, o está dañado o truncado:
%1</translation>
    </message>
    <message>
        <source>another zant is running</source>
        <translation>ya se está ejecutando otro zant</translation>
    </message>
    <message>
        <source>warning: not found, left out: %1</source>
        <translation>aviso: no encontrado, omitido: %1</translation>
    </message>
    <message>
        <source>Zantara</source>
        <translation>Zantara</translation>
    </message>
    <message>
        <source>Critical error occurred.</source>
        <translation>Se ha producido un error crítico.</translation>
    </message>
    <message>
        <source>Unable to perform the operation.</source>
        <translation>No se puede realizar la operación.</translation>
    </message>
    <message>
        <source>Cannot open file:
%1</source>
        <translation>No se puede abrir el archivo:
%1</translation>
    </message>
    <message>
        <source>Write error.</source>
        <translation>Error de escritura.</translation>
    </message>
    <message>
        <source>No disc in drive.</source>
        <translation>No hay ningún disco en la unidad.</translation>
    </message>
    <message>
        <source>Not enough free space on the CD/DVD.</source>
        <translation>No hay suficiente espacio libre en el CD/DVD.</translation>
    </message>
    <message>
        <source>Writing data to the CD/DVD...</source>
        <translation>Escribiendo datos en el CD/DVD...</translation>
    </message>
    <message>
        <source>Performing final steps to make the CD/DVD ready to use...</source>
        <translation>Realizando los últimos pasos para dejar listo el CD/DVD...</translation>
    </message>
    <message>
        <source>The inserted disk is not empty.</source>
        <translation>El disco insertado no está vacío.</translation>
    </message>
    <message>
        <source>The disc in the drive is not empty.
Writing to this disc will erase any existing data on it.
Do you want to proceed?</source>
        <translation>El disco de la unidad no está vacío.
Al escribir en él se borrarán todos los datos existentes.
¿Desea continuar?</translation>
    </message>
    <message>
        <source>Erasing the CD/DVD...</source>
        <translation>Borrando el CD/DVD...</translation>
    </message>
    <message>
        <source>Emulator</source>
        <translation>Emulador</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>3.5&quot; Floppy Drive</source>
        <translation>Unidad de disquete de 3,5&quot;</translation>
    </message>
    <message>
        <source>Preparing the data...</source>
        <translation>Preparando los datos...</translation>
    </message>
    <message>
        <source>Error getting floppy disk&apos;s information.</source>
        <translation>Error al obtener la información del disquete.</translation>
    </message>
    <message>
        <source>Incompatible floppy disk type.</source>
        <translation>Tipo de disquete incompatible.</translation>
    </message>
    <message>
        <source>Writing data to the floppy disk...</source>
        <translation>Escribiendo datos en el disquete...</translation>
    </message>
    <message>
        <source>Error writing to the floppy disk.</source>
        <translation>Error al escribir en el disquete.</translation>
    </message>
    <message>
        <source>Creating a bootable flash memory media...</source>
        <translation>Creando un medio de memoria flash de arranque...</translation>
    </message>
    <message>
        <source>Bootable flash creation has failed.</source>
        <translation>No se pudo crear la memoria flash de arranque.</translation>
    </message>
    <message>
        <source>drive #%1 (%2 MB)</source>
        <translation>unidad n.º %1 (%2 MB)</translation>
    </message>
    <message>
        <source>Removable Disk</source>
        <translation>Disco extraíble</translation>
    </message>
    <message>
        <source>Locking volume...</source>
        <translation>Bloqueando el volumen...</translation>
    </message>
    <message>
        <source>Changing drive layout...</source>
        <translation>Cambiando la distribución de la unidad...</translation>
    </message>
    <message>
        <source>Formatting volume...</source>
        <translation>Formateando el volumen...</translation>
    </message>
    <message>
        <source>Copying files...</source>
        <translation>Copiando archivos...</translation>
    </message>
    <message>
        <source>There is no image to write.</source>
        <translation>No hay ninguna imagen que escribir.</translation>
    </message>
    <message>
        <source>The source image %1 has no boot image: its root holds neither DOS.IMG nor the boot manager&apos;s BM_MBR., BM.BIN, BM_STAT. and BM_HIDE.</source>
        <translation>La imagen de origen %1 no tiene imagen de arranque: su raíz no contiene DOS.IMG ni los archivos BM_MBR., BM.BIN, BM_STAT. y BM_HIDE. del gestor de arranque.</translation>
    </message>
    <message>
        <source>The added %1 has the name of an entry of the source image&apos;s root, %2: the source&apos;s entry is never replaced.</source>
        <translation>El elemento añadido %1 tiene el nombre de una entrada de la raíz de la imagen de origen, %2: la entrada del origen nunca se reemplaza.</translation>
    </message>
    <message>
        <source>Two added items would have the same name %1 in the image:
%2
%3</source>
        <translation>Dos elementos añadidos tendrían el mismo nombre %1 en la imagen:
%2
%3</translation>
    </message>
    <message>
        <source>The target of the symbolic link is too long for the image.</source>
        <translation>El destino del enlace simbólico es demasiado largo para la imagen.</translation>
    </message>
    <message>
        <source>Cannot read the symbolic link %1: %2</source>
        <translation>No se puede leer el enlace simbólico %1: %2</translation>
    </message>
    <message>
        <source>The target of the symbolic link %1 is too long for the image.</source>
        <translation>El destino del enlace simbólico %1 es demasiado largo para la imagen.</translation>
    </message>
    <message>
        <source>Cannot add the symbolic link %1.</source>
        <translation>No se puede añadir el enlace simbólico %1.</translation>
    </message>
    <message>
        <source>Cannot add the folder %1.</source>
        <translation>No se puede añadir la carpeta %1.</translation>
    </message>
    <message>
        <source>Cannot list the folder %1: %2</source>
        <translation>No se puede listar la carpeta %1: %2</translation>
    </message>
    <message>
        <source>Cannot add %1: %2</source>
        <translation>No se puede añadir %1: %2</translation>
    </message>
    <message>
        <source>Cannot add %1: it is not a regular file, folder or link.</source>
        <translation>No se puede añadir %1: no es un archivo normal, una carpeta ni un enlace.</translation>
    </message>
    <message>
        <source>File too large for the image (4 GiB and more): %1</source>
        <translation>Archivo demasiado grande para la imagen (4 GiB o más): %1</translation>
    </message>
    <message>
        <source>Cannot read %1: %2</source>
        <translation>No se puede leer %1: %2</translation>
    </message>
    <message>
        <source>Cannot add %1.</source>
        <translation>No se puede añadir %1.</translation>
    </message>
    <message>
        <source>A read beyond the end of BM_STAT.</source>
        <translation>Una lectura más allá del final de BM_STAT.</translation>
    </message>
    <message>
        <source>%1, line %2, column %3: %4</source>
        <translation>%1, línea %2, columna %3: %4</translation>
    </message>
    <message>
        <source>%1: the root element is &lt;%2&gt;, not &lt;zant_list&gt;.</source>
        <translation>%1: el elemento raíz es &lt;%2&gt;, no &lt;zant_list&gt;.</translation>
    </message>
    <message>
        <source>The image does not fit on the disk (engine error 0x%1).</source>
        <translation>La imagen no cabe en el disco (error del motor de archivos 0x%1).</translation>
    </message>
    <message>
        <source>Engine error 0x%1.</source>
        <translation>Error del motor de archivos 0x%1.</translation>
    </message>
    <message>
        <source>The flash library failed.</source>
        <translation>La biblioteca flash ha fallado.</translation>
    </message>
    <message>
        <source>The image&apos;s tree is too deep.</source>
        <translation>El árbol de la imagen es demasiado profundo.</translation>
    </message>
    <message>
        <source>can&apos;t open root in iso</source>
        <translation>no se puede abrir la raíz de la imagen ISO</translation>
    </message>
    <message>
        <source>can&apos;t lock a volume</source>
        <translation>no se puede bloquear un volumen</translation>
    </message>
    <message>
        <source>The disk is too small.</source>
        <translation>El disco es demasiado pequeño.</translation>
    </message>
    <message>
        <source>Reading the drive layout failed.</source>
        <translation>La lectura de la tabla de particiones ha fallado.</translation>
    </message>
    <message>
        <source>setting drive layout failed</source>
        <translation>la escritura de la tabla de particiones ha fallado</translation>
    </message>
    <message>
        <source>Reading sector 0 failed.</source>
        <translation>La lectura del sector 0 ha fallado.</translation>
    </message>
    <message>
        <source>Writing sector 0 failed.</source>
        <translation>La escritura del sector 0 ha fallado.</translation>
    </message>
    <message>
        <source>The disk could not be flushed.</source>
        <translation>No se han podido volcar los datos al disco.</translation>
    </message>
    <message>
        <source>Cannot open the boot-manager file %1.</source>
        <translation>No se puede abrir el archivo %1 del gestor de arranque.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 is too large.</source>
        <translation>El archivo %1 del gestor de arranque es demasiado grande.</translation>
    </message>
    <message>
        <source>The boot-manager file %1 could not be read whole.</source>
        <translation>El archivo %1 del gestor de arranque no se ha podido leer entero.</translation>
    </message>
    <message>
        <source>The boot-manager files have wrong sizes.</source>
        <translation>Los archivos del gestor de arranque tienen tamaños erróneos.</translation>
    </message>
    <message>
        <source>The disk cannot take an NTFS volume.</source>
        <translation>El disco no puede alojar un volumen NTFS.</translation>
    </message>
    <message>
        <source>The cluster size does not fit the disk.</source>
        <translation>El tamaño de clúster no es adecuado para el disco.</translation>
    </message>
    <message>
        <source>A name is not UTF-8.</source>
        <translation>Un nombre no está en UTF-8.</translation>
    </message>
    <message>
        <source>A name holds 1 to 259 UTF-16 characters.</source>
        <translation>Un nombre tiene de 1 a 259 caracteres UTF-16.</translation>
    </message>
    <message>
        <source>A name is one path component.</source>
        <translation>Un nombre es un solo componente de una ruta.</translation>
    </message>
    <message>
        <source>There is no image source or no flash library.</source>
        <translation>No hay origen de imagen o no hay biblioteca flash.</translation>
    </message>
    <message>
        <source>bad iso size</source>
        <translation>tamaño de imagen ISO incorrecto</translation>
    </message>
    <message>
        <source>Cannot open the floppy drive: %1</source>
        <translation>No se puede abrir la unidad de disquete: %1</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>error desconocido</translation>
    </message>
    <message>
        <source>Cannot create the lock file %1: %2</source>
        <translation>No se puede crear el archivo de bloqueo %1: %2</translation>
    </message>
    <message>
        <source>The image is no ISO 9660 image, or it is damaged.</source>
        <translation>La imagen no es una imagen ISO 9660, o está dañada.</translation>
    </message>
    <message>
        <source>file not found</source>
        <translation>archivo no encontrado</translation>
    </message>
    <message>
        <source>path not found</source>
        <translation>ruta no encontrada</translation>
    </message>
    <message>
        <source>too many open files</source>
        <translation>demasiados archivos abiertos</translation>
    </message>
    <message>
        <source>access denied</source>
        <translation>acceso denegado</translation>
    </message>
    <message>
        <source>not enough memory</source>
        <translation>memoria insuficiente</translation>
    </message>
    <message>
        <source>device not ready</source>
        <translation>dispositivo no preparado</translation>
    </message>
    <message>
        <source>invalid parameter</source>
        <translation>parámetro no válido</translation>
    </message>
    <message>
        <source>disk full</source>
        <translation>disco lleno</translation>
    </message>
    <message>
        <source>name too long</source>
        <translation>nombre demasiado largo</translation>
    </message>
    <message>
        <source>invalid address</source>
        <translation>dirección no válida</translation>
    </message>
    <message>
        <source>no disc in the drive</source>
        <translation>no hay disco en la unidad</translation>
    </message>
    <message>
        <source>input/output error</source>
        <translation>error de entrada/salida</translation>
    </message>
    <message>
        <source>the library is not ready</source>
        <translation>la biblioteca no está preparada</translation>
    </message>
    <message>
        <source>file too large</source>
        <translation>archivo demasiado grande</translation>
    </message>
    <message>
        <source>status %1</source>
        <translation>estado %1</translation>
    </message>
    <message>
        <source>The optical library answers: %1.</source>
        <translation>La biblioteca de grabación responde: %1.</translation>
    </message>
    <message>
        <source>The optical library cannot start.</source>
        <translation>La biblioteca de grabación no puede iniciarse.</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>No se puede abrir %1: %2</translation>
    </message>
    <message>
        <source>Cannot query %1: %2</source>
        <translation>No se puede consultar %1: %2</translation>
    </message>
    <message>
        <source>%1 ends at byte %2, before the data it should hold (is it truncated?)</source>
        <translation>%1 termina en el byte %2, antes de los datos que debería contener (¿está truncado?)</translation>
    </message>
    <message>
        <source>Disc reads are whole blocks.</source>
        <translation>Las lecturas del disco son de bloques enteros.</translation>
    </message>
    <message>
        <source>A read beyond the end of an image file.</source>
        <translation>Una lectura más allá del final de un archivo de imagen.</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>No existe el archivo o el directorio</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>Permiso denegado</translation>
    </message>
    <message>
        <source>Operation not permitted</source>
        <translation>Operación no permitida</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>No queda espacio en el dispositivo</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>Se ha excedido la cuota de disco</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>Archivo demasiado grande</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>Sistema de archivos de solo lectura</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>Es un directorio</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>No es un directorio</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>El archivo ya existe</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>Error de entrada/salida</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>Nombre de archivo demasiado largo</translation>
    </message>
    <message>
        <source>Too many levels of symbolic links</source>
        <translation>Demasiados niveles de enlaces simbólicos</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>Dispositivo o recurso ocupado</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>Demasiados archivos abiertos</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>No se puede asignar memoria</translation>
    </message>
    <message>
        <source>The path names a folder, not an image file.</source>
        <translation>La ruta designa una carpeta, no un archivo de imagen.</translation>
    </message>
    <message>
        <source>The source image %1 holds its long names only as Joliet names, which the rebuild does not read: its files keep their short ISO 9660 names.</source>
        <translation>La imagen de origen %1 solo contiene sus nombres largos como nombres Joliet, que la reconstrucción no lee: sus archivos conservan sus nombres ISO 9660 cortos.</translation>
    </message>
    <message>
        <source>warning: not a regular file or folder, left out: %1</source>
        <translation>aviso: no es un archivo normal ni una carpeta, omitido: %1</translation>
    </message>
    <message>
        <source>Nothing of the list %1 can be added: none of its paths is a file or folder.</source>
        <translation>No se puede añadir nada de la lista %1: ninguna de sus rutas es un archivo o una carpeta.</translation>
    </message>
    <message>
        <source>warning: %1</source>
        <translation>aviso: %1</translation>
    </message>
    <message>
        <source>The form has no widget %1.</source>
        <translation>El formulario no tiene el elemento %1.</translation>
    </message>
    <message>
        <source>The form needs twelve pages.</source>
        <translation>El formulario necesita doce páginas.</translation>
    </message>
    <message>
        <source>The flash drive is gone.</source>
        <translation>La memoria USB ya no está.</translation>
    </message>
    <message>
        <source>No recorder is chosen.</source>
        <translation>No se ha elegido ninguna grabadora.</translation>
    </message>
    <message>
        <source>The form cannot be read.</source>
        <translation>El formulario no se puede leer.</translation>
    </message>
    <message>
        <source>The form is not made for the wizard.</source>
        <translation>El formulario no está hecho para el asistente.</translation>
    </message>
    <message>
        <source>The path names %1, not an image file.</source>
        <translation>La ruta designa %1, no un archivo de imagen.</translation>
    </message>
    <message>
        <source>Cannot open %1: it is %2, not an image file.</source>
        <translation>No se puede abrir %1: es %2, no un archivo de imagen.</translation>
    </message>
    <message>
        <source>a folder</source>
        <translation>una carpeta</translation>
    </message>
    <message>
        <source>a character device node</source>
        <translation>un nodo de dispositivo de caracteres</translation>
    </message>
    <message>
        <source>a block device node</source>
        <translation>un nodo de dispositivo de bloques</translation>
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
        <translation>ningún archivo normal</translation>
    </message>
    <message>
        <source>The file %1 became shorter while the image was made: its data would not be whole.</source>
        <translation>El archivo %1 se ha acortado mientras se creaba la imagen: sus datos no estarían completos.</translation>
    </message>
    <message>
        <source>hidden (the name starts with &quot;.&quot;)</source>
        <translation>oculto (el nombre empieza por &quot;.&quot;)</translation>
    </message>
    <message>
        <source>the name is not UTF-8</source>
        <translation>el nombre no es UTF-8</translation>
    </message>
    <message>
        <source>not a regular file, folder or link</source>
        <translation>ni archivo normal, ni carpeta, ni enlace</translation>
    </message>
    <message>
        <source>left out (%1): %2</source>
        <translation>omitido (%1): %2</translation>
    </message>
    <message>
        <source>Entries left out of the added folders: %1.</source>
        <translation>Entradas omitidas de las carpetas añadidas: %1.</translation>
    </message>
    <message>
        <source>The source image %1 has a Joliet tree beside its Rock Ridge names: the rebuilt image has Rock Ridge names only.</source>
        <translation>La imagen de origen %1 tiene un árbol Joliet junto a sus nombres Rock Ridge: la imagen reconstruida solo tiene nombres Rock Ridge.</translation>
    </message>
    <message>
        <source>The source image %1 has a UEFI boot entry, which the rebuilt image does not keep: it starts from DOS.IMG or the boot manager&apos;s files only.</source>
        <translation>La imagen de origen %1 tiene una entrada de arranque UEFI que la imagen reconstruida no conserva: arranca solo desde DOS.IMG o los archivos del gestor de arranque.</translation>
    </message>
    <message>
        <source>The source image %1 holds data in its system area (the first 32 KiB, where a hybrid image has its MBR), which the rebuilt image does not keep.</source>
        <translation>La imagen de origen %1 contiene datos en su área de sistema (los primeros 32 KiB, donde una imagen híbrida tiene su MBR) que la imagen reconstruida no conserva.</translation>
    </message>
    <message>
        <source>The source image %1 holds %2, a file of %3 bytes in several extents (ISO 9660 level 3): the rebuilt image holds files under 4 GiB only.</source>
        <translation>La imagen de origen %1 contiene %2, un archivo de %3 bytes en varios tramos (ISO 9660 nivel 3): la imagen reconstruida solo admite archivos de menos de 4 GiB.</translation>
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
        <translation>¿Seguro que desea cancelar?</translation>
    </message>
    <message>
        <source>CD/DVD Images (*.iso)</source>
        <translation>Imágenes de CD/DVD (*.iso)</translation>
    </message>
    <message>
        <source>Floppy Disk Images (*.img)</source>
        <translation>Imágenes de disquete (*.img)</translation>
    </message>
    <message>
        <source>Cannot open file:
</source>
        <translation>No se puede abrir el archivo:
</translation>
    </message>
    <message>
        <source>Cannot read media CD/DVD drive.</source>
        <translation>No se puede leer el disco de la unidad de CD/DVD.</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Tipo</translation>
    </message>
    <message>
        <source>No CD/DVD recorder was found: the list shows the drives that can write CD or DVD discs.</source>
        <translation>No se ha encontrado ninguna grabadora de CD/DVD: la lista muestra las unidades que pueden grabar discos CD o DVD.</translation>
    </message>
    <message>
        <source>No floppy disk drive was found: the list shows the drives that take 1.44 MB floppy disks.</source>
        <translation>No se ha encontrado ninguna disquetera: la lista muestra las unidades de disquetes de 1,44 MB.</translation>
    </message>
    <message>
        <source>No USB flash drive was found: the list shows the removable disks that may be written. Plug the drive in, then go Back and Next to look again.</source>
        <translation>No se ha encontrado ninguna unidad flash USB: la lista muestra los discos extraíbles en los que se puede escribir. Conecte la unidad y pulse Atrás y Siguiente para buscar de nuevo.</translation>
    </message>
    <message>
        <source>Floppy disk %1 of %2</source>
        <translation>Disquete %1 de %2</translation>
    </message>
    <message>
        <source>WARNING: As a result of this operation ALL DATA on the flash memory media will be ERASED.
Click &apos;OK&apos; if you agree or &apos;Cancel&apos; if you do not.</source>
        <translation>ADVERTENCIA: Esta operación BORRARÁ TODOS LOS DATOS de la memoria flash.
Haga clic en &apos;Aceptar&apos; si está de acuerdo o en &apos;Cancelar&apos; si no lo está.</translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation>Bienvenido</translation>
    </message>
    <message>
        <source>&lt;h2&gt;Welcome to the Zantara Rescue Media Wizard&lt;/h2&gt;&lt;p&gt;This wizard makes rescue media: a bootable CD or DVD, a set of floppy disks or a USB flash drive.&lt;/p&gt;&lt;p&gt;Click Next to continue.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Bienvenido al asistente de medios de rescate de Zantara&lt;/h2&gt;&lt;p&gt;Este asistente crea medios de rescate: un CD o DVD de arranque, un juego de disquetes o una unidad flash USB.&lt;/p&gt;&lt;p&gt;Haga clic en Siguiente para continuar.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Choose the rescue medium</source>
        <translation>Elija el medio de rescate</translation>
    </message>
    <message>
        <source>Select the kind of medium to make:</source>
        <translation>Seleccione el tipo de medio:</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>Record the rescue image onto a CD or DVD, or save it as an ISO file.</source>
        <translation>Grabar la imagen de rescate en un CD o DVD, o guardarla como archivo ISO.</translation>
    </message>
    <message>
        <source>Floppy disks</source>
        <translation>Disquetes</translation>
    </message>
    <message>
        <source>Write the rescue floppy disk set.</source>
        <translation>Escribir el juego de disquetes de rescate.</translation>
    </message>
    <message>
        <source>USB flash drive</source>
        <translation>Unidad flash USB</translation>
    </message>
    <message>
        <source>Make a bootable USB flash drive.</source>
        <translation>Crear una unidad flash USB de arranque.</translation>
    </message>
    <message>
        <source>Choose the image to record</source>
        <translation>Elija la imagen que desea grabar</translation>
    </message>
    <message>
        <source>Default rescue image</source>
        <translation>Imagen de rescate predeterminada</translation>
    </message>
    <message>
        <source>Default rescue image with added files</source>
        <translation>Imagen de rescate predeterminada con archivos añadidos</translation>
    </message>
    <message>
        <source>Add your own files and folders to the rescue image.</source>
        <translation>Añadir sus propios archivos y carpetas a la imagen de rescate.</translation>
    </message>
    <message>
        <source>Image file:</source>
        <translation>Archivo de imagen:</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>Examinar...</translation>
    </message>
    <message>
        <source>Disc in the drive:</source>
        <translation>Disco de la unidad:</translation>
    </message>
    <message>
        <source>Choose the floppy images</source>
        <translation>Elija las imágenes de disquete</translation>
    </message>
    <message>
        <source>Default rescue floppy disk set</source>
        <translation>Juego de disquetes de rescate predeterminado</translation>
    </message>
    <message>
        <source>Floppy disk image file:</source>
        <translation>Archivo de imagen de disquete:</translation>
    </message>
    <message>
        <source>Add files to the rescue image</source>
        <translation>Añadir archivos a la imagen de rescate</translation>
    </message>
    <message>
        <source>Volume label:</source>
        <translation>Etiqueta del volumen:</translation>
    </message>
    <message>
        <source>Computer</source>
        <translation>Equipo</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Tamaño</translation>
    </message>
    <message>
        <source>Add &gt;&gt;</source>
        <translation>Añadir &gt;&gt;</translation>
    </message>
    <message>
        <source>&lt;&lt; Remove</source>
        <translation>&lt;&lt; Quitar</translation>
    </message>
    <message>
        <source>Rescue image</source>
        <translation>Imagen de rescate</translation>
    </message>
    <message>
        <source>Save list...</source>
        <translation>Guardar lista...</translation>
    </message>
    <message>
        <source>Load list...</source>
        <translation>Cargar lista...</translation>
    </message>
    <message>
        <source>Choose the destination</source>
        <translation>Elija el destino</translation>
    </message>
    <message>
        <source>Select the device to write to:</source>
        <translation>Seleccione el dispositivo de destino:</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Dispositivo</translation>
    </message>
    <message>
        <source>Media</source>
        <translation>Medios</translation>
    </message>
    <message>
        <source>Recording options</source>
        <translation>Opciones de grabación</translation>
    </message>
    <message>
        <source>Recording speed:</source>
        <translation>Velocidad de grabación:</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>Máxima</translation>
    </message>
    <message>
        <source>Minimum</source>
        <translation>Mínima</translation>
    </message>
    <message>
        <source>Eject the disc when recording is finished</source>
        <translation>Expulsar el disco al terminar la grabación</translation>
    </message>
    <message>
        <source>Insert a writable disc</source>
        <translation>Inserte un disco grabable</translation>
    </message>
    <message>
        <source>The disc in the drive cannot be written. Insert a blank or rewritable CD/DVD into the drive and click Next.</source>
        <translation>No se puede escribir en el disco de la unidad. Inserte un CD/DVD virgen o regrabable y haga clic en Siguiente.</translation>
    </message>
    <message>
        <source>Insert a floppy disk</source>
        <translation>Inserte un disquete</translation>
    </message>
    <message>
        <source>Floppy disk 1 of 1</source>
        <translation>Disquete 1 de 1</translation>
    </message>
    <message>
        <source>Insert a blank floppy disk into the drive and click Next. All data on the disk will be erased.</source>
        <translation>Inserte un disquete vacío y haga clic en Siguiente. Se borrarán todos los datos del disquete.</translation>
    </message>
    <message>
        <source>Making the rescue medium</source>
        <translation>Creando el medio de rescate</translation>
    </message>
    <message>
        <source>Please wait...</source>
        <translation>Espere, por favor...</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium could not be made&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;No se pudo crear el medio de rescate&lt;/h2&gt;&lt;p&gt;%s&lt;/p&gt;&lt;p&gt;Haga clic en Finalizar para cerrar el asistente.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Listo</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The rescue medium is ready&lt;/h2&gt;&lt;p&gt;Click Finish to close the wizard.&lt;/p&gt;</source>
        <translation>&lt;h2&gt;El medio de rescate está listo&lt;/h2&gt;&lt;p&gt;Haga clic en Finalizar para cerrar el asistente.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Symbolic Link</source>
        <translation>Enlace simbólico</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Archivo</translation>
    </message>
    <message>
        <source>Special</source>
        <translation>Especial</translation>
    </message>
    <message>
        <source>Directory</source>
        <translation>Carpeta</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>Unidad</translation>
    </message>
    <message>
        <source>This file is too large and will not be added:
</source>
        <translation>Este archivo es demasiado grande y no se añadirá:
</translation>
    </message>
    <message>
        <source>Incorrect file format.</source>
        <translation>Formato de archivo incorrecto.</translation>
    </message>
    <message>
        <source>XML files (*.xml)</source>
        <translation>Archivos XML (*.xml)</translation>
    </message>
    <message>
        <source>Specify a file for the list</source>
        <translation>Indique un archivo para la lista</translation>
    </message>
    <message>
        <source>Open file with the list</source>
        <translation>Abrir el archivo con la lista</translation>
    </message>
    <message>
        <source>Writing to a flash drive needs root rights. Start the program as root.</source>
        <translation>Para escribir en una unidad flash se necesitan permisos de root. Inicie el programa como root.</translation>
    </message>
    <message>
        <source>Rescue image with the added content: about %1 (a CD holds %2, a DVD %3).</source>
        <translation>Imagen de rescate con el contenido añadido: unos %1 (un CD admite %2; un DVD, %3).</translation>
    </message>
</context>
<context>
    <name>wizard_frame</name>
    <message>
        <source>&amp;Help</source>
        <translation>Ay&amp;uda</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Atrás</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Siguiente &gt;</translation>
    </message>
    <message>
        <source>&amp;Finish</source>
        <translation>&amp;Finalizar</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
</context>
<context>
    <name>zant</name>
    <message>
        <source>The option /img needs a floppy image listed in zant.xml.</source>
        <translation>La opción /img necesita una imagen de disquete indicada en zant.xml.</translation>
    </message>
</context>
</TS>
