// The rebuild job called as a function, with no window: the image it writes judged by isoinfo and
// xorriso (pycdlib when present), and every way it can fail leaving the output path as it was.
#include <gtest/gtest.h>

#include <vexlkit/Expect.h>
#include <vexlkit/KernelJudge.h>
#include <vexlkit/Sha256.h>
#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <QString>
#include <filesystem>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "composed_image.h"
#include "image_file.h"
#include "orv_layer.h"
#include "peer_run.h"
#include "rebuild_job.h"

namespace fs = std::filesystem;

namespace {

// Treats the bytes as UTF-8, which keeps names outside ASCII intact on their way into the job.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Names in a folder, to see that no temporary file stays behind.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, and the tests compare whole vectors, so the names
    // are sorted first.
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own scratch folder: "tree" becomes the source image, "add" is the usual
// folder to add, and "out" receives the result and is listed to find leftovers. Tests change these
// files freely before they call run_rebuild.
class RebuildJob : public ::testing::Test {
protected:
    void SetUp() override {
        orv_init();
        ASSERT_TRUE(tmp.Ok());
        fs::create_directories(tmp / "out");
        // 1474560 bytes is the size of a 1.44 MB floppy. genisoimage accepts a boot image for
        // floppy emulation, which is what -b alone means, only in floppy sizes.
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/DOS.IMG", std::string(1474560, 'f')));
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/readme.txt", "rescue"));
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/notes.txt", "added"));
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/sub/x", "x"));
    }
    void TearDown() override { orv_shutdown(); }

public:
    // Answers whether genisoimage succeeded, for the caller to assert. With boot false the -b and
    // -c options are left out, which gives a source without a boot image. Public, like job(),
    // because the lambdas of kFailures call it through a RebuildJob reference from outside the
    // class.
    bool make_source(const std::string& tree, const std::string& iso, bool boot = true) {
        std::vector<std::string> args = {"genisoimage", "-quiet", "-R", "-V", "SAMPLE"};
        if (boot) args.insert(args.end(), {"-b", "DOS.IMG", "-c", "BOOT.CAT"});
        args.insert(args.end(), {"-o", iso, tree});
        return vexlkit::Run(args, zanttest::merged()).code == 0;
    }
    // Builds the description of a job and runs nothing. Paths go in exactly as spelled, since
    // several tests depend on a trailing slash or a ".." reaching run_rebuild.
    rebuild_job job(const std::string& source, std::vector<std::string> added, const std::string& output) {
        rebuild_job j;
        j.source = q(source);
        for (const auto& a : added) j.added << q(a);
        j.output = q(output);
        return j;
    }

protected:
    vexlkit::TempDir tmp{"zantjob"};
};

TEST_F(RebuildJob, WritesTheImageWithProgressAndTheSourceLabel) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    std::vector<int> seen;
    // The callback's answer decides whether the job goes on: true continues, false cancels, as the
    // next test shows. The other tests pass an empty function.
    auto r = run_rebuild(job(tmp / "src.iso", {tmp / "add"}, tmp / "out/new.iso"), [&](int p) {
        seen.push_back(p);
        return true;
    });
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(names_in(tmp / "out"), std::vector<std::string>{"new.iso"});
    ASSERT_FALSE(seen.empty());
    // is_sorted accepts equal neighbours, so a percentage may be reported twice but may not go
    // back. The last report must be 100.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), 100);
    auto d = vexlkit::Run({"isoinfo", "-d", "-i", tmp / "out/new.iso"});
    EXPECT_NE(d.out.find("Volume id: SAMPLE\n"), std::string::npos) << d.out;
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out/new.iso"});
    // The newline at the end of each path makes the match stop at the end of a listed line, so a
    // longer name with the same start does not count.
    for (const char* path : {"/readme.txt\n", "/DOS.IMG\n", "/add/notes.txt\n", "/add/sub/x\n"})
        EXPECT_NE(l.out.find(path), std::string::npos) << path << "\n" << l.out;
}

TEST_F(RebuildJob, ACancelledJobLeavesTheOutputAsItWas) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "out/new.iso", "old image"));
    // Goes on at 0 and cancels at the first report of 1 or more, when the job is under way but not
    // done.
    auto r = run_rebuild(job(tmp / "src.iso", {tmp / "add"}, tmp / "out/new.iso"), [](int p) { return p < 1; });
    EXPECT_EQ(r.outcome, job_result::state::cancelled);
    EXPECT_EQ(vexlkit::Slurp(tmp / "out/new.iso"), "old image");
    EXPECT_EQ(names_in(tmp / "out"), std::vector<std::string>{"new.iso"});
}

