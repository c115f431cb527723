// The window program as a library the program loads only when it shows a window: the unattended
// rebuild then starts without the GUI libraries.
#include "zant_main.h"

extern "C" __attribute__((visibility("default"))) int zant_window_main(int argc, char** argv) {
    return zant_main(argc, argv);
}
