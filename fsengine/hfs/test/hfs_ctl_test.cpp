// HFS+ control codes: the dispatcher's limits for every code and each code's answers, as tables of
// requests and statuses on volumes of hfsgen (plain, HFSX, wrapped, read-only).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hfs.h"
#include "hfs_fixtures.h"
#include "base/ByteOrder.h"
#include "vexlkit/Kit.h"

namespace {

using Mounted = vexlkit::MountedVolume;
using Bytes = std::vector<std::uint8_t>;
using hfsfixture::Blank;
using hfsfixture::FreeBlocks;
using hfsfixture::OpenRootFile;
using hfsfixture::Image;
using Vexl::LoadLe32;
using Vexl::LoadLe64;
using Vexl::StoreLe32;
using Vexl::StoreLe64;

// An empty input becomes a null pointer of length zero, and so does an absent or empty output,
// because data() of an empty vector need not be null. A null pointer with a nonzero length cannot
// be made through this helper; a test that wants one calls IoControl itself.
VexlStatus Ctl(Mounted& m, std::uint32_t code, const Bytes& in, Bytes* out, std::uint32_t* returned) {
    return m.Volume()->IoControl(code, in.empty() ? nullptr : in.data(), static_cast<std::uint32_t>(in.size()),
                                 out != nullptr && !out->empty() ? out->data() : nullptr,
                                 out != nullptr ? static_cast<std::uint32_t>(out->size()) : 0, returned);
}

// Requests are built byte by byte in little-endian order, so the tables hold the same bytes
// whatever the host's own order is.
Bytes Dword(std::uint32_t v) {
    Bytes b(4);
    StoreLe32(b.data(), v);
    return b;
}

Bytes Qword(std::uint64_t v) {
    Bytes b(8);
    StoreLe64(b.data(), v);
    return b;
}

// The input of code 51: the node's token, a stream-name length, an attribute type and a first block.
Bytes Retrieval(FsNode* node, std::uint32_t first, std::uint16_t nameLength = 0, std::uint32_t type = 0) {
    // The token sits at byte 0, the name length at 8, the type at 12 and the first block at 20;
    // all else stays zero. Only the low byte of the name length is stored, so lengths must stay
    // below 256. A null node gives token 0.
    Bytes b(24, 0);
    StoreLe32(b.data(), node != nullptr ? node->Token() : 0);
    b[8] = static_cast<std::uint8_t>(nameLength);
    StoreLe32(b.data() + 12, type);
    StoreLe32(b.data() + 20, first);
    return b;
}

// Grows /a and /b a block at a time in turn, so that /a is made of blocks that do not touch.
void Interleave(Mounted& m, int aBlocks) {
    // Both strings keep their earlier blocks and gain one per round, so each write passes the
    // whole content so far. The pattern seeds start at 10 and 50, which keeps the two files'
    // blocks different for the counts used here. The function returns void because ASSERT_EQ needs
    // that.
    std::string a, b;
    for (int i = 0; i < aBlocks; ++i) {
        a += vexlkit::Pattern(4096, 10 + i);
        ASSERT_EQ(m.WriteFile("/a", a, VEXL_OPEN_CREATE), VEXL_SUCCESS);  // grown, not rewritten
        b += vexlkit::Pattern(4096, 50 + i);
        ASSERT_EQ(m.WriteFile("/b", b, VEXL_OPEN_CREATE), VEXL_SUCCESS);
    }
}

// ---------------------------------------------------------------- dispatch

struct Limits {
    // The handle flag marks a code whose input starts with a node's token. The two sizes are the
    // smallest input and output, in bytes, that get past the dispatcher; zero means the code has
    // no such minimum, and the matching part of the test is skipped.
    Vexl::FsControlCode code;
    bool handle;
    std::uint32_t minIn;
    std::uint32_t minOut;
};

class HfsCtlLimits : public ::testing::TestWithParam<Limits> {};

// Each part spoils one thing and keeps the rest valid, so that the status can only come from the
// limit being tried.
TEST_P(HfsCtlLimits, ShortOrMissingBuffersAreRefusedBeforeTheHandler) {
    const Limits& c = GetParam();
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/f", "data"), VEXL_SUCCESS);
    FsFile* f = OpenRootFile(m, "f");
    ASSERT_NE(f, nullptr);
    // An input that no minimum in the table can refuse: 0 and 4 are raised to 8, while 16 and 24
    // stay as they are.
    const std::size_t fullIn = c.minIn < 8 ? 8 : c.minIn;
    // For a handle code even the short input carries the token of the open file. With 24 as the
    // minimum, the 23-byte request still names a real node, so its refusal is due to the length
    // and not to the token.
    auto input = [&](std::size_t size) {
        Bytes in(size, 0);
        if (c.handle && size >= 4) StoreLe32(in.data(), f->Token());
        return in;
    };
    // The output has 64 bytes more than needed, which rules it out as the cause. The returned
    // length starts at 99 to prove that a refused call sets it to zero and does not just leave it
    // alone.
    if (c.minIn != 0) {
        Bytes out(c.minOut + 64);
        std::uint32_t returned = 99;
        EXPECT_EQ(Ctl(m, c.code, input(c.minIn - 1), &out, &returned), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(returned, 0u);
        // The length is right here but the pointer is null. This goes straight to the volume
        // because Ctl only passes a null input together with length zero.
        EXPECT_EQ(m.Volume()->IoControl(c.code, nullptr, c.minIn, out.data(), static_cast<std::uint32_t>(out.size()),
                                        &returned),
                  VEXL_ERR_INVALID_PARAMETER);
    }
    // A short output and a missing one have different answers: one byte too few is "too small", a
    // null pointer is an invalid parameter. The smallest nonzero minimum is 4, so the short buffer
    // has at least 3 bytes and Ctl does not turn it into a null one.
    if (c.minOut != 0) {
        Bytes out(c.minOut - 1);
        std::uint32_t returned = 99;
        EXPECT_EQ(Ctl(m, c.code, input(fullIn), &out, &returned), VEXL_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(Ctl(m, c.code, input(fullIn), nullptr, &returned), VEXL_ERR_INVALID_PARAMETER);
    }
    // The sizes are all sufficient now, so only the token can be at fault.
    if (c.handle) {
        Bytes out(c.minOut + 64);
        Bytes in(fullIn, 0);
        std::uint32_t returned = 0;
        EXPECT_EQ(Ctl(m, c.code, in, &out, &returned), VEXL_ERR_INVALID_PARAMETER);  // token 0
        StoreLe32(in.data(), 0x7FFFFFF0u);
        EXPECT_EQ(Ctl(m, c.code, in, &out, &returned), VEXL_ERR_INVALID_PARAMETER);  // names nothing
    }
    EXPECT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
}

// The test name is made from the code's number and must be unique, so a code can have one row
// only. The shrink limit has an input minimum of 0 because its request is optional; a request that
// is present but too short is tried among the answers below.
INSTANTIATE_TEST_SUITE_P(
    Codes, HfsCtlLimits,
    ::testing::Values(Limits{Vexl::CtlGetFsType, false, 0, 4}, Limits{Vexl::CtlGetVolumeBitmap, false, 4, 8},
                      Limits{Vexl::CtlGetVersion, false, 0, 4}, Limits{Vexl::CtlGetTotalSectors, false, 0, 8},
                      Limits{Vexl::CtlClusterToSector, false, 4, 8}, Limits{Vexl::CtlSectorToCluster, false, 8, 4},
                      Limits{Vexl::CtlGetBadClusterRuns, false, 0, 16}, Limits{Vexl::CtlGetFsAttributes, false, 0, 168},
                      Limits{Vexl::CtlExtend, false, 16, 0}, Limits{Vexl::CtlGetShrinkLimit, false, 0, 8},
                      Limits{Vexl::CtlGetRetrievalPointers, true, 24, 16}),
    [](const ::testing::TestParamInfo<Limits>& i) { return "code" + std::to_string(i.param.code); });

// With 64 bytes in and 4096 out no size limit of the table above can be what refuses a code. The
// returned length starts at 7 and must come back as zero.
TEST(HfsCtl, UnknownCodesAreNotImplemented) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    Bytes out(4096);
    // The list names its element type because it mixes plain integers with enumerators, from which
    // no common type could be deduced.
    for (std::uint32_t code : std::initializer_list<std::uint32_t>{0, 2, 9, Vexl::CtlGetDirtyFlag, Vexl::CtlSetDirty,
                                                                   Vexl::CtlGetMemoryUsage, Vexl::CtlGetOptionBit, 52,
                                                                   Vexl::CtlSetRuns, 1000, 0xFFFFFFFF}) {
        std::uint32_t returned = 7;
        EXPECT_EQ(Ctl(m, code, Bytes(64), &out, &returned), VEXL_ERR_NOT_IMPLEMENTED) << code;
        EXPECT_EQ(returned, 0u);
    }
    // A null returned-length pointer is allowed.
    EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlGetFsType, nullptr, 0, out.data(), 4, nullptr), VEXL_SUCCESS);
}

