// Control-code tables: the row lookup and the checks a request passes before its handler runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vexl/driver/ControlTable.h"
#include "vexl/driver/Types.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"
#include "vexlkit/MemFs.h"

using namespace Vexl;

namespace {

// Two mounted MemFs volumes: a handle names the root of one of them.
struct Volumes {
    vexlkit::CheckedMemory memory;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlkit::MemFsImage image;
    // Both mounts run as default member initializers, in declaration order. The memory, strings,
    // clock and image they take the addresses of must therefore stay declared above them, or Mount
    // would hand out objects not yet built.
    FsVolume* mine = Mount();
    FsVolume* other = Mount();

    FsVolume* Mount() {
        FsVolume* v = vexlkit::CreateMemFsVolume(0x2, &memory, &strings, &clock);
        EXPECT_NE(v, nullptr);
        EXPECT_EQ(v->Init(&image, 0), VEXL_SUCCESS);
        EXPECT_EQ(v->OpenRoot(), VEXL_SUCCESS);
        return v;
    }
    // The body runs before the members are destroyed, so both volumes are closed and deleted while
    // the memory and image they were mounted with still exist.
    ~Volumes() {
        for (FsVolume* v : {mine, other}) {
            v->CloseRoot();
            delete v;
        }
    }
};

// Selects the token written at the start of the input buffer. None and Zero both leave it 0; they
// differ in whether the row asks for a handle check.
enum class Handle { None, Mine, Other, Zero, Stale };

struct Case {
    const char* what;
    ControlLimits limits;
    // Status wanted back when an output buffer is present but shorter than its minimum. In the
    // rows below kTooSmall goes untraced, while kInvalid is a traced refusal.
    VexlStatus shortOutput;  // the driver's rule
    std::uint32_t inSize;    // 0xFFFFFFFF: no input buffer
    std::uint32_t outSize;   // 0xFFFFFFFF: no output buffer
    Handle handle;
    bool canWrite;
    VexlStatus want;
    bool traced;
};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr VexlStatus kTooSmall = VEXL_ERR_BUFFER_TOO_SMALL;
constexpr VexlStatus kInvalid = VEXL_ERR_INVALID_PARAMETER;

class CheckControlTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckControlTest, AnswersAndTraces) {
    const Case& c = GetParam();
    Volumes vols;
    std::vector<std::uint8_t> in(c.inSize == kNone ? 0 : c.inSize, 0);
    std::vector<std::uint8_t> out(c.outSize == kNone ? 0 : c.outSize, 0xCC);
    // A token takes four bytes, so a 3-byte input keeps its zeros and nothing is written past its
    // end.
    if (in.size() >= 4) {
        std::uint32_t token = 0;
        if (c.handle == Handle::Mine) token = vols.mine->Root()->Token();
        if (c.handle == Handle::Other) token = vols.other->Root()->Token();
        if (c.handle == Handle::Stale) token = 0x7777777;
        StoreLe32(in.data(), token);
    }
    const ControlRules rules = {"test\\ctl", c.shortOutput};
    std::uint32_t returned = 0;
    ControlRequest q;
    vexlkit::TraceRecorder trace;
    // A missing buffer is passed as null with a size of 7 or 9, to show that the size alone does
    // not count. In the row "input missing" the minimum is 4, so a check that believed the 7 would
    // let the request through.
    const VexlStatus s = CheckControl(c.limits, rules, vols.mine, c.canWrite, c.inSize == kNone ? nullptr : in.data(),
                                      c.inSize == kNone ? 7 : c.inSize, c.outSize == kNone ? nullptr : out.data(),
                                      c.outSize == kNone ? 9 : c.outSize, &returned, &q);
    EXPECT_EQ(s, c.want);
    // The recorder is set up before the call, so it can see the refusal. The second half of the
    // expected value keeps a successful row from asking for a traced error.
    EXPECT_EQ(trace.Saw(c.want), c.traced && c.want != VEXL_SUCCESS);
    if (c.traced) {
        // Must stop the test here, because back() on an empty list is undefined.
        ASSERT_FALSE(trace.Entries().empty());
        EXPECT_EQ(trace.Entries().back().module, "test\\ctl");
    }
    // The request's fields are looked at after success alone; a refused request promises nothing
    // about them here.
    if (s != VEXL_SUCCESS) return;
    // A missing buffer counts no bytes, whatever size came with it.
    EXPECT_EQ(q.inputSize, c.inSize == kNone ? 0u : c.inSize);
    EXPECT_EQ(q.outputSize, c.outSize == kNone ? 0u : c.outSize);
    EXPECT_EQ(q.returned, &returned);
    // Rows without the handle flag must leave the node null, even where the buffer is long enough
    // to hold a token.
    EXPECT_EQ(q.node, c.handle == Handle::Mine ? vols.mine->Root() : nullptr);
}