// Links inside added folders are stored as Rock Ridge links, never followed: a link to ".." or "/"
// adds one entry, not a loop or the whole system.
TEST_F(RebuildJob, LinksAreStoredAsLinks) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo", "xorriso");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    // This link and the one to "/" would lead a walk that follows links into a loop or across the
    // whole host.
    fs::create_symlink("..", tmp / "add/sub/up");
    fs::create_symlink("/", tmp / "add/root");
    fs::create_symlink("sub/x", tmp / "add/lx");
    // The "." in the middle is there to show that the target is stored as written: the listing
    // below must show "/usr/./bin" and not a tidied path.
    fs::create_symlink("/usr/./bin", tmp / "add/abs");
    fs::create_symlink("no/such/target", tmp / "add/dangling");
    // Here the added item is itself a link. It too must be stored as a link and not as the folder
    // it points to.
    fs::create_symlink(tmp / "add/sub", tmp / "folder_link");
    auto r = run_rebuild(job(tmp / "src.iso", {tmp / "add", tmp / "folder_link"}, tmp / "out/new.iso"), {});
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out/new.iso"});
    // A path with something after the link's name would appear in the listing only if the link had
    // been stored as a folder with contents.
    EXPECT_EQ(l.out.find("/add/sub/up/"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("/add/root/"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("/folder_link/"), std::string::npos) << l.out;
    // "--" ends the list of paths that belongs to -lsl.
    auto x = vexlkit::Run({"xorriso", "-indev", tmp / "out/new.iso", "-lsl", "/add", "/add/sub", "/folder_link", "--"},
                          zanttest::merged());
    for (const char* link : {"'up' -> '..'", "'root' -> '/'", "'lx' -> 'sub/x'", "'abs' -> '/usr/./bin'",
                             "'dangling' -> 'no/such/target'"})
        EXPECT_NE(x.out.find(link), std::string::npos) << link << "\n" << x.out;
    // The "/" operator binds tighter than "+", so the closing quote is part of the path piece
    // "add/sub'" and lands right after the target.
    EXPECT_NE(x.out.find("'/folder_link' -> '" + tmp / "add/sub'"), std::string::npos) << x.out;
    // pycdlib is optional. Its absence drops this further check and does not skip the test, whose
    // other checks have already run.
    if (vexlkit::Run({"python3", "-c", "import pycdlib"}).code == 0) {
        auto p = vexlkit::Run({"python3", "-c",
                               "import pycdlib,sys\n"
                               "iso=pycdlib.PyCdlib(); iso.open(sys.argv[1])\n"
                               "for p in ['/add/sub/up','/add/lx','/add/abs']:\n"
                               "  r=iso.get_record(rr_path=p); print(p, r.is_symlink(), r.rock_ridge.symlink_path().decode())\n",
                               tmp / "out/new.iso"},
                              zanttest::merged());
        EXPECT_NE(p.out.find("/add/sub/up True ..\n/add/lx True sub/x\n/add/abs True /usr/./bin\n"), std::string::npos)
            << p.out;
    }
}

// A replaced image keeps the old file's mode and owner; a new one gets the mode of a new file.
TEST_F(RebuildJob, AReplacedOutputKeepsItsModeAndOwner) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    // Changing a file's owner takes root, so the owner is set and checked only then. The mode is
    // checked either way.
    const bool root = ::geteuid() == 0;
    // 0444 has no write bit, so an ordinary user cannot open the old file for writing. Replacing
    // it must work all the same.
    for (mode_t mode : {0600, 0640, 0444}) {
        SCOPED_TRACE(mode);
        const std::string out = tmp / "out/old.iso";
        ASSERT_TRUE(vexlkit::WriteHostFile(out, "old image"));
        ASSERT_EQ(::chmod(out.c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(::chown(out.c_str(), 1234, 5678), 0);
        }
        auto r = run_rebuild(job(tmp / "src.iso", {tmp / "add"}, out), {});
        ASSERT_TRUE(r.ok()) << r.error.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, mode);
        // Without this check the mode and owner would also match if the job had left the old file
        // untouched.
        EXPECT_NE(vexlkit::Slurp(out), "old image");
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        ::unlink(out.c_str());
    }
    // The umask is pinned so that the expected mode does not depend on who runs the test: 0666
    // without 022 is 0644. It belongs to the whole process, so the old value is put back right
    // after the job.
    const mode_t mask = ::umask(022);
    auto r = run_rebuild(job(tmp / "src.iso", {}, tmp / "out/new.iso"), {});
    ::umask(mask);
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "out/new.iso").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The rebuild reads Rock Ridge and plain names: a source whose long names are only Joliet names
// loses them, and the result says so; a source with Rock Ridge names (Joliet or not) gets no warning.
TEST_F(RebuildJob, AJolietOnlySourceIsWarnedOf) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    // A name too long, and with spaces and lower case, for a plain ISO 9660 identifier. It gives
    // the Joliet tree a long name that can be lost.
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/Readme for the rescue disc.txt", "long"));
    struct Case {
        const char* label;
        std::vector<std::string> names;  // genisoimage's name options
        const char* warning;  // a piece of the one warning, or null for none
    } cases[] = {{"joliet only", {"-J"}, "holds its long names only as Joliet names"},
                 {"rock ridge and joliet", {"-R", "-J"}, "has a Joliet tree beside its Rock Ridge names"},
                 {"rock ridge only", {"-R"}, nullptr},
                 {"plain names", {}, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"genisoimage", "-quiet", "-V", "SAMPLE", "-b", "DOS.IMG", "-c", "BOOT.CAT"};
        // The options under test go before the output and the tree. Each round writes the same
        // src.iso and new.iso again, so from the second round on the job also replaces its earlier
        // output.
        args.insert(args.end(), c.names.begin(), c.names.end());
        args.insert(args.end(), {"-o", tmp / "src.iso", tmp / "tree"});
        ASSERT_EQ(vexlkit::Run(args, zanttest::merged()).code, 0);
        auto r = run_rebuild(job(tmp / "src.iso", {tmp / "add"}, tmp / "out/new.iso"), {});
        ASSERT_TRUE(r.ok()) << r.error.toStdString();
        // A null piece means that no warning at all may come, so the rest of the round does not
        // apply.
        if (!c.warning) {
            EXPECT_TRUE(r.warnings.isEmpty()) << r.warnings.join("\n").toStdString();
            continue;
        }
        // The size is asserted before warnings[0] is used: an empty list would make that access
        // invalid.
        ASSERT_EQ(r.warnings.size(), 1);
        EXPECT_TRUE(r.warnings[0].contains(q(tmp / "src.iso"))) << r.warnings[0].toStdString();
        EXPECT_TRUE(r.warnings[0].contains(c.warning)) << r.warnings[0].toStdString();
    }
}

