// The unattended run `zant /a SOURCE.iso LIST.xml OUT.iso` as a whole program: it makes the image and
// ends by itself, or ends with a non-zero status and the reason on standard error.
#include <gtest/gtest.h>

#include <vexlkit/Expect.h>
#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "peer_run.h"

namespace {

// TMPDIR of its own: the single-instance lock lies there, away from the other tests' wizards. No
// display and no platform plugin: the run needs no window. `limit` caps the size of files written (in
// 512-byte units), as a full disk would.
vexlkit::RunResult run_zant(const std::string& tmp, const std::vector<std::string>& args, int limit = 0) {
    std::vector<std::string> argv = {"timeout", "120", ZANT_EXE};
    if (limit) argv = {"sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(limit) + "; exec \"$0\" \"$@\"", "timeout", "120", ZANT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    vexlkit::RunOptions o;
    o.env = {"QT_QPA_PLATFORM=no-such-platform", "DISPLAY=", "WAYLAND_DISPLAY=", "TMPDIR=" + tmp};
    return vexlkit::Run(argv, o);
}

class Unattended : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.Ok());
        src = tmp / "src.iso";
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/DOS.IMG", std::string(1474560, 'f')));
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/readme.txt", "rescue"));
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/notes.txt", "added by the run"));
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/sub/x", "x"));
    }
    bool make_source() {
        return vexlkit::Run({"genisoimage", "-quiet", "-R", "-V", "SAMPLE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o", src,
                             tmp / "tree"},
                            zanttest::merged())
                   .code == 0;
    }
    vexlkit::TempDir tmp{"zantauto"};
    std::string src;
};

TEST_F(Unattended, MakesTheImageAndEndsByItself) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out.iso"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto d = vexlkit::Run({"isoinfo", "-d", "-i", tmp / "out.iso"});
    EXPECT_NE(d.out.find("Volume id: SAMPLE\n"), std::string::npos) << d.out;
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out.iso"});
    for (const char* path : {"/readme.txt\n", "/DOS.IMG\n", "/add/notes.txt\n", "/add/sub/x\n"})
        EXPECT_NE(l.out.find(path), std::string::npos) << path << "\n" << l.out;
}

TEST_F(Unattended, FailuresEndWithTheReason) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "bad.xml", "<other/>"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "cut.xml", "<zant_list>\n  <path>/x</path>\n  <pa"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list/>"));
    // A source with no boot image cannot be rebuilt.
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "noboot/readme.txt", "x"));
    ASSERT_EQ(vexlkit::Run({"genisoimage", "-quiet", "-R", "-o", tmp / "noboot.iso", tmp / "noboot"}, zanttest::merged()).code,
              0);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"list of another root", {"/a", src, tmp / "bad.xml", tmp / "o1.iso"},
         "Incorrect file format.\n" + tmp / "bad.xml" + ": the root element is <other>"},
        {"malformed list", {"/a", src, tmp / "cut.xml", tmp / "o1.iso"},
         "Incorrect file format.\n" + tmp / "cut.xml" + ", line 3, column "},
        {"missing list", {"/a", src, tmp / "none.xml", tmp / "o2.iso"},
         "Cannot open file:\n" + tmp / "none.xml" + "\nNo such file or directory"},
        {"list that is a folder", {"/a", src, tmp.Path(), tmp / "o2.iso"},
         "Cannot open file:\n" + tmp.Path() + "\nIs a directory"},
        {"missing source", {"/a", tmp / "none.iso", tmp / "list.xml", tmp / "o3.iso"}, "Cannot open file:"},
        {"no boot image", {"/a", tmp / "noboot.iso", tmp / "list.xml", tmp / "o4.iso"}, tmp / "noboot.iso" + " has no boot image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = run_zant(tmp.Path(), c.args);
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.code, 124) << "it waited until the timeout";
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// One message, its lines separated; no page heading and no instruction for the window's buttons.
TEST_F(Unattended, TheMessageIsPlainLines) {
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list/>"));
    auto r = run_zant(tmp.Path(), {"/a", tmp / "none.iso", tmp / "list.xml", tmp / "out.iso"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("zant: Cannot open file:\n" + tmp / "none.iso" + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    for (const char* gui : {"could not be made", "Click Finish", "<p>", "<br>"})
        EXPECT_EQ(r.err.find(gui), std::string::npos) << gui << "\n" << r.err;
}

// Entries that exist but are no regular file or folder (a pipe, a device) are left out with a warning
// that says so; a list that names nothing that can be added is a failure.
TEST_F(Unattended, SpecialAndMissingListPathsAreNamedForWhatTheyAre) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source());
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "pipe" + "</path><path>/dev/zero</path><path>" +
                                                            tmp / "add" + "</path></zant_list>"));
    auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out.iso"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "zant: warning: not a regular file or folder, left out: " + tmp / "pipe" +
                         "\nzant: warning: not a regular file or folder, left out: /dev/zero\n");

    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "none.xml", "<zant_list><path>" + tmp / "gone" + "</path><path>" + tmp / "pipe" +
                                                            "</path></zant_list>"));
    r = run_zant(tmp.Path(), {"/a", src, tmp / "none.xml", tmp / "out2.iso"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("Nothing of the list " + tmp / "none.xml" + " can be added"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "out2.iso"));
}