// Rows with two faults pin the order of the checks: 3 of 4 input bytes with 7 of 8 output bytes
// answers for the input, and a stale handle on a read-only volume answers for the handle. A row
// that wants a handle but sets no minimum input is refused even with 4 bytes present.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckControlTest,
    ::testing::Values(
        Case{"no sizes asked, no buffers", {0, 0, 0}, kTooSmall, kNone, kNone, Handle::None, true, VEXL_SUCCESS, false},
        Case{"input at its minimum", {4, 0, 0}, kTooSmall, 4, kNone, Handle::None, true, VEXL_SUCCESS, false},
        Case{"input short", {4, 0, 0}, kTooSmall, 3, kNone, Handle::None, true, kInvalid, true},
        Case{"input missing", {4, 0, 0}, kTooSmall, kNone, kNone, Handle::None, true, kInvalid, true},
        Case{"output missing", {0, 8, 0}, kTooSmall, kNone, kNone, Handle::None, true, kInvalid, true},
        Case{"output short asks for more", {0, 8, 0}, kTooSmall, kNone, 7, Handle::None, true, kTooSmall, false},
        Case{"output short refused", {0, 8, 0}, kInvalid, kNone, 7, Handle::None, true, kInvalid, true},
        Case{"output at its minimum", {0, 8, 0}, kInvalid, kNone, 8, Handle::None, true, VEXL_SUCCESS, false},
        Case{"short input before short output", {4, 8, 0}, kTooSmall, 3, 7, Handle::None, true, kInvalid, true},
        Case{"handle of this volume", {8, 0, kControlHandle}, kInvalid, 8, kNone, Handle::Mine, true, VEXL_SUCCESS,
             false},
        Case{"handle without a minimum input", {0, 0, kControlHandle}, kInvalid, 4, kNone, Handle::Mine, true,
             kInvalid, true},
        Case{"handle of another volume", {8, 0, kControlHandle}, kInvalid, 8, kNone, Handle::Other, true, kInvalid,
             true},
        Case{"null handle", {8, 0, kControlHandle}, kInvalid, 8, kNone, Handle::Zero, true, kInvalid, true},
        Case{"stale handle", {8, 0, kControlHandle}, kInvalid, 8, kNone, Handle::Stale, true, kInvalid, true},
        Case{"writer on a read-only volume", {0, 0, kControlWrites}, kInvalid, kNone, kNone, Handle::None, false,
             VEXL_ERR_READ_ONLY, true},
        Case{"writer on a writable volume", {0, 0, kControlWrites}, kInvalid, kNone, kNone, Handle::None, true,
             VEXL_SUCCESS, false},
        Case{"bad handle before read-only", {8, 0, kControlHandle | kControlWrites}, kInvalid, 8, kNone,
             Handle::Stale, false, kInvalid, true},
        Case{"reader on a read-only volume", {8, 4, kControlHandle}, kInvalid, 8, 4, Handle::Mine, false,
             VEXL_SUCCESS, false}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Test names may hold no blanks or hyphens, so just the letters are kept: "input short"
        // becomes "inputshort". Two rows must not differ merely in the characters dropped here,
        // since names in a suite have to be unique.
        std::string name;
        for (const char* p = info.param.what; *p != 0; ++p)
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) name += *p;
        return name;
    });

TEST(ControlTable, FindsTheRowOfACode) {
    using Handler = int;
    // The handler type is a template parameter, so plain numbers can stand in for functions and
    // tell the rows apart.
    constexpr ControlRow<Handler> table[] = {{CtlGetFsType, {0, 4, 0}, 10},
                                             {CtlGetRetrievalPointers, {24, 16, kControlHandle}, 20}};
    ASSERT_NE(FindControlRow(table, CtlGetRetrievalPointers), nullptr);
    EXPECT_EQ(FindControlRow(table, CtlGetRetrievalPointers)->handler, 20);
    EXPECT_EQ(FindControlRow(table, CtlGetFsType)->limits.minOut, 4u);
    // A code without a row gives null, and so does 0, so callers have to test the pointer before
    // using the row.
    EXPECT_EQ(FindControlRow(table, 2), nullptr);
    EXPECT_EQ(FindControlRow(table, 0), nullptr);
}

}  // namespace