// A path listed twice, however spelled (a trailing "/", a "./", a hard link of one name), is one
// item: one entry in the image, and no reader finds a collision.
TEST_F(RebuildJob, APathListedTwiceIsOneItem) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo", "xorriso");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "one/notes.txt", "once"));
    fs::create_directories(tmp / "two");
    // Two paths of one inode. No comparison of path strings can tell that they are the same file.
    fs::create_hard_link(tmp / "one/notes.txt", tmp / "two/notes.txt");
    // Six paths, two items: the first three all lead to the folder "add", the last three to one
    // notes.txt. Had they counted as different items of one name, the job would fail as in the
    // two_added_items_of_one_name case.
    auto r = run_rebuild(job(tmp / "src.iso",
                             {tmp / "add", tmp / "add/", tmp / "one/../add", tmp / "one/notes.txt",
                              tmp / "one/./notes.txt", tmp / "two/notes.txt"},
                             tmp / "out/new.iso"),
                         {});
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out/new.iso"});
    // Counts whole lines. The leading newline keeps "/add/notes.txt" from counting as
    // "/notes.txt". The search moves on by one character, because two neighbouring lines share the
    // newline between them.
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (auto at = l.out.find(line); at != std::string::npos; at = l.out.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\n/add\n"), 1u) << l.out;
    EXPECT_EQ(count("\n/notes.txt\n"), 1u) << l.out;
    auto x = vexlkit::Run({"xorriso", "-indev", tmp / "out/new.iso", "-find", "/", "--"}, zanttest::merged());
    EXPECT_EQ(x.out.find("collision"), std::string::npos) << x.out;
}

