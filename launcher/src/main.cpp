/*
 * Hands main's arguments to the launcher and returns its exit status.
 */
#include "LaunchKV.h"

int main(int argc, char** argv) {
  CLaunchKVApp app;
  return app.InitInstance(argc, argv);
}
