// The shared test kit: the memory device, checked memory, fixed clock, progress and trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>

#include "vexlkit/KernelJudge.h"
#include "vexlkit/Kit.h"
#include "vexlkit/Sha256.h"

namespace {

TEST(MinimalStrings, RefusesConversionsAndNameMatching) {
    // Exact 8-bit comparison works here, while folding comparison and conversion answer "not
    // implemented". The tests of names use this class as the host that can't convert.
    vexlkit::MinimalStrings m;
    EXPECT_EQ(m.NameCompare(VEXL_NAME_8BIT, "a", "a", 1), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(m.NameCompareN(VEXL_NAME_8BIT, "a", "A", 1, 1), VEXL_ERR_NOT_IMPLEMENTED);
    char16_t out[4];
    std::uint32_t n = 0;
    EXPECT_EQ(m.Convert(VEXL_NAME_8BIT, "a", 1, out, 4, &n), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(m.Compare(VEXL_NAME_8BIT, "a", "a"), 0);
}

TEST(MemoryDevice, FaultsAndCounters) {
    vexlkit::MemoryDevice dev(16 * 512);
    std::uint8_t buf[1024] = {1, 2, 3};
    std::uint64_t b = 2;
    ASSERT_EQ(dev.Write(&b, buf, 2), VEXL_SUCCESS);
    // Block 2 of 512 bytes starts at byte 1024, where the first byte of `buf`, a 1, must land.
    EXPECT_EQ(dev.Bytes()[1024], 1);
    EXPECT_EQ(dev.Writes(), 1u);
    EXPECT_EQ(dev.BytesWritten(), 1024u);
    b = 15;
    // Block 15 exists but block 16 doesn't. The request is refused as a whole, and it counts as a
    // refused write further down.
    EXPECT_EQ(dev.Write(&b, buf, 2), VEXL_ERR_INVALID_PARAMETER);  // past the end
    // Marks sectors 5 and 6. The read of blocks 4 and 5 touches the first of them and fails, while
    // blocks 7 and 8 lie just behind the pair and verify with 0.
    dev.AddBadSectors(5, 2);
    b = 4;
    EXPECT_EQ(dev.Read(&b, buf, 2), VEXL_ERR_READ_FAILED);
    EXPECT_NE(dev.Verify(&b, 2), 0u);
    b = 7;
    EXPECT_EQ(dev.Verify(&b, 2), 0u);
    // The marks stay tied to 512-byte sectors when the block size changes: block 0 now covers
    // sectors 0 to 7 and so includes the bad ones.
    dev.SetBlockSize(4096);  // blocks of the current size
    EXPECT_EQ(dev.GetSizeInBlocks(), 2u);
    b = 0;
    EXPECT_NE(dev.Verify(&b, 1), 0u);
    dev.SetBlockSize(512);
    // One more write is let through, and the one after it gets the given status.
    dev.FailWritesAfter(1, VEXL_ERR_NO_SPACE);
    b = 0;
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_SUCCESS);
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_ERR_NO_SPACE);
    // The two are the write past the end and the one stopped by the armed failure.
    EXPECT_EQ(dev.RefusedWrites(), 2u);
    dev.DisarmFailures();
    dev.SetReadOnly(true);
    EXPECT_TRUE(dev.IsReadOnly());
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_ERR_READ_ONLY);
    vexlkit::MemoryDevice empty(0);
    EXPECT_EQ(empty.GetSizeInBlocks(), 0u);
    EXPECT_EQ(empty.Read(&b, buf, 1), VEXL_ERR_INVALID_PARAMETER);
    // On a device without blocks a read of one block is out of range, but a read of zero blocks
    // succeeds.
    EXPECT_EQ(empty.Read(&b, buf, 0), VEXL_SUCCESS);
}