// Names of up to 255 bytes (the most Linux and Rock Ridge allow) are kept whole: the ones that do not
// fit the directory record continue in a continuation area. isoinfo, xorriso and the kernel's isofs
// read them back, with the files' bytes.
TEST_F(RebuildJob, NamesUpTo255BytesAreKept) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo", "xorriso");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    std::vector<std::string> names;
    // The lengths lie on both sides of several limits. The letter comes from the length, which
    // keeps the names apart from their first byte on: 157 % 26 is 1 and gives 'b', 255 % 26 is 21
    // and gives 'v'.
    for (size_t n : {157, 158, 200, 250, 251, 255}) names.push_back(std::string(n - 4, char('a' + n % 26)) + ".txt");
    std::string cyrillic;
    while (cyrillic.size() < 254) cyrillic += "\xD0\xB6";  // 127 two-byte letters, then one byte
    // 254 bytes of letters and the "x" make 255 bytes but only 128 characters, so a limit counted
    // in characters would not pass for one counted in bytes.
    names.push_back(cyrillic + "x");
    const std::string deep(255, 'D');  // a folder of the longest name, holding the longest names
    std::map<std::string, std::string> files;  // path below the image's root -> bytes
    for (const auto& n : names) {
        // The text holds the start of the name and its length, so a file whose name or extent got
        // mixed up with another's shows wrong bytes.
        files["/long/" + n] = "file " + n.substr(0, 3) + std::to_string(n.size());
        files["/long/" + deep + "/" + n] = "deep " + std::to_string(n.size());
    }
    // The keys begin with "/", so they append directly to the scratch folder's path, and the same
    // keys serve as paths in the image.
    for (const auto& [path, bytes] : files) ASSERT_TRUE(vexlkit::WriteHostFile(tmp.Path() + path, bytes)) << path;
    const std::string link_name(255, 'L');
    // A link's record carries an SL entry for its target besides the long name, so both have to
    // find room.
    fs::create_symlink(names[0], tmp / ("long/" + link_name));
    auto r = run_rebuild(job(tmp / "src.iso", {tmp / "long"}, tmp / "out/new.iso"), {});
    ASSERT_TRUE(r.ok()) << r.error.toStdString();

    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out/new.iso"}, zanttest::merged());
    for (const auto& [path, bytes] : files) EXPECT_NE(l.out.find(path + "\n"), std::string::npos) << path;
    auto x = vexlkit::Run({"xorriso", "-indev", tmp / "out/new.iso", "-find", "/long", "--"}, zanttest::merged());
    EXPECT_EQ(x.code, 0) << x.out;
    // xorriso reports trouble with an image in its messages, and these words would show there even
    // when its exit code is 0.
    for (const char* complaint : {"collision", "SORRY", "FAILURE", "WARNING"})
        EXPECT_EQ(x.out.find(complaint), std::string::npos) << x.out;
    for (const auto& [path, bytes] : files) EXPECT_NE(x.out.find("'" + path + "'"), std::string::npos) << path;
    auto ls = vexlkit::Run({"xorriso", "-indev", tmp / "out/new.iso", "-lsl", "/long", "--"}, zanttest::merged());
    EXPECT_NE(ls.out.find("'" + link_name + "' -> '" + names[0] + "'"), std::string::npos) << ls.out;

    // The checks by isoinfo and xorriso have already run here. What follows needs a kernel to
    // mount the image.
    if (!vexlkit::KernelJudge::Missing().empty()) GTEST_SKIP() << vexlkit::KernelJudge::Missing();
    vexlkit::KernelJudge judge;
    // List() queues the work and gives a number. Run() then does it, and Result() and Complaints()
    // take that number afterwards.
    const int list = judge.List(judge.AddImage(tmp / "out/new.iso"), {"iso9660"});
    ASSERT_TRUE(judge.Run()) << judge.Error();
    const auto& k = judge.Result(list);
    ASSERT_TRUE(k.ok) << k.error << k.dmesg;
    // isofs stops joining NM entries before 254 bytes: a longer name shows as its first NM entry, the
    // start that its record holds beside the identifier, PX and the CE entry.
    auto in_record = [](const std::string& part) {
        // What is left of a 254-byte record for the first NM entry's text: off go 33 fixed bytes,
        // the identifier and its pad byte when its length is even, 36 for PX, 28 for CE and 5 for
        // the NM header. An identifier of 30 or 31 bytes makes the first part 64, and 254 - 64 -
        // 36 - 28 - 5 is 121.
        const int id = int(oem_iso_name(QString::fromUtf8(part.c_str())).size());
        return size_t(254 - (33 + id + (id % 2 == 0 ? 1 : 0)) - 36 - 28 - 5);
    };
    auto kernel_view = [&](const std::string& path) {
        std::string out;
        // Goes through the path one component at a time, starting behind the leading "/". The
        // folder of 255 bytes is shortened by the same rule as the files in it.
        for (size_t at = 1; at < path.size();) {
            size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            const std::string part = path.substr(at, end - at);
            // The limit is in bytes: a name of 251 bytes stays whole, one of 255 is cut to what
            // its record holds.
            out += "/" + (part.size() >= 254 ? part.substr(0, in_record(part)) : part);
            at = end + 1;
        }
        return out;
    };
    // Serves the failure message alone, to show which names the kernel did list.
    std::string listed;
    for (const auto& [path, entry] : k.listing) listed += path + "\n";
    for (const auto& [path, bytes] : files) {
        auto e = k.listing.find(kernel_view(path));
        // Asserted, because the lines below dereference the iterator.
        ASSERT_NE(e, k.listing.end()) << path << "\nlisted:\n" << listed;
        EXPECT_EQ(e->second.size, bytes.size()) << path;
        EXPECT_EQ(e->second.sha256, vexlkit::Sha256Hex(bytes)) << path;
    }
    // The link's own name is 255 bytes long too, so it has to be looked up in its shortened form.
    auto link = k.listing.find(kernel_view("/long/" + link_name));
    ASSERT_NE(link, k.listing.end());
    EXPECT_EQ(link->second.type, 'l');
    EXPECT_EQ(link->second.target, names[0]);
    EXPECT_TRUE(judge.Complaints("isofs", list).empty()) << k.dmesg;
}

