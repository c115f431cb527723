// Control code 32 on a volume made by mkntfs: deleted files leave their bytes in free clusters and
// in unused FILE records; after the wipe no byte of them is left anywhere in the image, every free
// cluster holds the caller's pattern, ntfsfix finds nothing and every file reads as ntfscat gave it
// before. Refusals (open files), cancels and the result counters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexlkit/Expect.h"
#include "vexlkit/TempDir.h"
#include "vexl/driver/Tokens.h"
#include "NtfsDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;

const std::string kMarker = "PLANTED-SECRET-";

std::string ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Data that never holds the marker.
std::string Live(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return s;
}

std::string Planted(std::size_t n) {
    std::string s;
    while (s.size() < n) s += kMarker;
    s.resize(n);
    return s;
}

// Tokens for the sink and the fill routine of a request, given back when the test ends.
struct Tokens {
    std::vector<std::pair<std::uint32_t, kit::TokenTable::Kind>> issued;
    std::uint32_t Issue(void* object, kit::TokenTable::Kind kind) {
        const std::uint32_t t = kit::TokenTable::Instance().Issue(object, kind);
        issued.emplace_back(t, kind);
        return t;
    }
    ~Tokens() {
        for (auto& [t, k] : issued) kit::TokenTable::Instance().Release(t, k);
    }
};

VexlStatus Wipe(ntfskit::MountedNtfs& m, std::uint32_t sinkToken, std::uint32_t flags, std::uint32_t fillToken,
                std::uint32_t* result) {
    std::uint8_t in[12];
    StoreLe32(in, sinkToken);
    StoreLe32(in + 4, flags);
    StoreLe32(in + 8, fillToken);
    std::uint8_t out[24] = {};
    std::uint32_t returned = 0;
    const VexlStatus s = m.Ntfs()->IoControl(CtlWipe, in, sizeof in, out, sizeof out, &returned);
    for (int i = 0; i < 6; ++i) result[i] = LoadLe32(out + 4 * i);
    return s;
}

void FillFF(void* bytes, std::uint32_t count) { std::memset(bytes, 0xFF, count); }

