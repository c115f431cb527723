// Images built through the orv API from host trees, judged by independent readers: pycdlib,
// isoinfo and isovfy (genisoimage), xorriso and osirrox, bsdtar; the extracted trees are compared
// with the source by diff -r.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "../image_host_tree.h"
#include "peer_kit.h"

// POSIX leaves this declaration to the program. It is passed on so that the tools run with the
// test's own environment, PATH included.
extern char** environ;

namespace {

struct RunResult {
    // Stays -1 when the tool could not be started. Otherwise it is the exit code, or 128 plus the
    // signal number if the tool was killed, so signal 9 gives 137.
    int status = -1;
    std::string out;  // stdout and stderr together
};

// Starts the tool without a shell, so blanks and odd characters in paths need no quoting. Both
// output streams go into one pipe, and standard input is /dev/null so that no tool can wait for
// the terminal.
RunResult RunTool(const std::vector<std::string>& args) {
    RunResult r;
    int pipefd[2];
    if (pipe(pipefd) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // posix_spawnp wants non-const pointers. They point into args, which outlives the call, and
    // the list has to end with a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end. While it stays open, read() never reports the end of
    // the output and the loop below would hang.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        r.out = "cannot start " + args[0];
        return r;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int ws = 0;
    // Waiting comes after the output has been read to its end. The other way round, a tool that
    // fills the pipe would block for ever while the parent waits for it.
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    // Sorted so that results compare equal whatever order a tool prints them in.
    std::sort(out.begin(), out.end());
    return out;
}

void WriteBytes(const std::string& path, size_t size, unsigned seed, mode_t mode = 0644) {
    std::string data(size, '\0');
    // Repeatable contents that differ from block to block. 13 x 2048 is a multiple of 256, so
    // without the i >> 11 term each 2048-byte block would look the same and a swapped block would
    // go unnoticed. With seed 1, byte 0 is 31 and byte 2048 is 32.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((seed * 31 + i * 13 + (i >> 11)) & 0xFF);
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    chmod(path.c_str(), mode);
}

void MakeDir(const std::string& path) { mkdir(path.c_str(), 0755); }

// Every path below root, as "/a/b".
void HostPaths(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    if (DIR* d = opendir((root + rel).c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            // The entry goes in before its children, and root itself is never added, so a caller
            // who wants "/" has to put it in.
            out.push_back(rel + "/" + n);
            if (e->d_type == DT_DIR) HostPaths(root, rel + "/" + n, out);
        }
        closedir(d);
    }
}

// remove() deletes files as well as empty directories. It relies on the walk visiting children
// before their directory.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

struct BootChoice {
    std::string file;  // host name of a file in the root
    uint32_t bootable, noEmulation;
};

struct TreeCase {
    // The defaults let a plain case give just a name and a function that fills an empty directory.
    // The flags are positional, so a case that sets a later one has to spell out those before it.
    TreeCase(const char* n, std::function<void(const std::string&)> m, std::vector<BootChoice> b = {},
             bool metadata = false, bool pycdlibCatalog = true, bool libraryRenames = false)
        : name(n),
          make(std::move(m)),
          boot(std::move(b)),
          metadataOnly(metadata),
          pycdlibReadsCatalog(pycdlibCatalog),
          repeatedIdentifiers(libraryRenames) {}
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<BootChoice> boot;
    // The library is told about the files but gets no host path for their data. The test writes
    // the contents into the finished image itself.
    bool metadataOnly;
    // pycdlib stops reading a boot catalog at a non-bootable section entry (its first byte 0x00).
    bool pycdlibReadsCatalog;
    // Identifiers that repeat among siblings are handed to the library, which renames them.
    bool repeatedIdentifiers;
};

void Files(const std::string& d, std::initializer_list<size_t> sizes) {
    int i = 0;
    // The name carries the size, as in f2048.bin, and the seed is the position in the list, so
    // neighbouring files differ in content too.
    for (size_t s : sizes) WriteBytes(d + "/f" + std::to_string(s) + ".bin", s, static_cast<unsigned>(i++));
}

std::vector<TreeCase> Cases() {
    std::vector<TreeCase> v;
    v.push_back({"EmptyRoot", [](const std::string&) {}});
    // Sizes on both sides of the 2048-byte block: 2047 and 2048 take one block, 2049 takes two,
    // and 0 takes none.
    v.push_back({"BlockEdges", [](const std::string& d) { Files(d, {0, 1, 2047, 2048, 2049, 4096, 10000}); }});
    v.push_back({"HiddenEntries", [](const std::string& d) {
                     WriteBytes(d + "/hidden.txt", 100, 1);
                     MakeDir(d + "/hiddendir");
                     WriteBytes(d + "/hiddendir/inner.txt", 3000, 2);
                     WriteBytes(d + "/visible.txt", 5, 3);
                 }});
    v.push_back({"LongNamesAndDepth", [](const std::string& d) {
                     std::string p = d;
                     // Seven directories below the root make eight levels counting the root, the
                     // deepest ISO 9660 allows without relocation.
                     for (int level = 1; level <= 7; ++level) {
                         p += "/level " + std::to_string(level) + " with a rather long directory name";
                         MakeDir(p);
                         WriteBytes(p + "/file at level " + std::to_string(level) + ".txt", 50u * level, level);
                     }
                     for (int i = 0; i < 4; ++i) {
                         // The names differ just in the character before the extension, at
                         // position 44. Cut to 31 characters they would all be the same, so the
                         // identifiers have to be made unique some other way.
                         WriteBytes(d + "/a-file-name-far-longer-than-the-identifier-" + std::to_string(i) + ".text",
                                    100 + i, i);
                         MakeDir(d + "/a directory name far longer than thirty one characters " + std::to_string(i));
                     }
                     WriteBytes(d + "/UPPER.TXT", 10, 9);
                     WriteBytes(d + "/no_extension", 10, 8);
                     WriteBytes(d + "/archive.tar.gz", 10, 7);
                 }});
    // The same long names as above, but here the repeated identifiers are passed on and the
    // library must rename them. The file inside each directory shows that a renamed directory
    // still leads to its own contents.
    v.push_back({"RepeatedIdentifiers",
                 [](const std::string& d) {
                     for (int i = 0; i < 5; ++i) {
                         WriteBytes(d + "/a-file-name-far-longer-than-the-identifier-" + std::to_string(i) + ".text",
                                    100 + i, i);
                         MakeDir(d + "/a directory name far longer than thirty one characters " + std::to_string(i));
                         WriteBytes(d + "/a directory name far longer than thirty one characters " + std::to_string(i) +
                                        "/inner",
                                    10 + i, i);
                     }
                 },
                 {},
                 false,
                 true,
                 true});
    v.push_back({"LongRockRidgeNames", [](const std::string& d) {
                     // 251 characters plus ".txt" make 255, the longest name common Linux file
                     // systems accept.
                     std::string n255(251, 'n');
                     WriteBytes(d + "/" + n255 + ".txt", 300, 1);
                     std::string accents;
                     for (int i = 0; i < 90; ++i) accents += "\xc3\xa9";  // 180 bytes of UTF-8
                     WriteBytes(d + "/" + accents, 20, 2);
                     std::string dir(240, 'd');
                     MakeDir(d + "/" + dir);
                     for (int i = 0; i < 20; ++i)
                         WriteBytes(d + "/" + dir + "/" + std::string(200 + i, 'f'), static_cast<size_t>(i), i);
                     // Around the length where the name no longer fits its record.
                     MakeDir(d + "/edge");
                     // One file for each length from 160 to 225. A directory record's length is a
                     // single byte, so somewhere in this range the name has to continue outside
                     // its record, and an error of one byte at that point would show.
                     for (int i = 160; i <= 225; ++i) WriteBytes(d + "/edge/" + std::string(i, 'e'), 1, i);
                 }});
    v.push_back({"RandomTree", [](const std::string& d) {
                     // A small linear congruential generator with a fixed seed, so the tree is the
                     // same on every run and a failure can be repeated. The low bits of such a
                     // generator repeat quickly, hence the shift by 8.
                     uint32_t seed = 777;
                     auto rnd = [&seed](uint32_t n) {
                         seed = seed * 1103515245u + 12345u;
                         return (seed >> 8) % n;
                     };
                     static const char* const kPieces[] = {"a", "B", "z", "0", " ", ".", "-", "_", "\xc3\xa9", "\xe2\x82\xac"};
                     std::vector<std::string> dirs{d};
                     for (int i = 0; i < 120; ++i) {
                         std::string name;
                         // About a quarter of the names aim for 150 to 249 bytes, the rest for 1
                         // to 20. Pieces are added whole, so a multi-byte character is never cut
                         // in half.
                         uint32_t target = rnd(4) == 0 ? 150 + rnd(100) : 1 + rnd(20);
                         while (name.size() < target) {
                             std::string piece = kPieces[rnd(10)];
                             if (name.size() + piece.size() > 255) break;
                             name += piece;
                         }
                         // The pieces include ".", so the reserved names "." and ".." can come up;
                         // the prefix turns them into ordinary ones.
                         if (name == "." || name == ".." || name.empty()) name = "x" + name;
                         std::string path = dirs[rnd(static_cast<uint32_t>(dirs.size()))] + "/" + name;
                         // A name drawn twice in the same directory is skipped, because writing it
                         // again would replace the earlier entry. The tree can therefore have
                         // fewer than 120 entries.
                         if (access(path.c_str(), F_OK) == 0) continue;
                         if (rnd(4) == 0) {
                             MakeDir(path);
                             // New directories join the list of possible parents, which is how the
                             // tree gains depth.
                             dirs.push_back(path);
                         } else {
                             WriteBytes(path, rnd(3) == 0 ? rnd(20000) : rnd(100), static_cast<unsigned>(i));
                         }
                     }
                 }});
    v.push_back({"DeepTree", [](const std::string& d) {
                     std::string p = d;
                     // Fourteen levels go well past the eight of ISO 9660, so a reader has to find
                     // the real positions through Rock Ridge.
                     for (int level = 1; level <= 14; ++level) {
                         p += "/d" + std::to_string(level);
                         MakeDir(p);
                         WriteBytes(p + "/f.txt", 10u * level, level);
                     }
                 }});
    v.push_back({"EightLevelsForPathTables", [](const std::string& d) {
                     // The top directories are created out of alphabetical order, and each carries
                     // its own chain with a "side" directory at every even level. Path tables are
                     // ordered by level, then parent, then name, so sorting by name alone would
                     // give a wrong table here.
                     for (const char* top : {"b", "ab", "c"}) {
                         std::string p = d + "/" + top;
                         MakeDir(p);
                         for (int level = 2; level <= 8; ++level) {
                             p += "/d" + std::to_string(level);
                             MakeDir(p);
                             if (level % 2 == 0) MakeDir(p + "/side");
                         }
                         WriteBytes(p + "/leaf.dat", 2048, 1);
                     }
                 }});
    v.push_back({"ThousandsOfFilesInOneDirectory", [](const std::string& d) {
                     MakeDir(d + "/many");
                     // 3000 records fill many blocks, and a directory record may not cross a block
                     // boundary, so the padding at block ends is exercised again and again. File
                     // sizes run from 0 to 1800 in steps of 300.
                     for (int i = 0; i < 3000; ++i)
                         WriteBytes(d + "/many/file" + std::to_string(i) + ".dat", static_cast<size_t>(i % 7) * 300,
                                    static_cast<unsigned>(i));
                 }});
    v.push_back({"FilesServedByTheCaller",
                 [](const std::string& d) {
                     Files(d, {0, 100, 2048, 70000});
                     MakeDir(d + "/sub");
                     WriteBytes(d + "/sub/data.bin", 123457, 5);
                 },
                 {},
                 true});
    v.push_back({"OneNoEmulationBootEntry",
                 [](const std::string& d) {
                     // Three blocks of 2048 bytes, which the boot catalog counts as 12 sectors of
                     // 512.
                     WriteBytes(d + "/boot.bin", 3 * 2048, 4);
                     WriteBytes(d + "/readme.txt", 10, 1);
                 },
                 {{"boot.bin", 1, 1}}});
    v.push_back({"FloppyEmulation",
                 [](const std::string& d) { WriteBytes(d + "/dos.img", 1474560, 6); },
                 {{"dos.img", 1, 0}}});
    v.push_back({"SixteenBootEntries",
                 [](const std::string& d) {
                     // Each file is one block longer than the one before, so the sector counts run
                     // from 4 to 64 and two mixed-up entries would be noticed.
                     for (int i = 0; i < 16; ++i) WriteBytes(d + "/boot" + std::to_string(i) + ".bin", 2048u * (i + 1), i);
                 },
                 [] {
                     std::vector<BootChoice> b;
                     for (int i = 0; i < 16; ++i) b.push_back({"boot" + std::to_string(i) + ".bin", 1, 1});
                     return b;
                 }()});
    v.push_back({"BootManagerSet",
                 [](const std::string& d) {
                     for (const char* n : {"bm_mbr", "bm.bin", "bm_stat", "bm_hide"}) WriteBytes(d + "/" + n, 4096, 3);
                 },
                 {{"bm_mbr", 1, 1}, {"bm.bin", 0, 1}, {"bm_stat", 0, 1}, {"bm_hide", 0, 1}},
                 false,
                 false});
    return v;
}

class ImagePeer : public ::testing::TestWithParam<TreeCase> {
protected:
    void SetUp() override {
        // Missing tools skip the test instead of failing it. This comes before the directory is
        // made and the library initialised.
        for (const char* t : {"isoinfo", "isovfy", "xorriso", "osirrox", "bsdtar", "diff"})
            if (!orvpeer::Have(t)) GTEST_SKIP() << t << " is not installed";
        if (access("/usr/bin/python3", X_OK) != 0 || RunTool({"/usr/bin/python3", "-c", "import pycdlib"}).status != 0)
            GTEST_SKIP() << "pycdlib is not installed";
        const char* tmp = getenv("TMPDIR");
        std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/orv_image_peer_XXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        ASSERT_EQ(orvInit(0, 0, nullptr), 0u);
    }
    void TearDown() override {
        orvDone();
        // GoogleTest runs TearDown even after SetUp has skipped, and dir_ is then still empty.
        // FTW_DEPTH hands over children before their directory, as RemoveEntry needs, and FTW_PHYS
        // keeps the walk from following links out of the tree.
        if (!dir_.empty()) nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string dir_;
};

std::string Script() {
    // Without KIT_SOURCE_DIR the script is looked for relative to the working directory, so the
    // test then has to run from the source root.
    const char* src = getenv("KIT_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/orv/test/peer/image_pycdlib_dump.py";
}

// Builds the tree on the host, turns it into an image and asks the library for all block positions
// while the file system object still exists. After that object is destroyed, the image file alone
// is compared with the listing taken during the build and with the tree on the host.
TEST_P(ImagePeer, ReadersAgreeWithTheTree) {
    const TreeCase& c = GetParam();
    std::string tree = dir_ + "/tree", image = dir_ + "/image.iso";
    MakeDir(tree);
    c.make(tree);

    std::vector<std::string> listing;
    std::map<std::string, ORV_HANDLE> rootNodes;
    std::vector<std::pair<ORV_HANDLE, std::string>> files;
    orvtest::HostTreeOptions options;
    options.listing = &listing;
    options.rootNodes = &rootNodes;
    options.files = &files;
    options.metadataOnly = c.metadataOnly;
    // Normally the tree builder supplies unique identifiers, which makes the ISO paths
    // predictable. For the repeated case it does not, and the comparison further down has to leave
    // those paths out.
    options.uniqueIdentifiers = !c.repeatedIdentifiers;
    ORV_HANDLE fs = 0;
    ASSERT_EQ(orvtest::BuildFromHostTree(tree, &fs, options), 0u);
    ASSERT_EQ(orvPutFSVolumeIdentifier(fs, "PEER_TEST"), 0u);
    // Boot images are named by their nodes and have to be added before orvBuildImage; their block
    // positions are asked for afterwards.
    for (const BootChoice& b : c.boot)
        ASSERT_EQ(orvAddISO9660BootImageFile(fs, b.bootable, b.noEmulation, 0, 0, 0, rootNodes.at(b.file)), 0u);
    ASSERT_EQ(orvBuildImage(fs), 0u);
    ASSERT_EQ(orvtest::WriteImage(fs, image), 0u);
    uint32_t blocks = 0;
    ASSERT_EQ(orvGetImageSizeInLBs(fs, &blocks), 0u);

    // The caller serves the data of files added without a host path.
    if (c.metadataOnly) {
        // Opened for reading and writing together, because an output stream alone would truncate
        // the image. The data goes to exactly the blocks the library reserved for each file.
        std::fstream img(image, std::ios::in | std::ios::out | std::ios::binary);
        for (auto& [node, host] : files) {
            uint32_t lba = 0;
            ASSERT_EQ(orvGetFileLocation(node, &lba), 0u);
            std::ifstream in(host, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Widened before multiplying, since a block number times 2048 can exceed 32 bits.
            img.seekp(static_cast<std::streamoff>(lba) * 2048);
            img.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
    }
    std::vector<std::string> bootLines;
    for (const BootChoice& b : c.boot) {
        uint32_t lba = 0;
        ASSERT_EQ(orvGetFileLocation(rootNodes.at(b.file), &lba), 0u);
        struct stat st;
        ASSERT_EQ(stat((tree + "/" + b.file).c_str(), &st), 0);
        // Rounded up to whole 2048-byte blocks and then counted in 512-byte sectors: 6144 bytes
        // give 3 x 4 = 12.
        uint32_t sectors = static_cast<uint32_t>((st.st_size + 2047) / 2048 * 4);
        // El Torito media types: 0 for no emulation, 1 for a 1.2 MB floppy, 2 for 1.44 MB and 3
        // for 2.88 MB, chosen by sector count.
        uint32_t media = b.noEmulation ? 0 : sectors == 2880 ? 2 : sectors == 2400 ? 1 : sectors == 5760 ? 3 : 0;
        // 0x88 marks a bootable entry and is printed in decimal, so a bootable image of 12 sectors
        // without emulation begins "B 136 0 0 12". With emulation the entry loads a single sector,
        // whatever the image size.
        bootLines.push_back("B " + std::to_string(b.bootable ? 0x88 : 0) + " " + std::to_string(media) + " 0 " +
                            std::to_string(b.noEmulation ? sectors : 1) + " " + std::to_string(lba));
    }
    ASSERT_EQ(orvDestroyFileSystem(&fs), 0u);
    std::sort(listing.begin(), listing.end());
    std::sort(bootLines.begin(), bootLines.end());

    // pycdlib: tree, Rock Ridge names and modes, hidden flags, both path tables, boot entries.
    if (c.pycdlibReadsCatalog) {
        RunResult py = RunTool({"/usr/bin/python3", Script(), image});
        ASSERT_EQ(py.status, 0) << py.out;
        EXPECT_EQ(Lines(py.out, "V "), std::vector<std::string>{"V PEER_TEST"});
        EXPECT_TRUE(Lines(py.out, "norr").empty());
        EXPECT_TRUE(Lines(py.out, "S ").empty()) << py.out;
        std::vector<std::string> got = Lines(py.out, "N ");
        if (c.repeatedIdentifiers) {
            // The library chose the identifiers: compare all but the ISO 9660 path.
            auto strip = [](std::vector<std::string> v) {
                // A row starts with "N " and the ISO path. Searching from index 2 skips the blank
                // after the tag and finds the one behind the path, so tag and path are both cut
                // off. The rows must be sorted again, because the path was their sort key.
                for (std::string& l : v) l = l.substr(l.find(' ', 2));
                std::sort(v.begin(), v.end());
                return v;
            };
            EXPECT_EQ(strip(got), strip(listing));
            // The library may choose any identifiers, but they must differ: a repeated path would
            // make the set smaller than the list.
            std::set<std::string> paths;
            for (const std::string& l : got) paths.insert(l.substr(0, l.find(' ', 2)));
            EXPECT_EQ(paths.size(), got.size());
        } else {
            EXPECT_EQ(got, listing);
        }
        EXPECT_EQ(Lines(py.out, "B "), bootLines);
    }

    // isovfy checks sorting, '.' and '..', extents and Rock Ridge entries. It also lists every record
    // whose flags hold more than the directory bit, so hidden entries are listed without an error.
    RunResult vfy = RunTool({"isovfy", image});
    EXPECT_EQ(vfy.status, 0) << vfy.out;
    {
        bool hidden = false;
        std::stringstream ss(vfy.out);
        std::string line;
        while (std::getline(ss, line)) {
            // Any line besides these three must be a record listed for its flags: 1 is hidden and
            // 3 is hidden plus directory. Everything else counts as an error, as does a flagged
            // line that also carries "***" or "BAD".
            if (line.rfind("Root at extent", 0) == 0 || line == "[0 0]" || line == "No errors found") continue;
            bool flagged = line.find("Flags=(1)") != std::string::npos || line.find("Flags=(3)") != std::string::npos;
            EXPECT_TRUE(flagged && line.find("***") == std::string::npos && line.find("BAD") == std::string::npos)
                << line;
            hidden = true;
        }
        // With hidden entries in the output the "No errors found" line cannot be counted on, so it
        // is demanded only when no record was listed.
        if (!hidden) {
            EXPECT_NE(vfy.out.find("No errors found"), std::string::npos) << vfy.out;
        }
    }

    RunResult info = RunTool({"isoinfo", "-d", "-i", image});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Volume id: PEER_TEST"), std::string::npos) << info.out;
    // The size in the volume descriptor must equal the block count the library reported. The
    // newline keeps 120 from matching 1200.
    EXPECT_NE(info.out.find("Volume size is: " + std::to_string(blocks) + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Rock Ridge signatures version 1 found"), std::string::npos) << info.out;
    if (!c.boot.empty()) {
        EXPECT_NE(info.out.find("El Torito"), std::string::npos) << info.out;
    }

    // isoinfo -R -l lists every Rock Ridge name once.
    RunResult ls = RunTool({"isoinfo", "-R", "-l", "-i", image});
    EXPECT_EQ(ls.status, 0) << ls.out;
    std::vector<std::string> names, wantNames;
    {
        std::stringstream ss(ls.out);
        std::string line;
        while (std::getline(ss, line)) {
            // The name follows the bracketed extent column. Lines without that column, such as
            // directory headings, are passed over.
            size_t at = line.find("]  ");
            if (at == std::string::npos) continue;
            std::string n = line.substr(at + 3);
            if (!n.empty() && n.back() == ' ') n.pop_back();  // isoinfo ends each name with one blank
            if (n != "." && n != "..") names.push_back(n);
        }
        for (const std::string& l : listing) {
            std::stringstream ls2(l);
            std::string tag, path, kind, size, hidden, name;
            ls2 >> tag >> path >> kind >> size >> hidden;
            std::getline(ls2, name);
            // The name may contain blanks, so it is taken as all that lies between the leading
            // blank and the last one, leaving out the final field. From " a b 644" this gives "a
            // b".
            name = name.substr(1, name.rfind(' ') - 1);
            wantNames.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::sort(wantNames.begin(), wantNames.end());
    }
    EXPECT_EQ(names, wantNames);

    // xorriso lists the same tree by Rock Ridge paths, and the same boot entries.
    RunResult find = RunTool({"xorriso", "-indev", image, "-find", "/", "-exec", "lsdl", "--"});
    EXPECT_EQ(find.status, 0) << find.out;
    // The messages are searched as well as the exit status, so a problem xorriso merely prints
    // also fails the test.
    EXPECT_EQ(find.out.find("FAILURE"), std::string::npos) << find.out;
    EXPECT_EQ(find.out.find("SORRY"), std::string::npos) << find.out;
    {
        std::vector<std::string> got, want{"/"};
        // Rows of a long listing start with the file type, '-' for files and 'd' for directories,
        // which leaves out xorriso's own messages.
        for (const char* prefix : {"-", "d"})
            for (const std::string& l : Lines(find.out, prefix)) {
                size_t at = l.find(" '/");
                // Takes the path out of its single quotes: the start skips the blank and the
                // opening quote, and the length leaves off the closing one.
                if (at != std::string::npos && l.back() == '\'') got.push_back(l.substr(at + 2, l.size() - at - 3));
            }
        HostPaths(tree, "", want);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    if (!c.boot.empty()) {
        RunResult el = RunTool({"xorriso", "-indev", image, "-report_el_torito", "plain"});
        EXPECT_EQ(el.status, 0) << el.out;
        std::vector<std::string> imgs = Lines(el.out, "El Torito boot img :");
        ASSERT_EQ(imgs.size(), c.boot.size()) << el.out;
        std::vector<std::string> want, got;
        for (size_t i = 0; i < c.boot.size(); ++i) {
            uint32_t lba = std::stoul(bootLines[0].substr(bootLines[0].rfind(' ')));
            (void)lba;
            std::stringstream row(imgs[i]);
            std::string w[6], n, pltf, bootable, emul;
            // The row label "El Torito boot img :" is five words, read into w and ignored. The
            // next word is the entry number, which starts at 1, hence the - 1 when looking up the
            // matching choice.
            row >> w[0] >> w[1] >> w[2] >> w[3] >> w[4] >> n >> pltf >> bootable >> emul;
            got.push_back(bootable + " " + emul);
            const BootChoice& b = c.boot[std::stoul(n) - 1];
            want.push_back(std::string(b.bootable ? "y" : "n") + " " + (b.noEmulation ? "none" : "fd1.4"));
        }
        EXPECT_EQ(got, want) << el.out;
    }

    // Extracted by two readers, the trees equal the source.
    std::string ex1 = dir_ + "/osirrox", ex2 = dir_ + "/bsdtar";
    RunResult ox = RunTool({"osirrox", "-indev", image, "-extract", "/", ex1});
    EXPECT_EQ(ox.status, 0) << ox.out;
    RunResult d1 = RunTool({"diff", "-r", tree, ex1});
    EXPECT_EQ(d1.status, 0) << d1.out;
    // bsdtar -C changes into a directory that must already exist, while osirrox is given a target
    // path that is not there yet.
    MakeDir(ex2);
    RunResult bt = RunTool({"bsdtar", "-x", "-f", image, "-C", ex2});
    EXPECT_EQ(bt.status, 0) << bt.out;
    RunResult d2 = RunTool({"diff", "-r", tree, ex2});
    EXPECT_EQ(d2.status, 0) << d2.out;
}

// GoogleTest finds this through the argument's namespace and prints the case name in messages;
// without it a parameter would be shown as raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trees, ImagePeer, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.name); });

}  // namespace