// A reader of plain ISO 9660 names sets versions and case aside: no two records of a directory may
// then be equal. The added names stay as they are in the Rock Ridge tree.
TEST_F(RebuildJob, PlainNamesOfADirectoryDifferWithoutVersionAndCase) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    // Three clashes for a reader of plain names: "file;1" and "file" differ only by what looks
    // like a version, the two notes files only by case, and ReadMe.txt meets the source's
    // readme.txt in the root.
    for (const char* name : {"plain/file;1", "plain/file", "plain/Notes.TXT", "plain/notes.txt", "ReadMe.txt"})
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / name, name));
    auto r = run_rebuild(job(tmp / "src.iso", {tmp / "plain", tmp / "ReadMe.txt"}, tmp / "out/new.iso"), {});
    ASSERT_TRUE(r.ok()) << r.error.toStdString();

    auto rr = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out/new.iso"}, zanttest::merged());
    for (const char* path : {"/plain/file;1\n", "/plain/file\n", "/plain/Notes.TXT\n", "/plain/notes.txt\n",
                             "/ReadMe.txt\n", "/readme.txt\n"})
        EXPECT_NE(rr.out.find(path), std::string::npos) << path << rr.out;
    // The plain names, folded as such a reader does: lower case, up to the version, no final '.'.
    auto plain = vexlkit::Run({"isoinfo", "-f", "-i", tmp / "out/new.iso"}, zanttest::merged());
    std::map<std::string, int> seen;
    for (size_t at = 0; at < plain.out.size();) {
        size_t end = plain.out.find('\n', at);
        if (end == std::string::npos) end = plain.out.size();
        std::string path = plain.out.substr(at, end - at);
        at = end + 1;
        // Only the last component is folded. The folder part stays as listed, so names are
        // compared within one directory.
        const size_t slash = path.rfind('/');
        std::string name = path.substr(slash + 1);
        // Without a ';' find gives npos, and substr then keeps the whole name.
        name = name.substr(0, name.find(';'));
        if (name.size() > 1 && name.back() == '.') name.pop_back();
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        // Counts how often each folded path occurs. A clash raises a count to 2 and also makes the
        // map smaller than the number of entries checked next.
        ++seen[path.substr(0, slash + 1) + name];
    }
    EXPECT_EQ(seen.size(), 9u) << plain.out;  // 3 of the source, the folder and 5 files added
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name << "\n" << plain.out;

    if (!vexlkit::KernelJudge::Missing().empty()) GTEST_SKIP() << vexlkit::KernelJudge::Missing();
    vexlkit::KernelJudge judge;
    // "norock" makes the kernel ignore Rock Ridge and show plain names. uniq -d prints only names
    // that occur twice, so a correct image gives just the headings and counts. The root has 7
    // lines: ".", "..", three entries of the source, "plain" and ReadMe.txt. "plain" has 6: ".",
    // ".." and its four files.
    const int job = judge.Script(judge.AddImage(tmp / "out/new.iso"), {"iso9660", 0, "norock"},
                                 "for d in . plain; do echo \"[$d]\"; ls -1a \"$d\" | sort | uniq -d; "
                                 "ls -1a \"$d\" | wc -l; done",
                                 true);
    ASSERT_TRUE(judge.Run()) << judge.Error();
    const auto& k = judge.Result(job);
    ASSERT_TRUE(k.ok) << k.error << k.dmesg;
    // ".", "..", and each entry once.
    EXPECT_EQ(k.output, "[.]\n7\n[plain]\n6\n") << k.dmesg;
}

// Added files keep the host's permission bits and have one link; folders are as the builder makes them.
TEST_F(RebuildJob, AddedFilesKeepTheirPermissionsWithOneLink) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/run.sh", "#!/bin/sh\n"));
    // Set with chmod, so that the umask of the test run has no part in the expected bits: 0750
    // reads as rwxr-x--- and 0640 as rw-r-----.
    ASSERT_EQ(::chmod((tmp / "add/run.sh").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((tmp / "add/notes.txt").c_str(), 0640), 0);
    auto r = run_rebuild(job(tmp / "src.iso", {tmp / "add"}, tmp / "out/new.iso"), {});
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    auto l = vexlkit::Run({"isoinfo", "-R", "-l", "-i", tmp / "out/new.iso"}, zanttest::merged());
    // isoinfo -l: mode, links, owner, group, size, date, name.
    auto line_of = [&](const std::string& name) {
        // isoinfo puts a space behind the name. Together with the two spaces before it and the
        // newline, the match takes the whole name and not the end of a longer one.
        const auto at = l.out.find("  " + name + " \n");
        if (at == std::string::npos) return std::string("?");
        // When no newline comes before the match, rfind gives npos, and adding 1 wraps round to 0,
        // the start of the output.
        const auto start = l.out.rfind('\n', at) + 1;
        return l.out.substr(start, at - start);
    };
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with this text. The "1" behind the mode is the link count.
    EXPECT_EQ(line_of("run.sh").rfind("-rwxr-x---   1 ", 0), 0u) << line_of("run.sh");
    EXPECT_EQ(line_of("notes.txt").rfind("-rw-r-----   1 ", 0), 0u) << line_of("notes.txt");
    EXPECT_EQ(line_of("sub").rfind("dr-xr-xr-x", 0), 0u) << line_of("sub");
}