// An output that names a folder is refused at once, before the image is built and written.
TEST_F(Unattended, AnOutputThatIsAFolderIsRefusedFirst) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source());
    // Minutes of writing if the output were looked at only at the end.
    ASSERT_TRUE(vexlkit::MakeSparseFile(tmp / "add/big.bin", (uint64_t(4) << 30) - 1));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    std::filesystem::create_directories(tmp / "out.iso");
    for (const std::string& out : {tmp / "out.iso", tmp / "out.iso/", tmp / "new.iso/"}) {
        SCOPED_TRACE(out);
        const auto start = std::chrono::steady_clock::now();
        auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", out});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("Cannot open file:\n" + out + "\nThe path names a folder"), std::string::npos) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_TRUE(std::filesystem::is_empty(tmp / "out.iso"));
        EXPECT_FALSE(std::filesystem::exists(tmp / "new.iso"));
    }
}

// An output that exists and is no regular file (a FIFO, a device node) is refused before the build,
// named for what it is, and left as it was: the image never takes its place.
TEST_F(Unattended, AnOutputThatIsNoRegularFileIsRefusedFirst) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    std::vector<std::pair<std::string, std::string>> outputs = {{tmp / "fifo", "a FIFO"}};
    // A node of the null device, made here: the test never names the system's own.
    if (::mknod((tmp / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
        outputs.push_back({tmp / "null", "a character device node"});
    else
        std::cerr << "no device node made (not root): only the FIFO is tried\n";
    ::symlink((tmp / "fifo").c_str(), (tmp / "link").c_str());
    outputs.push_back({tmp / "link", "a FIFO"});
    for (const auto& [out, kind] : outputs) {
        SCOPED_TRACE(out);
        auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", out});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("Cannot open file:\n" + out + "\nThe path names " + kind + ", not an image file."),
                  std::string::npos)
            << r.err;
        struct stat st {};
        ASSERT_EQ(::lstat(out.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "replaced by the image";
    }
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A source that is no regular file is refused at once with what it is: a FIFO is never opened (its
// open would wait for a writer), a folder is not taken for a damaged image.
TEST_F(Unattended, ASourceThatIsNoRegularFileIsNamed) {
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list/>"));
    ASSERT_EQ(::mkfifo((tmp / "fifo.iso").c_str(), 0600), 0);
    std::filesystem::create_directories(tmp / "folder.iso");
    for (const auto& [source, kind] : {std::pair<std::string, std::string>{tmp / "fifo.iso", "a FIFO"},
                                       {tmp / "folder.iso", "a folder"}}) {
        SCOPED_TRACE(source);
        auto r = run_zant(tmp.Path(), {"/a", source, tmp / "list.xml", tmp / "out.iso"});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("it is " + kind + ", not an image file."), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp / "out.iso"));
    }
}

// `/a` with other than three arguments and `--help` are answered without a window, whatever the
// display: the usage line, exit 2 for the error and 0 for the help.
TEST_F(Unattended, UsageIsAnsweredWithoutAWindow) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool on_stdout;
    } cases[] = {{{"/a"}, 2, false},
                 {{"/a", "src.iso"}, 2, false},
                 {{"/a", "src.iso", "list.xml"}, 2, false},
                 {{"/a", "src.iso", "list.xml", "out.iso", "more"}, 2, false},
                 {{"--help"}, 0, true},
                 {{"-h"}, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + std::to_string(c.args.size() - 1) : c.args[0]);
        auto r = run_zant(tmp.Path(), c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        const std::string& shown = c.on_stdout ? r.out : r.err;
        EXPECT_NE(shown.find("usage: zant [/a SOURCE LIST OUTPUT"), std::string::npos) << r.out << r.err;
        if (c.code) EXPECT_NE(r.err.find("/a takes three arguments"), std::string::npos) << r.err;
    }
}

// A source with names or boot set-up that the rebuild does not keep (long names only as Joliet names;
// a UEFI El Torito entry, an MBR in its system area, a Joliet tree beside Rock Ridge): the image is
// made, and each thing not kept is named.
TEST_F(Unattended, WhatTheSourceHasAndTheRebuildDoesNotKeepIsWarnedOf) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "xorriso");
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/EFI.IMG", std::string(65536, 'e')));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    const std::string warning = "zant: warning: The source image " + src;
    struct Case {
        const char* label;
        std::vector<std::string> make;
        std::string err;
    } cases[] = {
        {"joliet only",
         {"genisoimage", "-quiet", "-J", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o", src, tmp / "tree"},
         warning + " holds its long names only as Joliet names, which the rebuild does not read: its files keep their "
                   "short ISO 9660 names.\n"},
        {"uefi, mbr and joliet beside rock ridge",
         {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-eltorito-alt-boot", "-e",
          "EFI.IMG", "-no-emul-boot", "--protective-msdos-label", "-o", src, tmp / "tree"},
         warning + " has a Joliet tree beside its Rock Ridge names: the rebuilt image has Rock Ridge names only.\n" +
             warning +
             " has a UEFI boot entry, which the rebuilt image does not keep: it starts from DOS.IMG or the boot "
             "manager's files only.\n" +
             warning +
             " holds data in its system area (the first 32 KiB, where a hybrid image has its MBR), which the rebuilt "
             "image does not keep.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(vexlkit::Run(c.make, zanttest::merged()).code, 0);
        auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out.iso"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// A level-3 source with a file of 4.7 GB in several extents is refused with the true reason. The
// image is xorriso's first MiB (its descriptors and directories), made as long as the whole by a hole.
TEST_F(Unattended, AFileInSeveralExtentsIsRefusedForWhatItIs) {
    VEXLKIT_SKIP_WITHOUT("xorriso", "sh", "head", "truncate");
    ASSERT_TRUE(vexlkit::MakeSparseFile(tmp / "tree/big.bin", 4700000000));
    ASSERT_EQ(vexlkit::Run({"sh", "-c",
                            "xorriso -as mkisofs -quiet -R -iso-level 3 -b DOS.IMG -c BOOT.CAT -o - \"$0\" 2>/dev/null | "
                            "head -c 1048576 > \"$1\"; truncate -s 4701851648 \"$1\"",
                            tmp / "tree", src})
                  .code,
              0);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out.iso"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("The source image " + src +
                         " holds /big.bin, a file of 4700000000 bytes in several extents (ISO 9660 level 3): the rebuilt "
                         "image holds files under 4 GiB only."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "out.iso"));
}

// The output named as the source: refused before anything is written, the source intact.
TEST_F(Unattended, TheOutputCannotBeTheSource) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    const std::string before = vexlkit::Slurp(src);
    for (const std::string& out : {src, tmp / "add/../src.iso"}) {
        auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", out});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("over its own source:\n" + out + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(vexlkit::Slurp(src), before);
    }
}

// Listed paths that do not exist are left out with a warning line each; the image is still made.
TEST_F(Unattended, MissingListPathsAreWarnedAndLeftOut) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "gone1" + "</path><path>" + tmp / "add" +
                                                            "</path><path>" + tmp / "gone2" + "</path></zant_list>"));
    auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out.iso"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "zant: warning: not found, left out: " + tmp / "gone1" + "\nzant: warning: not found, left out: " +
                         tmp / "gone2" + "\n");
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out.iso"});
    EXPECT_NE(l.out.find("/add/notes.txt\n"), std::string::npos) << l.out;
}

