// Shared by the formatters' boot tests: a disk image with our master boot record and one active
// partition, our test payload tagged and ready to be put on the volume under the loader's name, and
// a qemu run that boots the disk and answers what the payload wrote to COM1.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vexl/BootCode.h"
#include "vexl/ByteOrder.h"

namespace Vexl::bootcode::testdata {
extern const std::uint8_t kPayload[];
extern const unsigned kPayloadSize;
}  // namespace Vexl::bootcode::testdata

namespace vexlboot {

inline int Shell(const std::string& cmd) {
    const int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

inline bool HaveTool(const char* tool) {
    return Shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch folder removed with everything in it at the end of the scope.
struct Scratch {
    std::string path;
    explicit Scratch(const char* prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~Scratch() {
        if (!path.empty()) Shell("rm -rf '" + path + "'");
    }
};

// The 16-byte format options record: hidden sectors, sectors per track 63, heads 255, media 0xF8,
// and the NTFS boot variant.
inline void FormatOptions(std::uint8_t (&options)[16], std::uint32_t hidden, std::uint32_t variant = 0) {
    std::memset(options, 0, sizeof options);
    Vexl::StoreLe32(options, hidden);
    Vexl::StoreLe16(options + 4, 63);
    Vexl::StoreLe16(options + 6, 255);
    options[8] = 0xF8;
    Vexl::StoreLe32(options + 12, variant);
}

// Sector 0 of the disk: our master boot record with one active partition of the given type.
inline bool WriteMasterBootRecord(const std::string& disk, std::uint32_t partLba, std::uint32_t partSectors,
                                  std::uint8_t partType) {
    std::vector<std::uint8_t> s0(512, 0);
    std::memcpy(s0.data(), Vexl::bootcode::kMasterBootCode.data(), 446);
    std::uint8_t* e = s0.data() + 446;
    e[0] = 0x80;
    e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;
    e[4] = partType;
    e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
    Vexl::StoreLe32(e + 8, partLba);
    Vexl::StoreLe32(e + 12, partSectors);
    s0[510] = 0x55, s0[511] = 0xAA;
    std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(s0.data()), 512);
    return bool(f);
}

// Writes the test payload to hostFile with tag (8 characters, padded) where it prints it; answers
// the padded tag.
inline std::string WriteTaggedPayload(const std::string& hostFile, const std::string& tagText) {
    using Vexl::bootcode::testdata::kPayload;
    using Vexl::bootcode::testdata::kPayloadSize;
    std::vector<std::uint8_t> payload(kPayload, kPayload + kPayloadSize);
    const std::string tag = (tagText + "        ").substr(0, 8);
    if (payload.size() < 24) return tag;
    Vexl::StoreLe32(payload.data() + 8, static_cast<std::uint32_t>(payload.size()));
    std::memcpy(payload.data() + 12, tag.data(), 8);
    Vexl::StoreLe32(payload.data() + 20, 0);
    std::ofstream(hostFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    return tag;
}

// Boots the disk under qemu (TCG, bounded by a timeout) and answers what reached the serial port.
inline std::string BootDisk(const std::string& disk, const std::string& serial) {
    Shell("rm -f '" + serial + "'");
    Shell("timeout 60 qemu-system-i386 -machine pc,accel=tcg -m 32 -nographic -no-reboot -nic none -boot c "
          "-drive file='" + disk + "',format=raw,if=ide,index=0 -serial file:'" + serial +
          "' -monitor none -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null >/dev/null 2>&1");
    return Slurp(serial);
}

// The line the payload prints when it was loaded whole and entered with the first hard disk in DL.
inline std::string SuccessLine(const std::string& tag) { return "VEXLBOOT OK " + tag + " DL=80"; }

}  // namespace vexlboot
