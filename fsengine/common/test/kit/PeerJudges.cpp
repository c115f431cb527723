/*
 * Lets outside tools judge a disk image: a judge bundles lambdas that read one file, look for the
 * dirty mark, check without changes and repair. The dirty tests parse the image bytes directly,
 * while the others run programs through Bounded and turn exit codes and messages into a bool. File
 * contents pass through a file named after the image plus ".out", so two reads of one image must
 * not overlap in time. The HFS judge sets only read.
 */
#include "vexlkit/PeerJudges.h"

#include "base/ByteOrder.h"
#include "vexl/driver/FsObject.h"
#include "vexlkit/Tools.h"

namespace vexlkit {

namespace {

// A peer run held to a minute: a damaged image must not hang the campaign.
RunResult Bounded(std::vector<std::string> args, const RunOptions& options = {}) {
    // timeout exits with 124 when the minute is up, which the exit code tests below count as
    // failure.
    args.insert(args.begin(), {"timeout", "60"});
    return Run(args, options);
}

// A reader that prints the file on standard output: its bytes, false when it failed.
bool ReadThrough(const std::vector<std::string>& args, const std::string& image, std::string* out,
                 const std::vector<std::string>& env = {}) {
    RunOptions o;
    o.env = env;
    o.outPath = image + ".out";
    if (Bounded(args, o).code != 0) return false;
    *out = Slurp(o.outPath);
    return true;
}

}  // namespace

bool FatMarkedDirty(const std::vector<std::uint8_t>& img, std::uint32_t mask) {
    if (img.size() < 512) return false;
    // FAT12 entries have no spare bits for a flag, so a boot sector byte holds it.
    if (mask == VEXL_FS_FAT12) return (img[0x25] & 1) != 0;
    // Reserved sectors times bytes per sector: 1 * 512 puts the first table at 512, and entry 1 at
    // 514 for FAT16 or 516 for FAT32.
    const std::size_t fat = std::size_t(Vexl::LoadLe16(&img[14])) * Vexl::LoadLe16(&img[11]);
    if (fat + 8 > img.size()) return false;
    // In entry 1 a set bit means cleanly unmounted, so a clear one means dirty.
    if (mask == VEXL_FS_FAT16) return (Vexl::LoadLe16(&img[fat + 2]) & 0x8000) == 0;
    return (Vexl::LoadLe32(&img[fat + 4]) & 0x08000000u) == 0;
}

PeerJudge FatPeerJudge(std::uint32_t mask) {
    PeerJudge judge;
    judge.markedDirty = [mask](const std::vector<std::uint8_t>& img) { return FatMarkedDirty(img, mask); };
    judge.read = [](const std::string& img, const std::string& path, std::string* out) {
        return ReadThrough({"mcopy", "-n", "-i", img, "::" + path, "-"}, img, out, {"MTOOLS_SKIP_CHECK=1"});
    };
    judge.checkClean = [](const std::string& img) { return Bounded({"fsck.fat", "-n", img}).code == 0; };
    judge.repair = [](const std::string& img) {
        const int code = Bounded({"fsck.fat", "-a", img}).code;
        // Exit code 1 reports recoverable errors, so it passes along with 0.
        return code == 0 || code == 1;
    };
    return judge;
}

PeerJudge ExtPeerJudge() {
    PeerJudge judge;
    judge.read = [](const std::string& img, const std::string& path, std::string* out) {
        RunOptions o;
        o.outPath = img + ".out";
        const RunResult r = Bounded({"debugfs", "-R", "cat " + path, img}, o);
        // debugfs can exit with 0 though its cat command failed; the message then names the path.
        if (r.code != 0 || r.err.find(path) != std::string::npos) return false;
        *out = Slurp(o.outPath);
        return true;
    };
    // s_state without its "valid" bit.
    judge.markedDirty = [](const std::vector<std::uint8_t>& img) {
        return img.size() >= 2048 && (Vexl::LoadLe16(&img[1024 + 58]) & 1) == 0;
    };
    judge.checkClean = [](const std::string& img) { return Bounded({"e2fsck", "-fn", img}).code == 0; };
    judge.repair = [](const std::string& img) {
        const int code = Bounded({"e2fsck", "-fy", img}).code;
        // e2fsck's code is a sum of bits: 1 and 2 go with corrected errors, 4 means errors were
        // left.
        return code >= 0 && code < 4;
    };
    return judge;
}

// $Volume read from $MFT with the update sequence applied, the flags of its $VOLUME_INFORMATION.
bool NtfsMarkedDirty(const std::vector<std::uint8_t>& image) {
    if (image.size() < 512) return false;
    const std::uint64_t cluster = std::uint64_t(Vexl::LoadLe16(&image[0x0B])) * image[0x0D];
    const auto perRecord = static_cast<std::int8_t>(image[0x40]);
    // A negative value is a power of two in bytes (-10 gives 1024), a positive one a number of
    // clusters.
    const std::uint64_t size = perRecord < 0 ? std::uint64_t(1) << -perRecord : perRecord * cluster;
    // $Volume is record 3 of $MFT, hence three records past its start.
    const std::uint64_t at = Vexl::LoadLe64(&image[0x30]) * cluster + 3 * size;
    if (size < 512 || size > 4096 || at > image.size() || image.size() - at < size) return false;
    std::vector<std::uint8_t> r(image.begin() + static_cast<std::ptrdiff_t>(at),
                                image.begin() + static_cast<std::ptrdiff_t>(at + size));
    const std::uint32_t usa = Vexl::LoadLe16(&r[4]), count = Vexl::LoadLe16(&r[6]);
    // The signature spells FILE. The array holds the check value and one saved pair for each 512
    // bytes, so a 1024-byte record has a count of 3.
    if (Vexl::LoadLe32(&r[0]) != 0x454C4946u || count != size / 512 + 1 || usa + 2 * count > size) return false;
    for (std::uint32_t i = 1; i < count; ++i) {
        // Each 512-byte stretch must end in the check value, or the record was only partly
        // written; the saved pair then goes back in its place.
        if (Vexl::LoadLe16(&r[i * 512 - 2]) != Vexl::LoadLe16(&r[usa])) return false;
        r[i * 512 - 2] = r[usa + 2 * i];
        r[i * 512 - 1] = r[usa + 2 * i + 1];
    }
    for (std::uint32_t a = Vexl::LoadLe16(&r[0x14]); a + 24 <= size;) {
        const std::uint32_t type = Vexl::LoadLe32(&r[a]), length = Vexl::LoadLe32(&r[a + 4]);
        // The length limits keep the walk moving forward and inside the record.
        if (type == 0xFFFFFFFFu || length < 24 || length > size - a) return false;
        // Byte 8 is 0 for a resident attribute, whose value lies in the record itself; bit 0 of
        // the flags means dirty.
        if (type == 0x70 && r[a + 8] == 0) {
            const std::uint32_t value = a + Vexl::LoadLe16(&r[a + 0x14]);
            return value + 12 <= a + length && (Vexl::LoadLe16(&r[value + 10]) & 1) != 0;
        }
        a += length;
    }
    return false;
}

PeerJudge NtfsPeerJudge() {
    PeerJudge judge;
    judge.read = [](const std::string& img, const std::string& path, std::string* out) {
        return ReadThrough({"ntfscat", "-f", img, path}, img, out);
    };
    judge.markedDirty = [](const std::vector<std::uint8_t>& img) { return NtfsMarkedDirty(img); };
    judge.checkClean = [](const std::string& img) {
        RunOptions o;
        o.mergeErrors = true;
        const RunResult r = Bounded({"ntfsfix", "-n", img}, o);
        // The streams are merged so that the message is found on either one.
        return r.code == 0 && r.out.find("does not match") == std::string::npos;
    };
    judge.repair = [](const std::string& img) { return Bounded({"ntfsfix", img}).code == 0; };
    return judge;
}

PeerJudge HfsPeerJudge(const std::string& label) {
    PeerJudge judge;
    judge.read = [label](const std::string& img, const std::string& path, std::string* out) {
        return ReadThrough({"7zz", "e", "-so", "-thfs", img, label + path}, img, out);
    };
    return judge;
}

}  // namespace vexlkit