TEST(PeerCtlWipe, DeletedDataIsGoneAndFilesStay) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfscat", "icat");
    const vexlkit::TempDir tmp("ntfsctlwipe");
    const std::string dir = tmp.Path(), img = dir + "/w.img";
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32).Cluster(4096)).code, 0);
    const std::map<std::string, std::string> files = {
        {"/keep-big", Live(200000, 1)},     {"/keep-small", Live(300, 2)},
        {"/sub/keep-mid", Live(9000, 3)},   {"/sub/keep-tiny", Live(12, 4)},
    };
    {
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/sub"), VEXL_SUCCESS);
        for (int i = 0; i < 12; ++i) {
            // big ones leave clusters, small ones leave resident data in their old records
            ASSERT_EQ(m.WriteFile("/gone-big-" + std::to_string(i), Planted(70000 + 4096 * i)), VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/sub/gone-small-" + std::to_string(i), Planted(400)), VEXL_SUCCESS);
        }
        for (const auto& [path, data] : files) ASSERT_EQ(m.WriteFile(path, data), VEXL_SUCCESS);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/gone-big-" + std::to_string(i)).c_str()), VEXL_SUCCESS);
            ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/sub/gone-small-" + std::to_string(i)).c_str()), VEXL_SUCCESS);
        }
    }
    ASSERT_NE(ReadImage(img).find(kMarker), std::string::npos) << "nothing planted: nothing to judge";
    std::map<std::string, std::string> before;
    for (const auto& [path, data] : files) {
        before[path] = Out({"ntfscat", img, path});
        ASSERT_EQ(before[path], data) << path;
    }

    {   // an open file refuses the wipe before anything is written
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        vexlkit::RecordingProgress sink;
        Tokens tokens;
        VexlHandle h = 0;
        ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/sub/keep-mid", 0), VEXL_SUCCESS);
        std::uint32_t k[6] = {};
        EXPECT_EQ(Wipe(m, tokens.Issue(&sink, kTokenProgress), 3, 0, k), VEXL_ERR_CANCELLED);
        ASSERT_EQ(sink.Messages(1).size(), 1u);
        EXPECT_EQ(sink.Messages(1)[0], "This operation requires no opened files and/or direcrories");
        EXPECT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);
        // a sink token that names nothing
        EXPECT_EQ(Wipe(m, 0x7FFFF, 3, 0, k), VEXL_ERR_INVALID_PARAMETER);
    }
    ASSERT_NE(ReadImage(img).find(kMarker), std::string::npos);

    {   // cancelled in the free-space pass: an error, and the tails stay for later
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        vexlkit::RecordingProgress sink;
        sink.SetVerbose(false);
        sink.CancelAfter(0);
        Tokens tokens;
        std::uint32_t k[6] = {};
        EXPECT_EQ(Wipe(m, tokens.Issue(&sink, kTokenProgress), 3, 0, k), VEXL_ERR_CANCELLED);
        EXPECT_EQ(k[0] + k[1] + k[2], 0u);
    }

    std::uint64_t freeBefore = 0;
    {   // the whole wipe, without input: free clusters and tails, zeros
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        std::uint8_t data[104];
        ASSERT_EQ(m.Ntfs()->IoControl(CtlGetNtfsVolumeData, nullptr, 0, data, sizeof data, nullptr), VEXL_SUCCESS);
        freeBefore = LoadLe64(data + 24);
        std::uint8_t out[24] = {};
        std::uint32_t returned = 0;
        ASSERT_EQ(m.Ntfs()->IoControl(CtlWipe, nullptr, 0, out, sizeof out, &returned), VEXL_SUCCESS);
        EXPECT_EQ(returned, 24u);
        EXPECT_EQ(LoadLe32(out + 12), freeBefore);
        EXPECT_EQ(LoadLe32(out + 16), 0u);  // short names stay
        // the volume stays usable, and what it writes next brings nothing old back
        EXPECT_EQ(m.Get("/keep-big"), files.at("/keep-big"));
        ASSERT_EQ(m.WriteFile("/after", "new"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/sub/after", "new"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/after"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/sub/after"), VEXL_SUCCESS);
    }
    const std::string wiped = ReadImage(img);
    EXPECT_EQ(wiped.find(kMarker), std::string::npos) << "planted bytes left at " << wiped.find(kMarker);
    // the names of the deleted files are gone too: free records, record and index-block slack
    const std::string gone16("g\0o\0n\0e\0-\0", 10);
    EXPECT_EQ(wiped.find(gone16), std::string::npos) << "a deleted name left at " << wiped.find(gone16);
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [path, data] : before) EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;

    {   // free clusters only, with a pattern
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        Tokens tokens;
        NtfsWipeFill routine = FillFF;
        std::uint32_t k[6] = {};
        ASSERT_EQ(Wipe(m, 0, 2, tokens.Issue(&routine, kTokenFill), k), VEXL_SUCCESS);
        EXPECT_EQ(k[0] + k[1] + k[2], 0u);
        EXPECT_NE(k[3], 0u);
    }
    const std::string image = ReadImage(img);
    const std::string bitmap = Out({"icat", img, "6"});
    const std::uint64_t clusters = LoadLe64(reinterpret_cast<const std::uint8_t*>(image.data()) + 0x28) / 8;
    ASSERT_GE(bitmap.size() * 8, clusters);
    std::uint64_t free = 0, patterned = 0;
    for (std::uint64_t c = 0; c < clusters; ++c) {
        if ((static_cast<std::uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1) continue;
        ++free;
        const std::string cl = image.substr(c * 4096, 4096);
        patterned += cl.find_first_not_of('\xFF') == std::string::npos;
    }
    EXPECT_EQ(patterned, free);
    EXPECT_EQ(free, freeBefore);
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [path, data] : before) EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
}

