// The program: the unattended rebuild runs here with the core libraries alone; the window program
// is loaded from the program's folder (by its absolute path) only when a window is wanted.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "program_start.h"
#include "unattended.h"

namespace {
std::string program_folder() {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? size_t(n) : 0);
    return self.substr(0, self.rfind('/') + 1);
}
}  // namespace

int main(int argc, char** argv) {
    if (const int answered = answer_without_window(argc, argv); answered >= 0) return answered;
    if (unattended_command(argc, argv)) return unattended_main(argc, argv);
    const std::string module = program_folder() + "libzant_window.so";
    void* library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* window_main = library ? reinterpret_cast<int (*)(int, char**)>(::dlsym(library, "zant_window_main")) : nullptr;
    if (!window_main) {
        std::fprintf(stderr, "zant: cannot load %s: %s\n", module.c_str(), library ? "no entry point" : ::dlerror());
        return 1;
    }
    return window_main(argc, argv);
}
