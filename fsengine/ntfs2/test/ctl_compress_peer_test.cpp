// Control codes 55, 57, 59 and 61 on a volume made by mkntfs: a tree compressed and uncompressed
// through its directory, a file's all-zero compression units given up, a directory marked so that
// new files are compressed; ntfscat reads every file unchanged, istat shows the flags and runs,
// ntfsfix finds nothing. Progress totals, path messages, cancel words and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexl/driver/Tokens.h"
#include "NtfsDir.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Pattern.h"
#include "vexlkit/TempDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;

// Drives the compression and sparse control codes through Ctl, which addresses an open node by its
// token, and checks each step from outside with ntfscat, istat and ntfsfix. Text yields exactly n
// bytes of repetitive lines, the last one cut short, while vexlkit::Pattern supplies the other
// data. Token lends a progress sink or cancel word to the driver for one scope. Record numbers are
// collected while mounted, because istat is asked by number and DataLine picks the flags out of
// its output.
std::string Text(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a text that compresses well\n";
    s.resize(n);
    return s;
}

// Issues a token for the object and releases it at the end of the scope. The object must outlive
// it, so the tests declare the object first, and a Token should not be copied, since each copy
// would release the same value.
struct Token {
    std::uint32_t value;
    kit::TokenTable::Kind kind;
    Token(void* object, kit::TokenTable::Kind k) : value(kit::TokenTable::Instance().Issue(object, k)), kind(k) {}
    ~Token() { kit::TokenTable::Instance().Release(value, kind); }
};

// The node must stay open for the whole call, as its token stands for it in the request. The out
// word is stored even on failure, and is 0 if the driver wrote nothing.
VexlStatus Ctl(ntfskit::MountedNtfs& m, std::uint32_t code, FsNode* node, std::vector<std::uint32_t> words,
               std::uint32_t* out = nullptr) {
    // The node token is at 0, the words start at 8, and four zero bytes close the buffer: three
    // words make 8 + 12 + 4 = 24 bytes.
    std::vector<std::uint8_t> in(8 + 4 * words.size() + 4, 0);
    StoreLe32(in.data(), node->Token());
    for (std::size_t i = 0; i < words.size(); ++i) StoreLe32(in.data() + 8 + 4 * i, words[i]);
    std::uint8_t o[4] = {};
    std::uint32_t returned = 0;
    const VexlStatus s = m.Ntfs()->IoControl(code, in.data(), static_cast<std::uint32_t>(in.size()), o, sizeof o, &returned);
    if (out != nullptr) *out = LoadLe32(o);
    return s;
}