// A listed file that becomes shorter between the layout and the writing is not stored padded: the job
// fails and names it, the output not made.
TEST_F(RebuildJob, AFileThatShrinksDuringTheBuildFailsNamingIt) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "add/log.txt", vexlkit::Pattern(100000, 3)));
    // The image is composed and written in two calls, without run_rebuild, because the file has to
    // change between them: the layout is made with 100000 bytes, and only 70000 are there when the
    // data is read.
    auto image = make_composed_image(std::make_shared<file_reader>(q(tmp / "src.iso")), "X", {q(tmp / "add")});
    fs::resize_file(tmp / "add/log.txt", 70000);
    std::string error;
    try {
        // Caught here and not left to run_rebuild, so the message can be compared in full.
        write_image_file(*image, q(tmp / "out/new.iso"), {});
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("The file " + tmp / "add/log.txt" + " became shorter while the image was made"),
              std::string::npos)
        << error;
    // There was no output before, so the folder must be empty: neither a partial image nor a
    // temporary file.
    EXPECT_TRUE(names_in(tmp / "out").empty());
}

// A reader that follows no continuation area (7-Zip) finds the Rock Ridge name in the record: whole
// where it fits there beside a shortened identifier (up to 149 bytes), else its first 121 bytes;
// readers that follow the area (isoinfo) see it whole.
TEST_F(RebuildJob, LongNamesStayInTheirRecordWhereTheyFit) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo", "7zz");
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    std::vector<std::string> names;
    // 149 and 150 stand on the two sides of the limit. A whole name needs no CE entry, so its 28
    // bytes go to the name: where 121 bytes fit beside a CE entry, 149 fit without one.
    for (size_t n : {129, 140, 149, 150, 200, 255}) names.push_back(std::string(n - 4, char('a' + n % 26)) + ".txt");
    for (const auto& n : names) ASSERT_TRUE(vexlkit::WriteHostFile(tmp / ("long/" + n), n));
    auto r = run_rebuild(job(tmp / "src.iso", {tmp / "long"}, tmp / "out/new.iso"), {});
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    // -slt prints one "Path = " line for each entry, with no "/" at the start, unlike isoinfo's
    // paths.
    auto seven = vexlkit::Run({"7zz", "l", "-slt", tmp / "out/new.iso"}, zanttest::merged());
    ASSERT_EQ(seven.code, 0) << seven.out;
    auto l = vexlkit::Run({"isoinfo", "-R", "-f", "-i", tmp / "out/new.iso"}, zanttest::merged());
    for (const auto& n : names) {
        // A name of 150 bytes already drops to 121 shown bytes, not 149, because the CE entry that
        // leads to the rest takes its room in the record.
        const std::string shown = n.size() <= 149 ? n : n.substr(0, 121);
        EXPECT_NE(seven.out.find("Path = long/" + shown + "\n"), std::string::npos) << n.size() << "\n" << seven.out;
        EXPECT_NE(l.out.find("/long/" + n + "\n"), std::string::npos) << n.size();
    }
}

// Every failure names the file and the reason, and leaves whatever was at the output path: the
// output's old bytes stay, and no temporary file is left beside it.
struct Failure {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // Prepares the case in the scratch folder; answers the job (the output holds "old image").
    std::function<rebuild_job(RebuildJob&, const vexlkit::TempDir&)> make;
    std::vector<std::string> reasons;  // pieces the error holds ("{tmp}" stands for the scratch folder)
    bool over_source = false;          // the output names the source itself
    bool needs_unprivileged = false;   // permissions do not stop root
};

// Adds the parameter to the existing fixture, so the cases share its scratch folder and helpers
// while the plain tests above run without one.
class RebuildFailure : public RebuildJob, public ::testing::WithParamInterface<Failure> {};

// Puts the scratch folder's path, known only at run time, into the expected texts. Each search
// starts again at the front, so dir must not contain the marker itself or the loop would not end.
// The 5 is the marker's length.
std::string fill(std::string text, const std::string& dir) {
    for (auto at = text.find("{tmp}"); at != std::string::npos; at = text.find("{tmp}"))
        text.replace(at, 5, dir);
    return text;
}

TEST_P(RebuildFailure, NamesTheReasonAndLeavesTheOutput) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    const Failure& c = GetParam();
    if (c.needs_unprivileged && ::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // The source is made before the case is prepared, because several cases link to it, copy it or
    // cut it.
    ASSERT_TRUE(make_source(tmp / "tree", tmp / "src.iso"));
    rebuild_job j = c.make(*this, tmp);
    const std::string output = j.output.toStdString();
    const bool over_source = c.over_source;
    // When the output is the source under some name, its own bytes are what must survive. Writing
    // "old image" there would destroy the source before the job could refuse it.
    const std::string before = over_source ? vexlkit::Slurp(tmp / "src.iso") : "old image";
    // Two cases have no folder to write into: "no/such" does not exist, and for "out/new/" the
    // parent path is "out/new", which does not exist either. The checks after the run are left out
    // for them in the same way.
    if (!over_source && fs::exists(fs::path(output).parent_path())) {
        ASSERT_TRUE(vexlkit::WriteHostFile(output, before));
    }
    const auto folder = fs::path(output).parent_path().string();
    // Taken after the old image is written and before the job runs, so a single name more or less
    // afterwards is the job's doing.
    const auto names = fs::exists(folder) ? names_in(folder) : std::vector<std::string>{};

    auto r = run_rebuild(j, {});
    ASSERT_EQ(r.outcome, job_result::state::failed);
    // Each piece is looked for by itself, so a case fixes the parts of the message that matter and
    // not its whole wording.
    for (const auto& piece : c.reasons)
        EXPECT_NE(r.error.toStdString().find(fill(piece, tmp.Path())), std::string::npos)
            << fill(piece, tmp.Path()) << "\n" << r.error.toStdString();
    if (fs::exists(folder)) {
        EXPECT_EQ(vexlkit::Slurp(over_source ? tmp / "src.iso" : output), before);
        EXPECT_EQ(names_in(folder), names) << "a temporary file stayed";
    }
    // The scratch folder must go again.
    fs::permissions(tmp / "add/sub", fs::perms::owner_all);
    fs::permissions(tmp / "add/notes.txt", fs::perms::owner_all);
}

