// What every driver test shares: peer runs by argument vector, patterns, scratch folders, the mounted
// volume, tree comparison and the copy-on-write device of the fuzz harness.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"
#include "vexlkit/MemFs.h"

namespace {

namespace fs = std::filesystem;

TEST(Run, PassesArgumentsUntouchedWithoutAShell) {
    // Words a shell would split, expand or redirect arrive as they are.
    const std::vector<std::string> words = {"two words", "$HOME", "*", "a;b", "'q'", "> out", ""};
    // printf repeats its format while arguments remain, so the single "[%s]" puts brackets around
    // each of the seven words. The empty last word must still show as "[]", which proves that it
    // was passed and not dropped.
    std::vector<std::string> args = {"printf", "[%s]"};
    args.insert(args.end(), words.begin(), words.end());
    const vexlkit::RunResult r = vexlkit::Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "[two words][$HOME][*][a;b]['q'][> out][]");
}

// A timer signal whose handler does not restart calls (libFuzzer's -timeout sets one) arrives while the
// child runs: the wait goes on and the child's exit status and output are still had.
TEST(Run, OutlastsInterruptingSignals) {
    // The braces zero the flags, so SA_RESTART is off and a blocking call hit by the signal comes
    // back with EINTR. The handler does nothing but must exist, because the default action of
    // SIGALRM ends the process.
    struct sigaction action {}, old {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    // The times are in microseconds: the first signal comes after 20 ms and then one every 20 ms,
    // roughly 15 during a sleep of 0.3 seconds. The all-zero `stop` is the value that disarms the
    // timer.
    itimerval every{{0, 20000}, {0, 20000}}, stop{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    const vexlkit::RunResult r = vexlkit::Run({"sh", "-c", "sleep 0.3; echo done; exit 3"});
    const int streamed = vexlkit::RunStreamed({"sh", "-c", "sleep 0.3; exit 4"}, [](const char*, std::size_t) { return true; });
    // The timer is stopped before the old handler returns. In the other order a late SIGALRM could
    // meet the default action and end the test process.
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(streamed, 4);
}

TEST(Run, ExitCodesErrorsInputAndEnvironment) {
    EXPECT_EQ(vexlkit::Run({"false"}).code, 1);
    // A program that can't be started gives -1, which no exit status (0 to 255) can equal, so
    // callers can tell "never ran" from "ran and failed". An empty argument vector is answered the
    // same way.
    EXPECT_EQ(vexlkit::Run({"no-such-program-here"}).code, -1);
    EXPECT_EQ(vexlkit::Run({}).code, -1);
    const vexlkit::RunResult missing = vexlkit::Run({"ls", "/no/such/path"});
    // ls is held only to a nonzero status, as its exact number differs between implementations.
    // Its complaint must land in `err` and leave `out` empty, since the two streams are kept apart
    // by default.
    EXPECT_NE(missing.code, 0);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_FALSE(missing.err.empty());
    vexlkit::RunOptions merged;
    // With mergeErrors the same complaint turns up in `out`.
    merged.mergeErrors = true;
    EXPECT_FALSE(vexlkit::Run({"ls", "/no/such/path"}, merged).out.empty());

    vexlkit::TempDir tmp("kitrun");
    ASSERT_TRUE(tmp.Ok());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "in.txt", "fed on stdin"));
    vexlkit::RunOptions fed;
    fed.inputPath = tmp / "in.txt";
    EXPECT_EQ(vexlkit::Run({"cat"}, fed).out, "fed on stdin");
    // `fed` still carries the inputPath from above, so cat reads the same text again. Once outPath
    // is set the output goes to that file and `out` in the result stays empty.
    fed.outPath = tmp / "out.txt";
    EXPECT_EQ(vexlkit::Run({"cat"}, fed).out, "");
    EXPECT_EQ(vexlkit::Slurp(tmp / "out.txt"), "fed on stdin");
    // RunProgram takes the output path as its second argument and answers the bare exit code
    // instead of a RunResult.
    EXPECT_EQ(vexlkit::RunProgram({"cat", tmp / "in.txt"}, tmp / "again.txt"), 0);
    EXPECT_EQ(vexlkit::Slurp(tmp / "again.txt"), "fed on stdin");

    vexlkit::RunOptions there;
    // "in.txt" is a relative name, so cat can open it only if the child really starts in the
    // scratch folder.
    there.workDir = tmp.Path();
    EXPECT_EQ(vexlkit::Run({"cat", "in.txt"}, there).out, "fed on stdin");

    vexlkit::RunOptions env;
    // Entries have the form NAME=value, and a value with a space in it arrives whole because no
    // shell splits it.
    env.env = {"VEXLKIT_PROBE=set here", "TZ=Europe/Paris"};
    EXPECT_EQ(vexlkit::Run({"printenv", "VEXLKIT_PROBE"}, env).out, "set here\n");
    EXPECT_EQ(vexlkit::Run({"printenv", "TZ"}, env).out, "Europe/Paris\n");
    // A child started without options is expected to see UTC, which keeps printed times
    // independent of the local zone. The line before shows that an entry in `env` wins over that
    // value.
    EXPECT_EQ(vexlkit::Run({"printenv", "TZ"}).out, "UTC\n");
}