// What the added folders hold and the image leaves out is told: each entry with its reason, then how
// many and why. Hidden entries, a name that is not UTF-8, a path past the system's limit, a FIFO.
TEST_F(Unattended, EntriesLeftOutOfAddedFoldersAreNamed) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/.profile", "hidden"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/.cache/x", "hidden folder"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/bad\xff.txt", "not UTF-8"));
    ASSERT_EQ(::mkfifo((tmp / "add/pipe").c_str(), 0600), 0);
    // Folders of 250-byte names, made relative to each other, until the path passes 4096 bytes.
    std::filesystem::create_directories(tmp / "add/deep");
    int dir = ::open((tmp / "add/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    std::string deep = tmp / "add/deep", too_long;
    const std::string part(250, 'd');
    while (too_long.empty()) {
        ASSERT_EQ(::mkdirat(dir, part.c_str(), 0755), 0);
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(dir);
        ASSERT_GE(next, 0);
        dir = next;
        deep += "/" + part;
        if (deep.size() >= PATH_MAX) too_long = deep;
    }
    ::close(dir);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out.iso"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& line :
         {"zant: left out (hidden (the name starts with \".\")): " + tmp / "add/.cache\n",
          "zant: left out (hidden (the name starts with \".\")): " + tmp / "add/.profile\n",
          "zant: left out (the name is not UTF-8): " + tmp / "add/bad\xEF\xBF\xBD.txt\n",
          "zant: left out (not a regular file, folder or link): " + tmp / "add/pipe\n",
          "zant: left out (File name too long): " + too_long + "\n",
          std::string("zant: warning: Entries left out of the added folders: File name too long: 1; hidden (the name "
                      "starts with \".\"): 2; not a regular file, folder or link: 1; the name is not UTF-8: 1.\n")})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out.iso"});
    EXPECT_NE(l.out.find("/add/notes.txt\n"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("profile"), std::string::npos) << l.out;
}

// An indented list: the white space around a path is layout, not part of the path.
TEST_F(Unattended, ThePathsOfAnIndentedListAreTrimmed) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list>\n  <path>\n    " + tmp / "add" +
                                                            "\n  </path>\n  <path>\t" + tmp / "add/sub/x" +
                                                            " </path>\n</zant_list>\n"));
    auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out.iso"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out.iso"});
    for (const char* path : {"/add/notes.txt\n", "/x\n"}) EXPECT_NE(l.out.find(path), std::string::npos) << path << l.out;
}

