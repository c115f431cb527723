#pragma once
// The window program: settings, translations, the single-instance rule, the wizard and its loop.
int zant_main(int argc, char** argv);