// ---------------------------------------------------------------- answers

// A volume of 16 MB (4096 total blocks of 4096 bytes): plain, HFSX, wrapped or read only; /a made of
// three blocks that do not touch, /b beside it.
struct Setup {
    // The rows fill these by position, so a new field belongs at the end, with a default that
    // leaves the existing rows as they are.
    bool hfsx = false;
    bool wrapped = false;
    bool readOnly = false;
};

// One row of the table. The input is a function because a token exists only once the volume is
// mounted and /a is open. The output size is exactly what the handler is offered, and the check
// may be null when status and length say enough.
struct Answer {
    const char* name;
    Setup setup;
    Vexl::FsControlCode code;
    std::function<Bytes(FsFile* a)> input;
    std::uint32_t outputSize;
    VexlStatus status;
    std::uint32_t returned;
    std::function<void(const Bytes& out, Mounted& m)> check;
};

class HfsCtlAnswers : public ::testing::TestWithParam<Answer> {};

// The files are written on a plain writable mount first, since a read-only device could not take
// them. Wrapping and write protection are then applied to the finished image, which is mounted
// afresh for the request.
TEST_P(HfsCtlAnswers, StatusLengthAndBytes) {
    const Answer& c = GetParam();
    Mounted w;
    ASSERT_EQ(w.MountBytes(Blank({c.setup.hfsx, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    Interleave(w, 3);
    ASSERT_EQ(w.Unmount(), VEXL_SUCCESS);
    Bytes image = Image(w);
    if (c.setup.wrapped) image = hfsfixture::Wrapped(image);
    // Sized after the wrapping step, because the wrapper moves the volume further into the device
    // and the image need not keep its old length.
    vexlkit::MemoryDevice device(image.size());
    device.Bytes() = image;
    device.SetReadOnly(c.setup.readOnly);
    // Declared after the device, so it is destroyed before it.
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    FsFile* a = OpenRootFile(m, "a");
    ASSERT_NE(a, nullptr);
    // The fill value lets a check tell bytes the handler wrote from bytes it left alone.
    Bytes out(c.outputSize, 0xEE);
    std::uint32_t returned = 0;
    EXPECT_EQ(Ctl(m, c.code, c.input(a), &out, &returned), c.status);
    EXPECT_EQ(returned, c.returned);
    // An ASSERT that fails inside a check leaves only the check, so the file below is still
    // closed.
    if (c.check) c.check(out, m);
    EXPECT_EQ(m.Root()->CloseFile(a), VEXL_SUCCESS);
}

Bytes None(FsFile*) { return {}; }

// The bitmap answer from block 0: its clear bits are the free count.
void BitmapAgreesWithTheFreeCount(const Bytes& out, Mounted& m) {
    // The answer starts with the first block covered and the number of bits, four bytes each; the
    // bits follow from byte 8.
    EXPECT_EQ(LoadLe32(out.data()), 0u);
    EXPECT_EQ(LoadLe32(out.data() + 4), 4096u);
    std::uint32_t clear = 0;
    // Bits count from the lowest of each byte: block 13 is bit 5 of byte 8 + 1. The 4096 blocks
    // take 512 bytes, which is why the row offers 8 + 512.
    for (std::uint32_t bit = 0; bit < 4096; ++bit) clear += (out[8 + bit / 8] >> (bit % 8) & 1) == 0 ? 1 : 0;
    EXPECT_EQ(clear, FreeBlocks(m));
    EXPECT_EQ(out[8] & 1, 1);  // block 0 (boot blocks and header) is in use
}

// Three runs of one block each, none touching the next.
void ThreeSeparateRuns(const Bytes& out, Mounted&) {
    // After the count and the first file block come pairs of eight bytes: the file block just
    // after the run, then the run's first block on the volume. Three runs make 8 + 3 * 8 = 32
    // bytes.
    ASSERT_EQ(LoadLe32(out.data()), 3u);
    EXPECT_EQ(LoadLe32(out.data() + 4), 0u);
    // The end values add up over the file, so runs of one block each give 1, 2 and 3.
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(LoadLe32(out.data() + 8 + 8 * i), i + 1);
    // A run of one block that starts at n would be touched by the next if that started at n + 1.
    EXPECT_NE(LoadLe32(out.data() + 12) + 1, LoadLe32(out.data() + 20));
    EXPECT_NE(LoadLe32(out.data() + 20) + 1, LoadLe32(out.data() + 28));
}

std::vector<Answer> Answers() {
    // Positional values in the order hfsx, wrapped, readOnly.
    const Setup plain{}, hfsx{true}, wrapped{false, true}, readOnly{false, false, true}, hfsxRo{true, false, true};
    // These helpers return functions that capture their values by copy, because the table outlives
    // the call that builds it.
    auto dword = [](std::uint32_t v) { return [v](FsFile*) { return Dword(v); }; };
    auto qword = [](std::uint64_t v) { return [v](FsFile*) { return Qword(v); }; };
    auto is32 = [](std::uint32_t v) { return [v](const Bytes& o, Mounted&) { EXPECT_EQ(LoadLe32(o.data()), v); }; };
    auto is64 = [](std::uint64_t v) { return [v](const Bytes& o, Mounted&) { EXPECT_EQ(LoadLe64(o.data()), v); }; };
    auto attributes = [](const char* name, std::uint32_t flags) {
        return [name, flags](const Bytes& o, Mounted&) {
            EXPECT_EQ(std::string(o.begin(), o.begin() + 4), name);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.data() + 16)), "Blank");
            // Neither number fits a signed 32-bit integer: 4096 shifted by 35 is 2 to the 47th,
            // hence the 64-bit literal and loads.
            EXPECT_EQ(LoadLe64(o.data() + 144), 3000000000u);
            EXPECT_EQ(LoadLe64(o.data() + 152), 4096ull << 35);
            EXPECT_EQ(LoadLe32(o.data() + 160), 255u);
            // Across the rows HFSX adds bit 0 to the flags and a read-only device adds 0x80000, so
            // 0x6 becomes 0x7, 0x80006 or 0x80007.
            EXPECT_EQ(LoadLe32(o.data() + 164), flags);
        };
    };
    auto retrieval = [](std::uint32_t first, std::uint16_t name = 0, std::uint32_t type = 0) {
        return [=](FsFile* a) { return Retrieval(a, first, name, type); };
    };
    // A block is 8 sectors of 512 bytes: block 3 starts at sector 24, and sector 17 lies in block
    // 2, rounded down. The wrapped volume starts at sector 16 of the device, so its block 0 maps
    // there and sector 15 is outside. Blocks end at 4095 and sectors at 32767; the next number of
    // each is refused.
    return {
        {"fs_type", plain, Vexl::CtlGetFsType, None, 4, VEXL_SUCCESS, 4, is32(VEXL_FS_HFS)},
        {"version_hfsplus", plain, Vexl::CtlGetVersion, None, 4, VEXL_SUCCESS, 4,
         [](const Bytes& o, Mounted&) {
             EXPECT_EQ(o[0], 4);
             EXPECT_EQ(o[1], 0);
             // The returned length counts four bytes, yet the third must still hold the fill.
             EXPECT_EQ(o[2], 0xEE);
         }},
        {"version_hfsx", hfsx, Vexl::CtlGetVersion, None, 4, VEXL_SUCCESS, 4,
         [](const Bytes& o, Mounted&) { EXPECT_EQ(o[0], 5); }},
        {"total_sectors", plain, Vexl::CtlGetTotalSectors, None, 8, VEXL_SUCCESS, 8, is64(32768)},
        {"block_to_sector", plain, Vexl::CtlClusterToSector, dword(3), 8, VEXL_SUCCESS, 8, is64(24)},
        {"block_to_sector_wrapped", wrapped, Vexl::CtlClusterToSector, dword(0), 8, VEXL_SUCCESS, 8, is64(16)},
        {"block_to_sector_last", plain, Vexl::CtlClusterToSector, dword(4095), 8, VEXL_SUCCESS, 8, is64(4095 * 8)},
        {"block_to_sector_past_end", plain, Vexl::CtlClusterToSector, dword(4096), 8, VEXL_ERR_INVALID_PARAMETER, 0,
         nullptr},
        {"sector_to_block", plain, Vexl::CtlSectorToCluster, qword(17), 4, VEXL_SUCCESS, 4, is32(2)},
        {"sector_to_block_wrapped", wrapped, Vexl::CtlSectorToCluster, qword(16), 4, VEXL_SUCCESS, 4, is32(0)},
        {"sector_to_block_before_wrapped", wrapped, Vexl::CtlSectorToCluster, qword(15), 4, VEXL_ERR_INVALID_PARAMETER,
         0, nullptr},
        {"sector_to_block_past_end", plain, Vexl::CtlSectorToCluster, qword(32768), 4, VEXL_ERR_INVALID_PARAMETER, 0,
         nullptr},
        {"bitmap_whole", plain, Vexl::CtlGetVolumeBitmap, dword(0), 8 + 512, VEXL_SUCCESS, 8 + 512,
         BitmapAgreesWithTheFreeCount},
        {"bitmap_from_13", plain, Vexl::CtlGetVolumeBitmap, dword(13), 8 + 1024, VEXL_SUCCESS, 8 + 511,
         [](const Bytes& o, Mounted&) {
             // The start is rounded down to a multiple of 8, so 13 becomes 8. That leaves 4096 - 8
             // = 4088 bits, or 511 bytes, and the returned length follows the bitmap's end rather
             // than the larger buffer.
             EXPECT_EQ(LoadLe32(o.data()), 8u);
             EXPECT_EQ(LoadLe32(o.data() + 4), 4088u);
         }},
        {"bitmap_cut", plain, Vexl::CtlGetVolumeBitmap, dword(0), 8 + 2, VEXL_ERR_MORE_DATA, 10,
         [](const Bytes& o, Mounted&) { EXPECT_EQ(LoadLe32(o.data() + 4), 16u); }},
        {"bitmap_of_8_bytes", plain, Vexl::CtlGetVolumeBitmap, dword(0), 8, VEXL_ERR_BUFFER_TOO_SMALL, 0, nullptr},
        {"bitmap_at_the_end", plain, Vexl::CtlGetVolumeBitmap, dword(4096), 16, VEXL_SUCCESS, 8,
         [](const Bytes& o, Mounted&) {
             // A start equal to the block count is accepted and gives a bare 8-byte header with no
             // bits; one block further is an error.
             EXPECT_EQ(LoadLe32(o.data()), 4096u);
             EXPECT_EQ(LoadLe32(o.data() + 4), 0u);
         }},
        {"bitmap_past_the_end", plain, Vexl::CtlGetVolumeBitmap, dword(4097), 16, VEXL_ERR_INVALID_PARAMETER, 0,
         nullptr},
        {"bad_blocks_none", plain, Vexl::CtlGetBadClusterRuns, None, 16, VEXL_SUCCESS, 16, is32(0)},
        {"attributes_hfsplus", plain, Vexl::CtlGetFsAttributes, None, 168, VEXL_SUCCESS, 168, attributes("HFS+", 0x6)},
        {"attributes_hfsx", hfsx, Vexl::CtlGetFsAttributes, None, 168, VEXL_SUCCESS, 168, attributes("HFSX", 0x7)},
        {"attributes_read_only", readOnly, Vexl::CtlGetFsAttributes, None, 168, VEXL_SUCCESS, 168,
         attributes("HFS+", 0x80006)},
        {"attributes_hfsx_read_only", hfsxRo, Vexl::CtlGetFsAttributes, None, 168, VEXL_SUCCESS, 168,
         attributes("HFSX", 0x80007)},
        {"runs_all", plain, Vexl::CtlGetRetrievalPointers, retrieval(0), 32, VEXL_SUCCESS, 32, ThreeSeparateRuns},
        {"runs_cut", plain, Vexl::CtlGetRetrievalPointers, retrieval(0), 24, VEXL_ERR_MORE_DATA, 24,
         [](const Bytes& o, Mounted&) { EXPECT_EQ(LoadLe32(o.data()), 2u); }},
        {"runs_from_block_2", plain, Vexl::CtlGetRetrievalPointers, retrieval(2), 16, VEXL_SUCCESS, 16,
         [](const Bytes& o, Mounted&) {
             // File blocks 0 and 1 are skipped, leaving the run that covers block 2 and ends at 3.
             // The answer is never shorter than 16 bytes here: starting at block 3 finds no run
             // and still returns 16 with a count of zero.
             EXPECT_EQ(LoadLe32(o.data()), 1u);
             EXPECT_EQ(LoadLe32(o.data() + 4), 2u);
             EXPECT_EQ(LoadLe32(o.data() + 8), 3u);
         }},
        {"runs_past_the_fork", plain, Vexl::CtlGetRetrievalPointers, retrieval(3), 16, VEXL_SUCCESS, 16, is32(0)},
        {"runs_of_a_named_stream", plain, Vexl::CtlGetRetrievalPointers, retrieval(0, 8), 32,
         VEXL_ERR_INVALID_PARAMETER, 0, nullptr},
        {"runs_of_an_attribute_type", plain, Vexl::CtlGetRetrievalPointers, retrieval(0, 0, 0x80), 32,
         VEXL_ERR_INVALID_PARAMETER, 0, nullptr},
        {"runs_read_only", readOnly, Vexl::CtlGetRetrievalPointers, retrieval(0), 32, VEXL_SUCCESS, 32,
         ThreeSeparateRuns},
        // The 16 MB volume is below the 32 MiB floor of a shrink: its limit is the whole volume.
        {"shrink_limit_fast", plain, Vexl::CtlGetShrinkLimit, None, 8, VEXL_SUCCESS, 8, is64(16u << 20)},
        {"shrink_limit_moving", plain, Vexl::CtlGetShrinkLimit, dword(0), 8, VEXL_SUCCESS, 8, is64(16u << 20)},
        {"shrink_limit_short_request", plain, Vexl::CtlGetShrinkLimit, [](FsFile*) { return Bytes(2, 0); }, 8,
         VEXL_ERR_INVALID_PARAMETER, 0, nullptr},
        {"shrink_limit_read_only", readOnly, Vexl::CtlGetShrinkLimit, None, 8, VEXL_SUCCESS, 8, is64(16u << 20)},
        {"shrink_without_request", plain, Vexl::CtlShrink, None, 0, VEXL_SUCCESS, 0, nullptr},
        {"shrink_below_32_mib", plain, Vexl::CtlShrink,
         [](FsFile*) {
             // The wanted size is the 64-bit value at byte 8. This one is 32 MiB less one byte,
             // the largest size under the floor.
             Bytes b(16, 0);
             StoreLe64(b.data() + 8, 0x1FFFFFF);
             return b;
         },
         0, VEXL_ERR_INVALID_PARAMETER, 0, nullptr},
        {"shrink_short_request", plain, Vexl::CtlShrink, [](FsFile*) { return Bytes(12, 0); }, 0,
         VEXL_ERR_INVALID_PARAMETER, 0, nullptr},
        {"shrink_unknown_progress_token", plain, Vexl::CtlShrink,
         [](FsFile*) {
             // The size is above the 32 MiB floor, so the floor is not what refuses this request;
             // the first four bytes name a progress token that does not exist.
             Bytes b(16, 0);
             StoreLe32(b.data(), 0x7FFFFFF0u);
             StoreLe64(b.data() + 8, 64u << 20);
             return b;
         },
         0, VEXL_ERR_INVALID_PARAMETER, 0, nullptr},
        {"shrink_read_only", readOnly, Vexl::CtlShrink, None, 0, VEXL_ERR_READ_ONLY, 0, nullptr},
    };
}

// Row names become test names, so they must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, HfsCtlAnswers, ::testing::ValuesIn(Answers()),
                         [](const ::testing::TestParamInfo<Answer>& i) { return std::string(i.param.name); });