// istat's line for the unnamed $DATA of a record ("$DATA (128-1)   Name: N/A   Non-Resident, Compressed ...").
std::string DataLine(const std::string& img, std::uint32_t record) {
    const std::string out = Out({"istat", img, std::to_string(record)});
    std::size_t at = out.find("$DATA (128-");
    // Empty if the record has no such attribute, which makes a check for a flag fail and a check
    // for its absence pass. Without a final newline the count is huge and substr stops at the end
    // of the text.
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The first mount compresses the tree, the second undoes it and then gives up zero clusters. The
// contents in files never change, so the same map serves both rounds of ntfscat.
TEST(PeerCtlCompress, TreesFilesAndDirectories) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfscat", "istat");
    const vexlkit::TempDir tmp("ntfsctlcomp");
    const std::string dir = tmp.Path(), img = dir + "/c.img";
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32).Cluster(4096)).code, 0);
    // With 4096-byte clusters a compression unit is 16 clusters, or 65536 bytes. This file is
    // exactly one unit of zeros and one unit of pattern.
    std::string zeros(16 * 4096, '\0');
    zeros += vexlkit::Pattern(16 * 4096, 9);
    const std::map<std::string, std::string> files = {
        {"/t/text", Text(60000)},
        {"/t/small", "tiny"},
        {"/t/Long File Name.txt", Text(20000)},
        {"/t/sub/rand", vexlkit::Pattern(70000, 5)},
        {"/t/sub/deeper/zeros", zeros},
    };
    std::map<std::string, std::uint32_t> rec;
    {
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        for (const char* d : {"/t", "/t/sub", "/t/sub/deeper", "/later"})
            ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, d), VEXL_SUCCESS);
        // DOS twins for the long name
        std::uint8_t one[4];
        StoreLe32(one, 1);
        ASSERT_EQ(m.Ntfs()->IoControl(CtlSetOptionBit, one, 4, nullptr, 0, nullptr), VEXL_SUCCESS);
        for (const auto& [path, data] : files) {
            ASSERT_EQ(m.WriteFile(path, data), VEXL_SUCCESS) << path;
            rec[path] = m.Record(path);
        }
        FsEntryInfo info{};
        ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/t/Long File Name.txt", &info), VEXL_SUCCESS);
        // Makes sure the twin really exists; otherwise the check that the path is reported once
        // would prove nothing.
        ASSERT_NE(info.shortNameLength, 0u);

        FsDir* t = nullptr;
        ASSERT_EQ(m.Ntfs()->Root()->OpenSubdir(VEXL_NAME_8BIT, "t", 1, &t), VEXL_SUCCESS);
        // a cancel word that is set stops the walk before it starts
        std::uint32_t word = 1;
        {
            Token cancel(&word, kTokenCancelWord);
            // The words are compress, walk the tree, and a token. Here the top bit of the second
            // word goes with a cancel word in the third, where the calls below pass a progress
            // sink.
            EXPECT_EQ(Ctl(m, CtlSetCompression, t, {1, 0x80000001u, cancel.value}), VEXL_ERR_CANCELLED);
        }
        EXPECT_EQ(Ctl(m, CtlSetCompression, t, {1, 1, 0x7FFFF}),
                  VEXL_ERR_INVALID_PARAMETER);  // a sink token of nothing
        vexlkit::RecordingProgress sink;
        {
            Token s(&sink, kTokenProgress);
            ASSERT_EQ(Ctl(m, CtlSetCompression, t, {1, 1, s.value}), VEXL_SUCCESS);
        }
        const auto& events = sink.Events();
        EXPECT_NE(std::find(events.begin(), events.end(), "SetTotal:7"), events.end());
        // As many steps as announced, so the progress ends at its total.
        EXPECT_EQ(std::count(events.begin(), events.end(), "Advance:1"), 7);
        const std::vector<std::string> paths = sink.Messages(2);
        EXPECT_EQ(paths.size(), 7u);
        // The file has two directory entries, a long and a DOS name, but must be handled once and
        // reported by its long name.
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/t/Long File Name.txt"), 1);
        std::uint32_t flag = 0;
        ASSERT_EQ(Ctl(m, CtlIsCompressed, t, {}, &flag), VEXL_SUCCESS);
        // The directory itself is marked too, not just what lies below it.
        EXPECT_EQ(flag, 1u);
        EXPECT_EQ(m.Ntfs()->Root()->CloseSubdir(t), VEXL_SUCCESS);
        // a directory marked alone: what is made in it later is compressed
        FsDir* later = nullptr;
        ASSERT_EQ(m.Ntfs()->Root()->OpenSubdir(VEXL_NAME_8BIT, "later", 5, &later), VEXL_SUCCESS);
        // The second word is 0, so there is no walk, and the third is 0, so there is no sink.
        ASSERT_EQ(Ctl(m, CtlSetCompression, later, {1, 0, 0}), VEXL_SUCCESS);
        EXPECT_EQ(m.Ntfs()->Root()->CloseSubdir(later), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/later/new", Text(50000)), VEXL_SUCCESS);
        rec["/later/new"] = m.Record("/later/new");
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [path, data] : files) {
        EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
        const std::string line = DataLine(img, rec[path]);
        // The 4 bytes of /t/small fit inside its record, so nothing is claimed about its flag.
        if (data.size() > 1000) {
            EXPECT_TRUE(Contains(line, "Compressed")) << path << ": " << line;
        }
    }
    EXPECT_TRUE(Contains(DataLine(img, rec["/later/new"]), "Compressed"));
    EXPECT_EQ(Out({"ntfscat", img, "/later/new"}), Text(50000));

    {   // back to plain data; then the zero units of one file given up
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        FsDir* t = nullptr;
        ASSERT_EQ(m.Ntfs()->Root()->OpenSubdir(VEXL_NAME_8BIT, "t", 1, &t), VEXL_SUCCESS);
        // This has to come before the sparse call: once the file is plain again its zeros occupy
        // clusters, and these are what can be freed.
        ASSERT_EQ(Ctl(m, CtlSetCompression, t, {0, 1, 0}), VEXL_SUCCESS);
        EXPECT_EQ(m.Ntfs()->Root()->CloseSubdir(t), VEXL_SUCCESS);

        VexlHandle h = 0;
        ASSERT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/t/sub/deeper"), VEXL_SUCCESS);
        FsFile* z = nullptr;
        // The file is opened through the current directory's node, so it is closed before the
        // current directory goes back to the root.
        FsDir* deeper = m.Ntfs()->CurrentDir();
        ASSERT_NE(deeper, nullptr);
        ASSERT_EQ(deeper->OpenFile(VEXL_NAME_8BIT, "zeros", 5, &z), VEXL_SUCCESS);
        vexlkit::RecordingProgress sink;
        std::uint32_t freed = 0;
        {
            Token s(&sink, kTokenProgress);
            // The first word is 0 here for a single file; the other test passes 1 to have a
            // directory walked.
            ASSERT_EQ(Ctl(m, CtlMakeSparse, z, {0, s.value}, &freed), VEXL_SUCCESS);
        }
        // Just the zero unit goes: 65536 / 4096 = 16 clusters. The pattern unit stays.
        EXPECT_EQ(freed, 16u);
        ASSERT_EQ(sink.Messages(1).size(), 1u);
        EXPECT_EQ(sink.Messages(1)[0], "16 clusters of file \"/t/sub/deeper/zeros\" are made sparsed");
        std::uint32_t flag = 0;
        ASSERT_EQ(Ctl(m, CtlIsSparse, z, {}, &flag), VEXL_SUCCESS);
        EXPECT_EQ(flag, 1u);
        // nothing more to give up the second time
        ASSERT_EQ(Ctl(m, CtlMakeSparse, z, {0, 0}, &freed), VEXL_SUCCESS);
        EXPECT_EQ(freed, 0u);
        // encrypted data is not compressed
        ASSERT_EQ(m.Ntfs()->SetNodeDataFlags(z, 0x4000, 0), VEXL_SUCCESS);
        EXPECT_EQ(Ctl(m, CtlSetCompression, z, {1, 0, 0}), VEXL_ERR_INVALID_PARAMETER);
        // Takes the encryption flag off again. Only the flag was set and the data is still plain,
        // so leaving it would mislead the tools that read the file below.
        ASSERT_EQ(m.Ntfs()->SetNodeDataFlags(z, 0, 0x4000), VEXL_SUCCESS);
        EXPECT_EQ(deeper->CloseFile(z), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_SUCCESS);
        (void)h;
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [path, data] : files) {
        EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
        // The small file is included here, because no file may keep the flag after the walk.
        EXPECT_FALSE(Contains(DataLine(img, rec[path]), "Compressed")) << path;
    }
    // Being sparse is a flag of its own and remains although compression is gone.
    EXPECT_TRUE(Contains(DataLine(img, rec["/t/sub/deeper/zeros"]), "Sparse"));
    // istat lists the runs: the first unit holds no cluster any more
    const std::string runs = Out({"istat", img, std::to_string(rec["/t/sub/deeper/zeros"])});
    EXPECT_TRUE(Contains(runs, "Sparse")) << runs;
}