TEST(Run, FindsProgramsTheWayItRunsThem) {
    EXPECT_TRUE(vexlkit::HaveProgram("cat"));
    // A name with a slash is taken as a path, so both forms of naming a program are accepted.
    EXPECT_TRUE(vexlkit::HaveProgram("/bin/cat"));
    EXPECT_FALSE(vexlkit::HaveProgram("no-such-program-here"));
    EXPECT_FALSE(vexlkit::HaveProgram(""));
    // An empty string means that nothing is missing. Otherwise the absent names are joined by
    // commas in the order they were asked for, and programs that were found are left out.
    EXPECT_EQ(vexlkit::MissingPrograms({"cat", "true"}), "");
    EXPECT_EQ(vexlkit::MissingPrograms({"cat", "nope-a", "nope-b"}), "not installed: nope-a, nope-b");
}

TEST(Run, SkipsWithTheMissingNames) {
    VEXLKIT_SKIP_WITHOUT("cat");  // present: the test goes on
    SUCCEED();
}

TEST(PeerClean, ShowsTheCheckersOutputOnFailure) {
    EXPECT_TRUE(vexlkit::PeerClean({"true"}));
    // The result is kept in a variable so that its message can be searched: it has to name the
    // full command line and carry the path that ls complained about.
    const ::testing::AssertionResult failed = vexlkit::PeerClean({"ls", "/no/such/path"});
    EXPECT_FALSE(failed);
    EXPECT_NE(std::string(failed.message()).find("ls /no/such/path exited"), std::string::npos) << failed.message();
    EXPECT_NE(std::string(failed.message()).find("/no/such/path"), std::string::npos);
    // A checker that can't be started gets its own wording, so a missing tool isn't read as a
    // verdict on the volume.
    EXPECT_NE(std::string(vexlkit::PeerClean({"no-such-checker"}).message()).find("could not run"), std::string::npos);
}

TEST(Pattern, AnyRangeRegeneratesAndMisplacedBytesShow) {
    const std::string whole = vexlkit::Pattern(100000, 7);
    for (std::size_t offset : {0u, 1u, 7u, 8u, 4095u, 65537u}) {
        for (std::size_t n : {0u, 1u, 9u, 4096u, 20000u}) {
            // The largest pair here is 65537 + 20000 = 85537, inside the 100000 bytes. The guard
            // matters when longer pairs are added, because the slices below must stay within
            // `whole`.
            if (offset + n > whole.size()) continue;
            EXPECT_EQ(vexlkit::Pattern(n, 7, offset), whole.substr(offset, n)) << offset << "+" << n;
            EXPECT_EQ(vexlkit::PatternMismatch(whole.data() + offset, n, 7, offset), vexlkit::kPatternMatches);
        }
        // The cast is needed where char is signed: a byte of 0x80 or more would otherwise compare
        // as a negative number.
        EXPECT_EQ(vexlkit::PatternByte(7, offset), static_cast<std::uint8_t>(whole[offset]));
    }
    const std::string text = vexlkit::PatternText(1000, 7, 5);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each stream byte becomes one of 23 letters from 'a' to 'w'. A byte of 200 gives 200 % 23
        // = 16, which is 'q'.
        ASSERT_EQ(text[i], 'a' + static_cast<std::uint8_t>(whole[5 + i]) % 23) << i;
    }
    EXPECT_EQ(vexlkit::PatternBytes(10, 7, 3), std::vector<std::uint8_t>(whole.begin() + 3, whole.begin() + 13));
    // Another seed, or the same bytes at another offset (a block written one sector off), do not match.
    EXPECT_NE(vexlkit::Pattern(512, 8), whole.substr(0, 512));
    // PatternMismatch answers the index of the first wrong byte, counted from the start of the
    // buffer it is given. Bytes from offset 512 checked as if they stood at 0 differ at once,
    // hence 0.
    EXPECT_EQ(vexlkit::PatternMismatch(whole.data() + 512, 512, 7, 0), 0u);
    std::string damaged = whole.substr(0, 9000);
    // Flipping one bit changes exactly one byte, the last of the first 8192, and its index must
    // come back.
    damaged[8191] ^= 1;
    EXPECT_EQ(vexlkit::PatternMismatch(damaged.data(), damaged.size(), 7), 8191u);
    // Not a short cycle: sector-sized blocks of one stream all differ.
    for (std::size_t b = 1; b < 100000 / 512; ++b) {
        // There are 195 whole blocks (100000 / 512), and blocks 1 to 194 are compared with block
        // 0. A stream that repeated every 4096 bytes, for example, would be caught at b = 8.
        ASSERT_NE(whole.compare(b * 512, 512, whole, 0, 512), 0) << b;
    }
}