// A disk that fills up: no partial image under the final name, an earlier file there kept.
TEST_F(Unattended, AFullDiskLeavesNoPartialImage) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "sh");
    ASSERT_TRUE(make_source());
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "out/out.iso", "old image"));
    auto r = run_zant(tmp.Path(), {"/a", src, tmp / "list.xml", tmp / "out/out.iso"}, 1000);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("Write error.\n" + tmp / "out/out.iso\n"), std::string::npos) << r.err;
    EXPECT_EQ(vexlkit::Slurp(tmp / "out/out.iso"), "old image");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "out")) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file stayed";
}

// Stopped by a signal while the image is written: the old output stays, the temporary file beside it
// goes, and the program ends with the signal's status.
class UnattendedSignal : public Unattended, public ::testing::WithParamInterface<int> {};

TEST_P(UnattendedSignal, RemovesThePartialImage) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source());
    // The largest file an image takes, sparse here: the image is written for seconds.
    ASSERT_TRUE(vexlkit::MakeSparseFile(tmp / "add/big.bin", (uint64_t(4) << 30) - 1));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list><path>" + tmp / "add" + "</path></zant_list>"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "out/out.iso", "old image"));
    const std::string out = tmp / "out/out.iso", list = tmp / "list.xml", tmpdir = "TMPDIR=" + tmp.Path();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char* argv[] = {ZANT_EXE, "/a", src.c_str(), list.c_str(), out.c_str(), nullptr};
        const char* env[] = {"QT_QPA_PLATFORM=no-such-platform", tmpdir.c_str(), nullptr};
        ::execve(ZANT_EXE, const_cast<char* const*>(argv), const_cast<char* const*>(env));
        ::_exit(127);
    }
    // Until the temporary file holds data: the build is over and the writing has begun.
    bool writing = false;
    for (int i = 0; i < 3000 && !writing; ++i) {
        for (const auto& e : std::filesystem::directory_iterator(tmp / "out"))
            if (e.path().filename().string().rfind(".out.iso.", 0) == 0 && e.file_size() > (1 << 20)) writing = true;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, writing ? GetParam() : SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(writing) << "the image was never being written";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_EQ(vexlkit::Slurp(out), "old image");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "out")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"out.iso"});
}

INSTANTIATE_TEST_SUITE_P(Signals, UnattendedSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A folder for temporary files that cannot be used is said to be so, not taken for another zant.
TEST_F(Unattended, AnUnusableTmpdirIsNamed) {
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "list.xml", "<zant_list/>"));
    // No one, root included, makes files there.
    auto r = run_zant("/proc", {"/a", tmp / "none.iso", tmp / "list.xml", tmp / "out.iso"});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.err.find("another zant is running"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cannot create the lock file /proc/"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown error"), std::string::npos) << r.err;

    // A TMPDIR that does not exist is named, with the reason.
    r = run_zant(tmp / "no/such", {"/a", tmp / "none.iso", tmp / "list.xml", tmp / "out.iso"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("Cannot create the lock file " + tmp / "no/such/{"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(".lock: No such file or directory"), std::string::npos) << r.err;
}

}  // namespace