// Files that ntfs-3g compressed (through its FUSE mount) are uncompressed and compressed again by us,
// and given up their zero units; ntfscat and istat judge each step.
TEST(PeerCtlCompress, DataThatNtfs3gCompressed) {
    // Starts from data that another implementation compressed, so reading it does not depend on
    // our own compressor.
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfs-3g", "ntfsfix", "ntfscat", "istat", "python3");
    const vexlkit::TempDir tmp("ntfsctlcomp");
    const std::string dir = tmp.Path(), img = dir + "/g.img", mnt = dir + "/mnt";
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16).Cluster(4096)).code, 0);
    std::filesystem::create_directory(mnt);
    // Mounting through FUSE may not be possible on a machine even with ntfs-3g installed, so this
    // skips the test and does not fail it.
    if (vexlkit::RunProgram({"ntfs-3g", "-o", "compression", img, mnt}) != 0) GTEST_SKIP() << "no FUSE mount here";
    {
        // The block closes the stream, so the script is fully written before python3 reads it.
        std::ofstream py(dir + "/fill.py");
        // The directory gets the compressed attribute (0x800, big-endian in this xattr) before the
        // files are made, so that they inherit it. "mixed" is 131072 zero bytes followed by 50000
        // bytes of text.
        py << "import os, sys\n"
              "m = sys.argv[1]\n"
              "os.mkdir(os.path.join(m, 'c'))\n"
              "os.setxattr(os.path.join(m, 'c'), 'system.ntfs_attrib_be', (0x800).to_bytes(4, 'big'))\n"
              "text = ''.join('line %d of the compressed text\\n' % i for i in range(3000)).encode()\n"
              "open(os.path.join(m, 'c/text'), 'wb').write(text)\n"
              "open(os.path.join(m, 'c/mixed'), 'wb').write(b'\\0' * 131072 + text[:50000])\n";
    }
    // The result is kept and checked after unmounting, so a failed script does not leave the
    // volume mounted.
    const int made = vexlkit::RunProgram({"python3", dir + "/fill.py", mnt});
    ntfskit::UnmountFuse(mnt);
    ASSERT_EQ(made, 0);
    std::map<std::string, std::string> before;
    std::map<std::string, std::uint32_t> rec;
    for (const char* f : {"/c/text", "/c/mixed"}) {
        before[f] = Out({"ntfscat", img, f});
        // Guards the later comparisons: if ntfscat had printed nothing, two empty strings would
        // match.
        ASSERT_GT(before[f].size(), 50000u) << f;
    }
    {
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        for (const auto& [path, data] : before) rec[path] = m.Record(path);
        // If ntfs-3g had stored the file plain, the steps below would pass without testing
        // anything.
        ASSERT_TRUE(Contains(DataLine(img, rec["/c/text"]), "Compressed")) << "ntfs-3g did not compress";
        FsDir* c = nullptr;
        ASSERT_EQ(m.Ntfs()->Root()->OpenSubdir(VEXL_NAME_8BIT, "c", 1, &c), VEXL_SUCCESS);
        ASSERT_EQ(Ctl(m, CtlSetCompression, c, {0, 1, 0}), VEXL_SUCCESS);
        EXPECT_EQ(m.Ntfs()->Root()->CloseSubdir(c), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [path, data] : before) {
        EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
        EXPECT_FALSE(Contains(DataLine(img, rec[path]), "Compressed")) << path;
    }
    {
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        FsDir* c = nullptr;
        ASSERT_EQ(m.Ntfs()->Root()->OpenSubdir(VEXL_NAME_8BIT, "c", 1, &c), VEXL_SUCCESS);
        std::uint32_t freed = 0;
        ASSERT_EQ(Ctl(m, CtlMakeSparse, c, {1, 0}, &freed), VEXL_SUCCESS);
        // 131072 / 4096 = 32 clusters, or two whole units. The text after them frees nothing.
        EXPECT_EQ(freed, 32u);  // the 128 KiB of zeros at the head of "mixed"
        // Compresses files again after one of them was made sparse, so both states meet in
        // "mixed".
        ASSERT_EQ(Ctl(m, CtlSetCompression, c, {1, 1, 0}), VEXL_SUCCESS);
        EXPECT_EQ(m.Ntfs()->Root()->CloseSubdir(c), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [path, data] : before) {
        // The contents are compared with what ntfscat read before our driver first touched the
        // volume.
        EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
        EXPECT_TRUE(Contains(DataLine(img, rec[path]), "Compressed")) << path;
    }
}

}  // namespace