// The volume ntfs-3g filled (sparse, compressed and huge files, named streams, a file whose runs
// need an attribute list) reads the same after a wipe with a pattern.
TEST(PeerCtlWipe, FilesNtfs3gWroteStayAsTheyWere) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfs-3g", "ntfsfix", "ntfscat", "istat");
    const char* src = std::getenv("KIT_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/fsengine/ntfs2/test/make_ntfs_fixture.sh";
    const vexlkit::TempDir tmp("ntfsctlwipe");
    const std::string dir = tmp.Path(), img = dir + "/f.img";
    ASSERT_FALSE(dir.empty());
    const int made = vexlkit::RunProgram({"bash", script, img, "512", "4096"}, dir + "/list");
    if (made == 77) GTEST_SKIP() << "no FUSE mount here";
    ASSERT_EQ(made, 0);
    std::vector<std::pair<std::vector<std::string>, std::string>> streams;  // peer arguments, what they gave
    std::ifstream list(dir + "/list");
    std::string record, stream, label;
    while (list >> record >> stream >> label) {
        if (label == "big") {
            // 4 GiB of holes: its runs and sizes say enough
            streams.emplace_back(std::vector<std::string>{"istat", img, record}, "");
            continue;
        }
        std::vector<std::string> cat = {"ntfscat", "-i", record};
        if (stream != "-") cat.insert(cat.end(), {"-n", stream});
        cat.push_back(img);
        streams.emplace_back(cat, "");
    }
    ASSERT_GE(streams.size(), 10u);
    for (auto& [args, before] : streams) before = Out(args);
    {
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        Tokens tokens;
        NtfsWipeFill routine = FillFF;
        std::uint32_t k[6] = {};
        ASSERT_EQ(Wipe(m, 0, 3, tokens.Issue(&routine, kTokenFill), k), VEXL_SUCCESS);
        EXPECT_GT(k[0], 0u);
        EXPECT_GT(k[1], 0u);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [args, before] : streams) EXPECT_TRUE(Out(args) == before) << args[0] << " " << args[2];
}

TEST(PeerCtlWipe, ShortNamesGoAndLongNamesStay) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfscat", "istat");
    const vexlkit::TempDir tmp("ntfsctlwipe");
    const std::string dir = tmp.Path(), img = dir + "/s.img";
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16).Cluster(4096)).code, 0);
    const std::map<std::string, std::string> files = {
        {"/Long Name One.txt", "one"}, {"/d/Another Long Name.document", Live(5000, 7)}, {"/SHORT.TXT", "8.3"},
        {"/posix-only", "p"},
    };
    std::map<std::string, std::uint32_t> rec;
    {
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/posix-only", "p"), VEXL_SUCCESS);
        std::uint8_t one[4];
        StoreLe32(one, 1);
        ASSERT_EQ(m.Ntfs()->IoControl(CtlSetOptionBit, one, 4, nullptr, 0, nullptr), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        for (const auto& [path, data] : files) {
            if (path != "/posix-only") {
                ASSERT_EQ(m.WriteFile(path, data), VEXL_SUCCESS) << path;
            }
            rec[path] = m.Record(path);
        }
        FsEntryInfo info{};
        ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/Long Name One.txt", &info), VEXL_SUCCESS);
        ASSERT_NE(info.shortNameLength, 0u);
    }
    const auto names = [&](const std::string& path) {
        const std::string out = Out({"istat", img, std::to_string(rec[path])});
        std::size_t n = 0;
        for (std::size_t at = out.find("$FILE_NAME (48-"); at != std::string::npos; at = out.find("$FILE_NAME (48-", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(names("/Long Name One.txt"), 2u);
    {
        ntfskit::MountedNtfs m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        std::uint32_t k[6] = {};
        ASSERT_EQ(Wipe(m, 0, 4, 0, k), VEXL_SUCCESS);
        EXPECT_GE(k[4], 5u);  // the four files and the directory at least
        EXPECT_EQ(k[5], 4u);  // two pairs, one combined name, the directory's pair
        EXPECT_EQ(k[0] + k[1] + k[2] + k[3], 0u);
        FsEntryInfo info{};
        ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/Long Name One.txt", &info), VEXL_SUCCESS);
        EXPECT_EQ(info.shortNameLength, 0u);
        // nothing left to remove the second time
        ASSERT_EQ(Wipe(m, 0, 4, 0, k), VEXL_SUCCESS);
        EXPECT_EQ(k[5], 0u);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    for (const auto& [path, data] : files) {
        EXPECT_EQ(names(path), 1u) << path;
        EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
    }
}

}  // namespace