// The device after any prefix of the writes, the last one torn at a sector boundary on request.
TEST(RecordingDevice, RebuildsPrefixesAndTornWrites) {
    vexlkit::MemoryDevice disk(8 * 512);
    // Set before recording begins, so the 7 belongs to the base image and must show after zero
    // writes.
    disk.Bytes()[0] = 7;
    vexlkit::RecordingDevice rec(disk);
    ASSERT_TRUE(rec.Ok());
    // Two sectors of 0xAA go to blocks 1 and 2, then four of 0xBB to blocks 2 to 5. They overlap
    // in block 2, so the images after one and after two writes differ there.
    std::vector<std::uint8_t> a(1024, 0xAA), b(2048, 0xBB);
    std::uint64_t at = 1;
    ASSERT_EQ(rec.Write(&at, a.data(), 2), VEXL_SUCCESS);
    ASSERT_EQ(rec.Flush(), VEXL_SUCCESS);
    at = 2;
    ASSERT_EQ(rec.Write(&at, b.data(), 4), VEXL_SUCCESS);
    disk.SetReadOnly(true);
    EXPECT_EQ(rec.Write(&at, b.data(), 1), VEXL_ERR_READ_ONLY);  // refused writes are not recorded
    ASSERT_EQ(rec.WriteLog().size(), 2u);
    // The log keeps byte offsets, not blocks: block 2 is 1024. flushesBefore places each write
    // among the flushes, which tells what was already flushed when it was made.
    EXPECT_EQ(rec.WriteLog()[1].offset, 1024u);
    EXPECT_EQ(rec.WriteLog()[0].flushesBefore, 0u);
    EXPECT_EQ(rec.WriteLog()[1].flushesBefore, 1u);
    EXPECT_EQ(rec.ImageAfter(0), rec.Base());
    EXPECT_EQ(rec.ImageAfter(0)[0], 7);
    EXPECT_EQ(rec.ImageAfter(1)[512], 0xAA);
    EXPECT_EQ(rec.ImageAfter(1)[1024], 0xAA);
    EXPECT_EQ(rec.ImageAfter(2), disk.Bytes());
    // Torn after 1000 bytes: one whole sector reached the disk.
    const std::vector<std::uint8_t> torn = rec.ImageAfter(2, 1000);
    // 1000 / 512 is one whole sector, so bytes 1024 to 1535 of the second write arrive. From 1536
    // on the disk keeps the zeros it had, and the first write is there in full.
    EXPECT_EQ(torn[1024], 0xBB);
    EXPECT_EQ(torn[1535], 0xBB);
    EXPECT_EQ(torn[512], 0xAA);
    EXPECT_EQ(torn[1536], 0);
    EXPECT_EQ(torn[2048], 0);
    // Restart makes the present contents the new base and empties the log.
    rec.Restart();
    EXPECT_TRUE(rec.WriteLog().empty());
    EXPECT_EQ(rec.Base(), disk.Bytes());
}

TEST(CheckedMemory, FailsOnRequestAndCatchesBadFrees) {
    vexlkit::CheckedMemory mem;
    void* a = mem.Alloc(10);
    // Counting starts at this call: `b` is the first allocation and succeeds, the second fails,
    // and `c` succeeds again.
    mem.FailNth(2);
    void* b = mem.Alloc(10);
    EXPECT_EQ(mem.Alloc(10), nullptr);
    void* c = mem.Alloc(10);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(mem.LiveBlocks(), 3u);
    EXPECT_FALSE(mem.AllFreed());
    mem.Free(a);
    mem.Free(a);  // twice
    int local = 0;
    mem.Free(&local);  // never handed out
    EXPECT_EQ(mem.BadFrees(), 2u);
    mem.Free(b);
    mem.Free(c);
    EXPECT_EQ(mem.LiveBlocks(), 0u);
    // AllFreed needs both no live blocks and no bad frees, so a double free can't be hidden by
    // releasing the rest correctly.
    EXPECT_FALSE(mem.AllFreed());  // the bad frees count
    // Unlike FailNth this lasts: every allocation from the next one on fails. With the single
    // failure above that makes three.
    mem.FailFrom(1);
    EXPECT_EQ(mem.Alloc(1), nullptr);
    EXPECT_EQ(mem.Alloc(1), nullptr);
    EXPECT_EQ(mem.FailedAllocations(), 3u);
}

TEST(Services, ClockProgressAndTrace) {
    vexlkit::FixedClock clock(vexlkit::FixedClock::FromUnix(0), -60);
    clock.AddBiasChange(vexlkit::FixedClock::FromUnix(1000), -120);
    // Time is counted in 100 ns steps from 1601. The Unix epoch lies 11644473600 seconds later,
    // and times ten million that is this number.
    EXPECT_EQ(clock.Now(), 116444736000000000ull);
    EXPECT_EQ(clock.TimeZoneBias(), -60);
    EXPECT_EQ(clock.TimeZoneBiasAt(vexlkit::FixedClock::FromUnix(999)), -60);
    // A change holds from its own moment on: second 999 still has the old bias, second 1000 the
    // new one.
    EXPECT_EQ(clock.TimeZoneBiasAt(vexlkit::FixedClock::FromUnix(1000)), -120);

    vexlkit::RecordingProgress p;
    p.Begin(nullptr);
    p.Begin("Phase %d", 2);
    p.Message(0, "Formatting %s...", "Volume");
    std::uint64_t total = 200;
    std::uint64_t step = 50;
    p.SetTotal(&total);
    p.Advance(&step);
    // 50 of 200 is 25 percent. Both numbers are handed over by address.
    EXPECT_EQ(p.Percent(), 25u);
    EXPECT_EQ(p.Ask(4, "Sure?"), 0);
    p.SetAnswer(6);
    EXPECT_EQ(p.Ask(4, "Sure?"), 6);
    // One query is answered "not cancelled", and the next reports the cancel.
    p.CancelAfter(1);
    EXPECT_FALSE(p.IsCancelled(0));
    EXPECT_TRUE(p.IsCancelled(0));
    EXPECT_EQ(p.Events()[0], "Begin");
    EXPECT_EQ(p.Events()[1], "Begin:Phase 2");
    EXPECT_EQ(p.Messages(0), (std::vector<std::string>{"Formatting Volume..."}));

    {
        // The recorder catches traces only while it lives. The inner scope ends it so that the
        // last call runs with nothing installed.
        vexlkit::TraceRecorder trace;
        TraceError(VEXL_ERR_CORRUPT, "fatfs\\fat", 42);
        ASSERT_EQ(trace.Entries().size(), 1u);
        EXPECT_EQ(trace.Entries()[0].module, "fatfs\\fat");
        EXPECT_EQ(trace.Entries()[0].line, 42u);
        EXPECT_TRUE(trace.Saw(VEXL_ERR_CORRUPT));
    }
    TraceError(VEXL_ERR_CORRUPT, "after", 1);  // no hook: nothing happens
}

