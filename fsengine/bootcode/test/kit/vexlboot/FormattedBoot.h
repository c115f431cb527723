// Shared by the boot tests: a disk image with our master boot record and one active partition, our
// test payload tagged and ready to be put on the volume under the loader's name, and a qemu run that
// boots the disk and answers what the payload wrote to COM1. Programs run through vexlkit::Run.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vexl/BootCode.h"
#include "base/ByteOrder.h"
#include "vexlkit/Tools.h"

namespace Vexl::bootcode::testdata {
extern const std::uint8_t kPayload[];
extern const unsigned kPayloadSize;
}  // namespace Vexl::bootcode::testdata

namespace vexlboot {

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

// The tag as the payload prints it: 8 characters, blank padded.
inline std::string PaddedTag(const std::string& tag) { return (tag + "        ").substr(0, 8); }

// Writes the test payload to hostFile with its tag where it prints it; when total is larger than the
// payload it is padded to total bytes (from 512 on, byte i is i + i / 512, which it checks), and
// zeroEnd tells it to check that the bytes from total up to there read as zeros. Answers the padded
// tag.
inline std::string WriteTaggedPayload(const std::string& hostFile, const std::string& tagText,
                                      std::uint32_t total = 0, std::uint32_t zeroEnd = 0) {
    using Vexl::bootcode::testdata::kPayload;
    using Vexl::bootcode::testdata::kPayloadSize;
    std::vector<std::uint8_t> payload(kPayload, kPayload + kPayloadSize);
    const std::string tag = PaddedTag(tagText);
    if (payload.size() < 24) return tag;
    if (payload.size() < 512 && total > 512) payload.resize(512, 0);
    for (auto i = static_cast<std::uint32_t>(payload.size()); i < total; ++i)
        payload.push_back(static_cast<std::uint8_t>(i + (i >> 9)));
    Vexl::StoreLe32(payload.data() + 8, static_cast<std::uint32_t>(payload.size()));
    std::memcpy(payload.data() + 12, tag.data(), 8);
    Vexl::StoreLe32(payload.data() + 20, zeroEnd);
    vexlkit::WriteHostFile(hostFile, std::string(payload.begin(), payload.end()));
    return tag;
}

// qemu booting the disk from its first IDE drive (TCG, SeaBIOS, 32 MiB, no network), COM1 into
// serialFile, the debug-exit port the payload leaves through and the monitor as given ("none", a
// socket...).
inline std::vector<std::string> QemuArgs(const std::string& disk, const std::string& serialFile,
                                         const std::string& monitor) {
    return {"qemu-system-i386", "-machine", "pc,accel=tcg", "-m", "32", "-nographic", "-no-reboot",
            "-nic", "none", "-boot", "c", "-drive", "file=" + disk + ",format=raw,if=ide,index=0",
            "-serial", "file:" + serialFile, "-monitor", monitor, "-device",
            "isa-debug-exit,iobase=0xf4,iosize=0x04"};
}

// Boots the disk under qemu, bounded to 60 seconds, and answers what reached the serial port.
inline std::string BootDisk(const std::string& disk, const std::string& serial) {
    std::error_code ec;
    std::filesystem::remove(serial, ec);
    std::vector<std::string> args = {"timeout", "60"};
    for (std::string& a : QemuArgs(disk, serial, "none")) args.push_back(std::move(a));
    vexlkit::Run(args);
    return vexlkit::Slurp(serial);
}

// The line the payload prints when it was loaded whole and entered with the first hard disk in DL.
inline std::string SuccessLine(const std::string& tag) { return "VEXLBOOT OK " + PaddedTag(tag) + " DL=80"; }

}  // namespace vexlboot
