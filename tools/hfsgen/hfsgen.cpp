// hfsgen: writes a blank HFS+ or HFSX volume to an image file.
//   hfsgen [--size BYTES] [--block BYTES] [--hfsx] [--journal] [--label NAME] image
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hfsgen.h"

// Turns the command line into an Options, has MakeVolume build the whole image in memory, and
// opens the output only once that succeeds, so refused sizes leave an existing file untouched.
// Exit status is 2 for a bad command line, 1 when building or writing fails.
int main(int argc, char** argv) {
    hfsgen::Options o;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances the loop's own i, so the value is not parsed again as an option; it is taken
        // even when it starts with a dash.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "hfsgen: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--size") {
            // Base 0 accepts hex and octal too: 0x800000 equals 8388608, while a leading 0 means
            // octal.
            o.bytes = std::strtoull(value("--size"), nullptr, 0);
        } else if (a == "--block") {
            o.blockSize = static_cast<std::uint32_t>(std::strtoul(value("--block"), nullptr, 0));
        } else if (a == "--catalog-nodes") {
            o.catalogNodes = static_cast<std::uint32_t>(std::strtoul(value("--catalog-nodes"), nullptr, 0));
        } else if (a == "--hfsx") {
            o.hfsx = true;
        } else if (a == "--journal") {
            o.journal = true;
        } else if (a == "--label") {
            o.label = value("--label");
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "hfsgen: unknown option %s\n", a.c_str());
            return 2;
        } else {
            // With several image names the last one wins.
            out = argv[i];
        }
    }
    if (out == nullptr) {
        std::fprintf(stderr, "usage: hfsgen [--size BYTES] [--block BYTES] [--catalog-nodes N] [--hfsx] [--journal] [--label NAME] image\n");
        return 2;
    }
    const std::vector<std::uint8_t> v = hfsgen::MakeVolume(o);
    if (v.empty()) {
        std::fprintf(stderr, "hfsgen: these sizes make no volume\n");
        return 1;
    }
    std::FILE* f = std::fopen(out, "wb");
    // fclose counts as part of the write, since buffered bytes may fail only then.
    if (f == nullptr || std::fwrite(v.data(), 1, v.size(), f) != v.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "hfsgen: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