// Each entry gives the name, the preparation and the expected pieces, then the two flags: a lone
// "true" means over_source, "false, true" means needs_unprivileged. The lambdas run inside the
// test, after SetUp and make_source, and not when this table is built.
const Failure kFailures[] = {
    {"output_is_the_source", [](RebuildJob& t, const vexlkit::TempDir& d) { return t.job(d / "src.iso", {d / "add"}, d / "src.iso"); },
     {"Unable to perform the operation.\n", "over its own source", "{tmp}/src.iso"}, true},
    {"output_is_the_source_spelled_otherwise",
     [](RebuildJob& t, const vexlkit::TempDir& d) { return t.job(d / "src.iso", {}, d / "out/../src.iso"); },
     {"over its own source", "{tmp}/out/../src.iso"}, true},
    {"output_is_a_hard_link_to_the_source",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // A second name for the same inode, so comparing paths, even resolved ones, does not
         // reveal that the output is the source.
         fs::create_hard_link(d / "src.iso", d / "out/src.iso.hard");
         return t.job(d / "src.iso", {}, d / "out/src.iso.hard");
     },
     {"over its own source"}, true},
    {"output_is_a_symbolic_link_to_the_source",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // The output's path lies in another folder and leads to the source only when the link is
         // followed.
         fs::create_symlink(d / "src.iso", d / "out/src.iso.link");
         return t.job(d / "src.iso", {}, d / "out/src.iso.link");
     },
     {"over its own source"}, true},
    {"source_without_a_boot_image",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // This tree has no DOS.IMG and the image is made without boot options, but the added
         // folder is valid, so the missing boot image is the one reason to fail.
         vexlkit::WriteHostFile(d / "plain/readme.txt", "x");
         t.make_source(d / "plain", d / "plain.iso", false);
         return t.job(d / "plain.iso", {d / "add"}, d / "out/new.iso");
     },
     {"Unable to perform the operation.\n", "{tmp}/plain.iso", "no boot image", "DOS.IMG"}},
    {"two_added_items_of_one_name",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // Two different folders, so they are not merged the way one path listed twice is. Both
         // would be "tools" in the image's root, the second also with its trailing slash.
         vexlkit::WriteHostFile(d / "a/tools/x", "a");
         vexlkit::WriteHostFile(d / "b/tools/y", "b");
         return t.job(d / "src.iso", {d / "a/tools", d / "b/tools/"}, d / "out/new.iso");
     },
     {"same name tools", "{tmp}/a/tools\n{tmp}/b/tools"}},
    {"added_file_named_like_a_source_file",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // The source has a readme.txt in its root, and an added file lands in the root under its
         // own name. "add" is listed as well, so the message must pick out the item that clashes.
         vexlkit::WriteHostFile(d / "extra/readme.txt", "mine");
         return t.job(d / "src.iso", {d / "add", d / "extra/readme.txt"}, d / "out/new.iso");
     },
     {"{tmp}/extra/readme.txt", "/readme.txt", "never replaced"}},
    {"added_file_named_like_the_boot_image",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // The boot image is an entry of the source's root like the others, so an added file may
         // not take its place either.
         vexlkit::WriteHostFile(d / "extra/DOS.IMG", "mine");
         return t.job(d / "src.iso", {d / "extra/DOS.IMG"}, d / "out/new.iso");
     },
     {"{tmp}/extra/DOS.IMG", "/DOS.IMG"}},
    {"truncated_source",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         fs::copy_file(d / "src.iso", d / "cut.iso");
         // 102400 bytes are 50 sectors. The descriptors from sector 16 on are still there, but the
         // boot image alone needs 720 sectors, so the source opens and its data is missing.
         fs::resize_file(d / "cut.iso", 100 * 1024);
         return t.job(d / "cut.iso", {d / "add"}, d / "out/new.iso");
     },
     {"damaged or truncated", "{tmp}/cut.iso"}},
    {"missing_source",
     [](RebuildJob& t, const vexlkit::TempDir& d) { return t.job(d / "none.iso", {}, d / "out/new.iso"); },
     {"Cannot open file:\n{tmp}/none.iso\n", "No such file or directory"}},
    {"added_file_too_large",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // 4294967297 bytes, while the 32-bit size in a directory record ends at 4294967295. The
         // file is sparse, so the case does not have to write 4 GiB.
         vexlkit::MakeSparseFile(d / "add/huge.bin", (uint64_t(4) << 30) + 1);
         return t.job(d / "src.iso", {d / "add"}, d / "out/new.iso");
     },
     {"too large", "{tmp}/add/huge.bin"}},
    {"added_path_gone",
     [](RebuildJob& t, const vexlkit::TempDir& d) { return t.job(d / "src.iso", {d / "gone.txt"}, d / "out/new.iso"); },
     {"{tmp}/gone.txt", "No such file or directory"}},
    {"added_file_unreadable",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // The file can still be found and its size read, as that needs rights on the folder
         // alone. Opening it is what fails.
         fs::permissions(d / "add/notes.txt", fs::perms::none);
         return t.job(d / "src.iso", {d / "add"}, d / "out/new.iso");
     },
     {"{tmp}/add/notes.txt", "Permission denied"}, false, true},
    {"added_folder_unreadable",
     [](RebuildJob& t, const vexlkit::TempDir& d) {
         // Here the folder's contents cannot be listed. The job must fail and not leave the folder
         // out or store it empty.
         fs::permissions(d / "add/sub", fs::perms::none);
         return t.job(d / "src.iso", {d / "add"}, d / "out/new.iso");
     },
     {"{tmp}/add/sub", "Permission denied"}, false, true},
    {"output_ends_with_a_slash",
     [](RebuildJob& t, const vexlkit::TempDir& d) { return t.job(d / "src.iso", {d / "add"}, d / "out/new/"); },
     {"Cannot open file:\n{tmp}/out/new/\n", "names a folder"}},
    {"output_folder_missing",
     [](RebuildJob& t, const vexlkit::TempDir& d) { return t.job(d / "src.iso", {}, d / "no/such/new.iso"); },
     {"Cannot open file:\n{tmp}/no/such/new.iso"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RebuildFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that fails in the middle of the image: the target keeps its old bytes.
class failing_reader : public reader {
public:
    // 4 MiB in all, of which the first half can be read, so the failure comes after part of the
    // image has been delivered.
    uint64_t size() override { return 4 << 20; }
    void read(uint64_t offset, void* buffer, uint32_t length) override {
        // Looks at the start of the read only: one that begins below 2 MiB succeeds even if it
        // runs beyond that point.
        if (offset >= (2 << 20)) throw std::runtime_error("read failed");
        std::memset(buffer, 'i', length);
    }
};

TEST(ImageFile, AReadFailureLeavesTheTargetAsItWas) {
    vexlkit::TempDir tmp{"zantfile"};
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "image.iso", "old image"));
    failing_reader image;
    // Called directly, the writer passes the reader's exception on to its caller. run_rebuild, in
    // the tests above, reports failures as an outcome instead.
    EXPECT_THROW(write_image_file(image, q(tmp / "image.iso"), {}), std::runtime_error);
    EXPECT_EQ(vexlkit::Slurp(tmp / "image.iso"), "old image");
    EXPECT_EQ(names_in(tmp.Path()), std::vector<std::string>{"image.iso"});
}

