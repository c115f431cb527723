#include "zant_main.h"

int main(int argc, char** argv) { return zant_main(argc, argv); }