// Code 51 on a folder: the root has no fork to give.
TEST(HfsCtl, RetrievalPointersOfAFolderAreEmpty) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    Bytes out(64);
    std::uint32_t returned = 0;
    // The root's token is valid, so this is a success with a count of zero, in contrast to a token
    // that names nothing.
    EXPECT_EQ(Ctl(m, Vexl::CtlGetRetrievalPointers, Retrieval(m.Root(), 0), &out, &returned), VEXL_SUCCESS);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(LoadLe32(out.data()), 0u);
}

// The bad-block file's extents (CNID 5 in the extents-overflow file): a file's overflow record made
// the bad-block file's, its two blocks given back as two runs, and cut when only one fits.
TEST(HfsCtl, BadBlockRunsComeFromTheExtentsOverflowFile) {
    Mounted w;
    ASSERT_EQ(w.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    Interleave(w, 10);  // eight extents in the record, two in an overflow record
    std::uint32_t cnid = 0;
    // Room for exactly ten runs: a header of 8 bytes and ten pairs of 8 make 88.
    Bytes runs(16 + 8 * 9);
    {
        // The file is closed before the unmount; its CNID and its list of runs are kept to find
        // the overflow record and to know which blocks to expect.
        FsFile* a = OpenRootFile(w, "a");
        ASSERT_NE(a, nullptr);
        cnid = a->GetId();
        std::uint32_t returned = 0;
        ASSERT_EQ(Ctl(w, Vexl::CtlGetRetrievalPointers, Retrieval(a, 0), &runs, &returned), VEXL_SUCCESS);
        ASSERT_EQ(LoadLe32(runs.data()), 10u);
        EXPECT_EQ(w.Root()->CloseFile(a), VEXL_SUCCESS);
    }
    ASSERT_EQ(w.Unmount(), VEXL_SUCCESS);
    Bytes image = Image(w);
    // The overflow record's key {10, data fork, cnid, block 8} becomes {10, data fork, 5, block 0}.
    Bytes key = {0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
    // Keys on disk are big-endian, with the CNID at byte 4 and the first file block at byte 8.
    // That block is 8 because the eight one-block extents of the catalog record cover file blocks
    // 0 to 7.
    Vexl::StoreBe32(key.data() + 4, cnid);
    auto at = std::search(image.begin(), image.end(), key.begin(), key.end());
    ASSERT_NE(at, image.end());
    // The bad-block file has no catalog record to hold its first extents, so its overflow records
    // start at block 0. The change takes the last two extents away from /a, which is not opened
    // again.
    Vexl::StoreBe32(&*at + 4, Vexl::hfs::kCnidBadBlocks);
    Vexl::StoreBe32(&*at + 8, 0);
    Mounted m;
    ASSERT_EQ(m.MountBytes(image, VEXL_FS_HFS), VEXL_SUCCESS);
    Bytes out(24);
    std::uint32_t returned = 0;
    EXPECT_EQ(Ctl(m, Vexl::CtlGetBadClusterRuns, {}, &out, &returned), VEXL_SUCCESS);
    EXPECT_EQ(returned, 24u);
    ASSERT_EQ(LoadLe32(out.data()), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        // Pairs 8 and 9 of the saved list are the ones from the overflow record; their volume
        // blocks lie at bytes 76 and 84.
        const std::uint32_t block = LoadLe32(runs.data() + 12 + 8 * (8 + i));
        // Only the first run's start is repeated in the header, at byte 4.
        if (i == 0) {
            EXPECT_EQ(LoadLe32(out.data() + 4), block);
        }
        // The pairs have the layout of code 51, but the end is a volume block here, one past the
        // bad block, and not a position in a file.
        EXPECT_EQ(LoadLe32(out.data() + 8 + 8 * i), block + 1);
        EXPECT_EQ(LoadLe32(out.data() + 12 + 8 * i), block);
    }
    // A header and one pair fit. The count then tells the runs written, 1, and not the 2 that
    // exist; the status says that more remain.
    Bytes small(16);
    EXPECT_EQ(Ctl(m, Vexl::CtlGetBadClusterRuns, {}, &small, &returned), VEXL_ERR_MORE_DATA);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(LoadLe32(small.data()), 1u);
}

}  // namespace