TEST(TempDir, RemovedWithEverythingBelowIt) {
    std::string path;
    {
        vexlkit::TempDir tmp("kittmp");
        ASSERT_TRUE(tmp.Ok());
        // The path is copied out because `tmp` no longer exists when its removal is checked after
        // the scope.
        path = tmp.Path();
        EXPECT_NE(path.find("/kittmp-"), std::string::npos);
        // The folders a and a/b don't exist yet, so WriteHostFile has to create the missing
        // parents itself.
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "a/b/c.txt", "deep"));
        EXPECT_EQ(vexlkit::Slurp(tmp / "a/b/c.txt"), "deep");
        const std::string image = tmp.Image("disk.img", 5 << 20);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(fs::file_size(image), 5u << 20);
        fs::create_symlink("/", tmp / "link-to-root");  // followed by nothing at removal
        // Two folders with the same prefix alive at once must get different names, so tests that
        // pick the same prefix don't share files.
        vexlkit::TempDir other("kittmp");
        EXPECT_NE(other.Path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(OverlayDevice, CopiesOnWriteAndReadsZerosPastTheImage) {
    const std::vector<std::uint8_t> image = vexlkit::PatternBytes(4096 + 100, 3);
    // The second argument adds 1000 bytes behind the 4196 of the image, 5196 in all. That is ten
    // whole blocks of 512; the last 76 bytes count in Bytes() but belong to no addressable block.
    vexlkit::OverlayDevice dev(&image, 1000);
    EXPECT_EQ(dev.Bytes(), 4096u + 100 + 1000);
    EXPECT_EQ(dev.GetSizeInBlocks(), (4096u + 1100) / 512);
    std::vector<std::uint8_t> buf(1024);
    std::uint64_t block = 8;  // the sector holding the image's end
    ASSERT_EQ(dev.Read(&block, buf.data(), 2), VEXL_SUCCESS);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, image.begin() + 4096));
    // Block 8 starts at 4096, so two blocks hold the last 100 image bytes and then 1024 - 100 =
    // 924 zeros.
    EXPECT_EQ(std::count(buf.begin() + 100, buf.end(), 0), 924);
    // Patch takes a byte offset, not a block number; 4097 is the second byte of block 8.
    dev.Patch(4097, 0xEE);
    dev.Patch(99999, 0xEE);  // past the end: ignored
    const std::vector<std::uint8_t> ones(512, 1);
    block = 1;
    ASSERT_EQ(dev.Write(&block, ones.data(), 1), VEXL_SUCCESS);
    block = 0;
    // Nine blocks reach byte 4607, so one read passes over an untouched sector, the sector written
    // above and the patched byte.
    std::vector<std::uint8_t> all(4096 + 512);
    ASSERT_EQ(dev.Read(&block, all.data(), 9), VEXL_SUCCESS);
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 512, image.begin()));
    EXPECT_TRUE(std::equal(all.begin() + 512, all.begin() + 1024, ones.begin()));
    EXPECT_EQ(all[4097], 0xEE);
    EXPECT_EQ(image[512], vexlkit::PatternByte(3, 512));  // the image itself is untouched
    // Block 10 starts at 5120 and would need bytes up to 5631, but the device ends at 5196. The
    // read is refused as a whole rather than padded.
    block = 10;
    EXPECT_EQ(dev.Read(&block, buf.data(), 1), VEXL_ERR_INVALID_PARAMETER);
    dev.SetBlockSize(2048);
    block = 0;
    std::vector<std::uint8_t> big(2048);
    EXPECT_EQ(dev.Read(&block, big.data(), 1), VEXL_SUCCESS);
    // The size follows the current block size: 5196 / 2048 gives two whole blocks.
    EXPECT_EQ(dev.GetSizeInBlocks(), 2u);
    dev.SetReadOnly(true);
    EXPECT_EQ(dev.Write(&block, big.data(), 1), VEXL_ERR_READ_ONLY);
}

