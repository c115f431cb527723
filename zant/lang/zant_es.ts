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
        <source>Rescue image with the added content: about %1 (a CD holds 700 MB, a DVD 4.7 GB).</source>
        <translation>Imagen de rescate con el contenido añadido: unos %1 (un CD admite 700 MB; un DVD, 4,7 GB).</translation>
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
        <source>No destination for the image.</source>
        <translation>No hay destino para la imagen.</translation>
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