// An entry is "SL", its length, version 1 and a flags byte, then for each component a flags byte,
// a length and the text. "..", "/" and "." are flags 4, 8 and 2 without text. "/a/./b//" gives 5 +
// 2 + 3 + 2 + 3 = 15 bytes: the slashes at the end add no component.
TEST(RockRidgeLink, SlEntries) {
    struct Case {
        const char* target;
        std::vector<uint8_t> entry;
    } cases[] = {
        {"..", {'S', 'L', 7, 1, 0, 0x04, 0}},
        {"/", {'S', 'L', 7, 1, 0, 0x08, 0}},
        {"sub/x", {'S', 'L', 13, 1, 0, 0, 3, 's', 'u', 'b', 0, 1, 'x'}},
        {"/a/./b//", {'S', 'L', 15, 1, 0, 0x08, 0, 0, 1, 'a', 0x02, 0, 0, 1, 'b'}},
    };
    for (const auto& c : cases) EXPECT_EQ(rr_sl_entry(c.target), c.entry) << c.target;
    // The entry's length is one byte, so 255 is the most: 5 for the header, 2 for the component's
    // own header and 248 for the text. One byte more would make 256 and must throw instead of
    // wrapping round to 0.
    EXPECT_EQ(rr_sl_entry(QByteArray(248, 'n')).size(), 255u);
    EXPECT_THROW(rr_sl_entry(QByteArray(249, 'n')), std::runtime_error);
    // 300 is also too much for the component's own length byte, which 249 still fits.
    EXPECT_THROW(rr_sl_entry(QByteArray(300, 'n')), std::runtime_error);
}

}  // namespace