// A MemFs image with a few files, mounted through the kit's volume.
class MountedMemFs : public ::testing::Test {
protected:
    void SetUp() override {
        image.AddFile("/top.txt", "top");
        // The contents come from Pattern with seed 5, so later tests can regenerate the expected
        // 70000 bytes instead of keeping a copy.
        image.AddFile("/dir/inner.bin", vexlkit::Pattern(70000, 5));
        image.AddDir("/dir/empty");
        volume.UseTable(vexlkit::MemFsTable());
        ASSERT_EQ(volume.Mount(image, 0x2), VEXL_SUCCESS);
    }
    // The image must be declared before the volume. Members are destroyed in reverse order, and
    // the volume still unmounts from the image when it goes away.
    vexlkit::MemFsImage image;
    vexlkit::MountedVolume volume;
};

TEST_F(MountedMemFs, ReadsWritesListsAndRemounts) {
    EXPECT_EQ(volume.Matched(), 0x2u);
    std::string data;
    // The piece size of 777 doesn't divide 70000 (90 * 777 = 69930, 70 left over), and the content
    // must still come back complete.
    ASSERT_EQ(volume.ReadFile("/dir/inner.bin", &data, 777), VEXL_SUCCESS);
    EXPECT_EQ(data, vexlkit::Pattern(70000, 5));
    EXPECT_EQ(volume.ReadFile("/missing", &data), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(volume.ReadFile("/top.txt", &data, 0), VEXL_ERR_INVALID_PARAMETER);
    ASSERT_EQ(volume.WriteFile("/dir/new.txt", vexlkit::Pattern(200000, 6), VEXL_OPEN_CREATE, 4000), VEXL_SUCCESS);
    // VEXL_OPEN_NEW refuses an existing name. The check after the remount, 200000 bytes of pattern
    // 6, also shows that this attempt left the file as it was.
    EXPECT_EQ(volume.WriteFile("/dir/new.txt", "x", VEXL_OPEN_NEW), VEXL_ERR_EXISTS);
    std::vector<vexlkit::ListedEntry> entries;
    ASSERT_EQ(volume.List("/dir", &entries), VEXL_SUCCESS);
    // The listing holds no "." or ".." entries, and the checks by index rely on entries coming in
    // the order they were added.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "inner.bin");
    EXPECT_EQ(entries[0].info.size, 70000u);
    EXPECT_TRUE(entries[1].IsDir());
    EXPECT_EQ(volume.List("/nowhere", &entries), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(volume.Names("/"), (std::vector<std::string>{"top.txt", "dir"}));
    FsEntryInfo info;
    ASSERT_EQ(volume.Info("/dir/new.txt", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 200000u);

    EXPECT_EQ(volume.Remount(), VEXL_SUCCESS);
    ASSERT_TRUE(volume.IsMounted());
    ASSERT_EQ(volume.ReadFile("/dir/new.txt", &data), VEXL_SUCCESS);
    // PatternMismatch looks just at the bytes it is handed, so a file cut short would also match.
    // That is why the size is checked separately.
    EXPECT_EQ(vexlkit::PatternMismatch(data.data(), data.size(), 6), vexlkit::kPatternMatches);
    EXPECT_EQ(data.size(), 200000u);
    EXPECT_EQ(volume.Unmount(), VEXL_SUCCESS);
    EXPECT_FALSE(volume.IsMounted());
    EXPECT_EQ(volume.ReadFile("/top.txt", &data), VEXL_ERR_NOT_MOUNTED);
    // A second Unmount succeeds, so cleanup may call it without asking first whether a volume is
    // mounted.
    EXPECT_EQ(volume.Unmount(), VEXL_SUCCESS);
}

// Writes and reads of no bytes, on an empty file (whose bytes have no storage yet) and past the end.
TEST_F(MountedMemFs, ZeroByteWritesAndReads) {
    ASSERT_EQ(volume.WriteFile("/empty.txt", "", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(volume.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/empty.txt", 0), VEXL_SUCCESS);
    char byte = 'x';
    // `done` starts at 1 so that a call which succeeds without setting it is noticed. It is set to
    // 1 again before the read for the same reason.
    std::uint32_t done = 1;
    EXPECT_EQ(volume.Shell().WriteFile(&done, &byte, 0, h), VEXL_SUCCESS);
    EXPECT_EQ(done, 0u);
    done = 1;
    EXPECT_EQ(volume.Shell().ReadFile(&done, &byte, 0, h), VEXL_SUCCESS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(volume.Shell().CloseFile(h), VEXL_SUCCESS);
    // The string starts with text in it, so the read has to replace the old content with nothing,
    // not append to it or leave it.
    std::string data = "left over";
    ASSERT_EQ(volume.ReadFile("/empty.txt", &data), VEXL_SUCCESS);
    EXPECT_EQ(data, "");
}

TEST_F(MountedMemFs, UnmountAnswersTheFlushFailure) {
    image.volumeFlushStatus = VEXL_ERR_READ_FAILED;
    // The flush status is passed on, yet the unmount is still carried through: the volume isn't
    // left half mounted after a failure.
    EXPECT_EQ(volume.Unmount(), VEXL_ERR_READ_FAILED);
    EXPECT_FALSE(volume.IsMounted());
    // Cleared before the remount because the fixture's volume unmounts once more after the test
    // body, and a status still set would be reported there.
    image.volumeFlushStatus = VEXL_SUCCESS;
    EXPECT_EQ(volume.Remount(), VEXL_SUCCESS);
}

TEST_F(MountedMemFs, EndChecksReportALeftOverUnmountFailure) {
    image.volumeFlushStatus = VEXL_ERR_READ_FAILED;
    // The end of a MountedVolume's scope reports the failed unmount unless relaxed.
    EXPECT_NONFATAL_FAILURE(
        {
            vexlkit::MountedVolume other;
            other.UseTable(vexlkit::MemFsTable());
            ASSERT_EQ(other.Mount(image, 0x2), VEXL_SUCCESS);
        },
        "unmount at the end of the test");
    vexlkit::MountedVolume relaxed;
    relaxed.UseTable(vexlkit::MemFsTable());
    relaxed.SetEndChecks(false, true);
    ASSERT_EQ(relaxed.Mount(image, 0x2), VEXL_SUCCESS);
    // Cleared while both `relaxed` and the fixture's own volume are still mounted on this image.
    // Both unmount after this point and would otherwise meet the failing flush.
    image.volumeFlushStatus = VEXL_SUCCESS;
    relaxed.SetEndChecks(true, true);
}

TEST_F(MountedMemFs, TreeEqualsAHostFolderWithTheSameFiles) {
    vexlkit::TempDir host("kittree");
    ASSERT_TRUE(host.Ok());
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "top.txt", "top"));
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "dir/inner.bin", vexlkit::Pattern(70000, 5)));
    fs::create_directories(host / "dir/empty");
    fs::create_symlink("top.txt", host / "link");  // not a file or a directory: passed over
    vexlkit::ExpectTreeEquals(volume.Shell(), host.Path());

    // Each kind of difference is reported with its path.
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "dir/inner.bin", vexlkit::Pattern(70000, 9)));
    // Exactly one failure is accepted, so the host folder is put right after each step before the
    // next difference is made. Two differences at once would fail the test.
    EXPECT_NONFATAL_FAILURE(vexlkit::ExpectTreeEquals(volume.Shell(), host.Path()),
                            "/dir/inner.bin: contents differ from byte 0");
    // The first 69999 bytes are the same as on the volume, so the length alone has to give the
    // file away.
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "dir/inner.bin", vexlkit::Pattern(69999, 5)));
    EXPECT_NONFATAL_FAILURE(vexlkit::ExpectTreeEquals(volume.Shell(), host.Path()),
                            "/dir/inner.bin: 70000 bytes listed, 69999 on the host");
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "dir/inner.bin", vexlkit::Pattern(70000, 5)));
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "extra", ""));
    EXPECT_NONFATAL_FAILURE(vexlkit::ExpectTreeEquals(volume.Shell(), host.Path()), "/extra: missing on the volume");
    fs::remove(host / "extra");
    fs::remove(host / "top.txt");
    EXPECT_NONFATAL_FAILURE(vexlkit::ExpectTreeEquals(volume.Shell(), host.Path()), "/top.txt: on the volume only");
    fs::create_directories(host / "top.txt");
    EXPECT_NONFATAL_FAILURE(vexlkit::ExpectTreeEquals(volume.Shell(), host.Path()),
                            "/top.txt: a file on the volume, a directory on the host");
    // The directory has to go first, since a file can't be written under a name that a directory
    // holds.
    fs::remove(host / "top.txt");
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "top.txt", "top"));
    // The folder `empty` exists on both sides. The report shows that the comparison also looks
    // inside a directory that has no entries on the volume.
    ASSERT_TRUE(vexlkit::WriteHostFile(host / "dir/empty/deeper", "x"));
    EXPECT_NONFATAL_FAILURE(vexlkit::ExpectTreeEquals(volume.Shell(), host.Path()),
                            "/dir/empty/deeper: missing on the volume");
}

}  // namespace