struct Sha256Case {
    std::string input;
    const char* hex;
};

class Sha256Known : public ::testing::TestWithParam<Sha256Case> {};

// The standard's vectors, plus lengths around the 56-byte padding edge and a digest fed piece by piece.
TEST_P(Sha256Known, MatchesTheVector) {
    EXPECT_EQ(vexlkit::Sha256Hex(GetParam().input), GetParam().hex);
    vexlkit::Sha256 pieces;
    // Feeding single bytes shows that the digest doesn't depend on how the input is cut. For the
    // empty input Update isn't called at all.
    for (char c : GetParam().input) pieces.Update(&c, 1);
    EXPECT_EQ(pieces.FinishHex(), GetParam().hex);
}

// Padding needs one marker byte and eight length bytes, so 55 bytes are the most that fit in a
// single 64-byte block. The 56-letter vector spills into a second block, and 64 bytes fill one
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Known,
    ::testing::Values(
        Sha256Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Sha256Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Sha256Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Sha256Case{std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        Sha256Case{std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        Sha256Case{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

// The kernel judge's listing lines: escapes undone, "-" read as absent, bad lines refused.
TEST(KernelListing, ParsesLinesAndRefusesBadOnes) {
    vexlkit::KernelListing l;
    // A line has twelve fields separated by tabs: path, type, size, octal mode, links, inode, uid,
    // gid, digest, link target, fork size and fork digest. Backslashes are doubled for C++, so the
    // parser sees the escapes themselves.
    ASSERT_TRUE(vexlkit::ParseKernelListing(
        "/a\\tb\\\\c\\x01\\n\tf\t5\t0644\t2\t12\t0\t0\t"
        "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\t-\t-\t-\n"
        "/d\td\t1024\t1755\t3\t2\t1000\t100\t-\t-\t-\t-\n"
        "/l\tl\t1\t0777\t1\t13\t0\t0\t-\t\\x2d\t-\t-\n"
        "/r\tf\t0\t0600\t1\t14\t0\t0\te3b0\t-\t7\tab12\n",
        &l));
    ASSERT_EQ(l.size(), 4u);
    // The length 8 counts the unescaped characters: slash, a, tab, b, backslash, c, byte 1 and
    // newline.
    const vexlkit::KernelEntry& f = l.at(std::string("/a\tb\\c\x01\n", 8));
    EXPECT_EQ(f.type, 'f');
    EXPECT_EQ(f.size, 5u);
    EXPECT_EQ(f.mode, 0644u);
    EXPECT_EQ(f.links, 2u);
    EXPECT_EQ(f.inode, 12u);
    EXPECT_EQ(f.sha256.size(), 64u);
    EXPECT_TRUE(f.target.empty());
    EXPECT_FALSE(f.hasRsrc);
    EXPECT_EQ(l.at("/d").mode, 01755u);
    EXPECT_EQ(l.at("/d").uid, 1000u);
    EXPECT_EQ(l.at("/d").gid, 100u);
    // A target that really is a dash is written as \x2d, so absence has to be decided before
    // escapes are undone.
    EXPECT_EQ(l.at("/l").target, "-");
    EXPECT_TRUE(l.at("/r").hasRsrc);
    EXPECT_EQ(l.at("/r").rsrcSize, 7u);
    EXPECT_EQ(l.at("/r").rsrcSha256, "ab12");

    // One fault a line: too few fields, a size that isn't a number, a type longer than one letter,
    // and a mode with the digit 8, which isn't octal.
    for (const char* bad : {"/x\tf\t5\n", "/x\tf\tfive\t0644\t1\t1\t0\t0\t-\t-\t-\t-\n",
                            "/x\tfile\t5\t0644\t1\t1\t0\t0\t-\t-\t-\t-\n",
                            "/x\tf\t5\t0648\t1\t1\t0\t0\t-\t-\t-\t-\n"}) {
        vexlkit::KernelListing none;
        EXPECT_FALSE(vexlkit::ParseKernelListing(bad, &none)) << bad;
    }
}

}  // namespace
