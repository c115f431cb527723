// Wiping the slack of files: record tails, index-block tails and the clusters past the valid data
// are overwritten while live data stays; the bytes are read from the image without the driver
// (sleuthkit's icat -s for file slack, the raw MFT and INDX blocks) and ntfsfix, ntfscat and the
// index checker judge the volume afterwards. Failures, cancels and refusals on memory volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "index_checker.h"
#include "shell_kit.h"
#include "vexl/Format.h"
#include "NtfsDir.h"
#include "vexlkit/Expect.h"
#include "vexlkit/TempDir.h"
#include "vexl/host/FullStrings.h"

using namespace Vexl;

namespace {

using ntfskit::Out;

// A mounted volume and one wipe of one file through a temporary record object, as the volume
// wipe runs it.
struct Mounted : ntfskit::MountedNtfs {
    using MountedNtfs::MountedNtfs;
    // Size and valid-data size of the unnamed stream set directly (the shell has no truncate).
    VexlStatus Resize(std::uint32_t record, std::uint64_t size, const std::uint64_t* valid) {
        NtfsFileRecord* f = NtfsFileRecord::Get(Ntfs(), record);
        VexlStatus s = f->EnsureLoaded();
        if (s == VEXL_SUCCESS) s = f->SetAttributeSize(kAttrData, nullptr, 0, nullptr, size, valid);
        if (s == VEXL_SUCCESS) s = f->Flush(nullptr, false);
        NtfsFileRecord::Release(f);
        return s;
    }
    VexlStatus Wipe(std::uint32_t record, NtfsWipeFill fill, std::uint32_t* counters, ProgressSink* sink = nullptr,
                    std::uint32_t patternClusters = 4) {
        std::vector<std::uint8_t> pattern(std::size_t(patternClusters) * Ntfs()->ClusterSize(), 0);
        NtfsFileRecord t(Ntfs());
        VexlStatus s = t.Load(record);
        if (s == VEXL_SUCCESS) s = t.WipeSlack(sink, pattern.data(), patternClusters, fill, counters);
        const VexlStatus f = t.Flush(nullptr, false);
        return s != VEXL_SUCCESS ? s : f;
    }
};

void FillFF(void* bytes, std::uint32_t count) { std::memset(bytes, 0xFF, count); }

std::string ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts the update-sequence values back at the end of every 512-byte piece of a protected block.
std::string Unprotect(std::string b) {
    const std::uint32_t off = idxcheck::U16(b, 4), count = idxcheck::U16(b, 6);
    for (std::uint32_t i = 1; i < count && 512 * i <= b.size() && off + 2 * i + 1 < b.size(); ++i) {
        b[512 * i - 2] = b[off + 2 * i];
        b[512 * i - 1] = b[off + 2 * i + 1];
    }
    return b;
}

// The tail of a FILE record between bytes in use and bytes allocated, read from the image.
std::string RecordSlack(const std::string& image, std::uint32_t record) {
    const std::string img = ReadImage(image);
    const std::uint32_t cluster = idxcheck::U16(img, 0x0B) * static_cast<std::uint8_t>(img[0x0D]);
    const std::uint64_t mft = idxcheck::U64(img, 0x30) * cluster;
    // records of 1024 bytes in the first run of $MFT (mkntfs keeps the first records together)
    const std::string r = Unprotect(img.substr(mft + std::uint64_t(record) * 1024, 1024));
    const std::uint32_t used = idxcheck::U32(r, 0x18), allocated = idxcheck::U32(r, 0x1C);
    return r.substr(used, allocated - used);
}

// The tails (index length .. allocated) of every block of a directory's $INDEX_ALLOCATION.
std::vector<std::string> IndexSlacks(const std::string& image, std::uint32_t record) {
    const std::string alloc = Out({"icat", image, std::to_string(record) + "-160"});
    std::vector<std::string> out;
    const std::size_t block = 4096;
    for (std::size_t o = 0; o + block <= alloc.size(); o += block) {
        const std::string b = Unprotect(alloc.substr(o, block));
        if (b.compare(0, 4, "INDX") != 0) continue;
        const std::uint32_t length = idxcheck::U32(b, 24 + 4), allocated = idxcheck::U32(b, 24 + 8);
        out.push_back(b.substr(24 + length, allocated - length));
    }
    return out;
}

bool All(const std::string& s, char c) { return s.find_first_not_of(c) == std::string::npos; }

TEST(PeerWipe, SlackIsOverwrittenAndLiveDataStays) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfscat", "icat");
    const vexlkit::TempDir tmp("ntfswipe");
    const std::string dir = tmp.Path(), img = dir + "/wipe.img";
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32).Cluster(4096)).code, 0);

    const std::string tail(5000, 'T'), pre(100, 'P');
    std::uint32_t tailRec = 0, preRec = 0, dirRec = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        // stale bytes after the valid end of the last cluster, and whole clusters past the valid data
        ASSERT_EQ(m.WriteFile("/tail", std::string(3 * 4096, 'T')), VEXL_SUCCESS);
        tailRec = m.Record("/tail");
        ASSERT_EQ(m.Resize(tailRec, tail.size(), nullptr), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/pre", std::string(40000, 'P')), VEXL_SUCCESS);
        preRec = m.Record("/pre");
        const std::uint64_t valid = pre.size();
        ASSERT_EQ(m.Resize(preRec, 40000, &valid), VEXL_SUCCESS);
        // index blocks whose entries went away
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        for (int i = 0; i < 400; ++i) ASSERT_EQ(m.WriteFile("/d/name-" + std::to_string(i) + "-padded-to-be-long", "x"), VEXL_SUCCESS);
        for (int i = 0; i < 400; i += 3)
            ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/d/name-" + std::to_string(i) + "-padded-to-be-long").c_str()), VEXL_SUCCESS);
        dirRec = m.Record("/d");
        // and garbage in the tails of its blocks, where deleted entries of other writers linger
        {
            NtfsFileRecord* d = NtfsFileRecord::Get(m.Ntfs(), dirRec);
            NtfsIndex index(m.Ntfs(), NtfsCollateFileNames, 0);
            ASSERT_EQ(index.Open(d, u"$I30", 4), VEXL_SUCCESS);
            ASSERT_GT(index.BlockCount(), 1u);
            std::vector<std::uint8_t> b(index.BlockSize());
            for (std::uint32_t i = 0; i < index.BlockCount(); ++i) {
                const std::uint32_t vcn = i * (index.BlockSize() / 4096);
                if (index.ReadBlock(vcn, b.data()) != VEXL_SUCCESS) continue;
                std::uint8_t* node = b.data() + 24;
                const std::uint32_t length = LoadLe32(node + 4), allocated = LoadLe32(node + 8);
                std::memset(node + length, 'I', allocated - length);
                ASSERT_EQ(index.WriteBlock(b.data()), VEXL_SUCCESS);
            }
            index.Close();
            NtfsFileRecord::Release(d);
        }
        // garbage in the record slack, as an older writer may leave it
        NtfsFileRecord* f = NtfsFileRecord::Get(m.Ntfs(), tailRec);
        ASSERT_EQ(f->EnsureLoaded(), VEXL_SUCCESS);
        std::memset(f->Buffer() + f->BytesInUse(), 'R', f->BytesAllocated() - f->BytesInUse());
        f->SetDirty();
        ASSERT_EQ(f->WriteBack(), VEXL_SUCCESS);
        NtfsFileRecord::Release(f);
    }
    // the stale bytes are there before the wipe
    EXPECT_TRUE(All(RecordSlack(img, tailRec), 'R'));
    const std::string stale = Out({"icat", "-s", img, std::to_string(tailRec)});
    EXPECT_TRUE(All(stale.substr(std::min<std::size_t>(5000, stale.size())), 'T'));
    bool staleIndex = false;
    for (const std::string& s : IndexSlacks(img, dirRec)) staleIndex = staleIndex || !All(s, '\0');
    EXPECT_TRUE(staleIndex) << "deleted entries leave no bytes behind: nothing to judge";

    {   // zeros without a callback
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        for (std::uint32_t r : {tailRec, preRec, dirRec}) {
            std::uint32_t k[3] = {};
            ASSERT_EQ(m.Wipe(r, nullptr, k), VEXL_SUCCESS) << r;
            if (r == tailRec) {
                EXPECT_EQ(k[0], 1u);
            }
            if (r == dirRec) {
                EXPECT_GT(k[2], 0u);
            } else {
                EXPECT_EQ(k[1], 1u) << r;
            }
        }
        // nothing left to zero: a second pass writes no record and no block
        std::uint32_t k[3] = {};
        ASSERT_EQ(m.Wipe(dirRec, nullptr, k), VEXL_SUCCESS);
        EXPECT_EQ(k[0] + k[2], 0u);
    }
    EXPECT_TRUE(All(RecordSlack(img, tailRec), '\0'));
    const std::string tailSlack = Out({"icat", "-s", img, std::to_string(tailRec)});
    ASSERT_EQ(tailSlack.size(), 2 * 4096u);
    EXPECT_EQ(tailSlack.substr(0, tail.size()), tail);
    EXPECT_TRUE(All(tailSlack.substr(tail.size()), '\0'));
    const std::string preSlack = Out({"icat", "-s", img, std::to_string(preRec)});
    ASSERT_EQ(preSlack.size(), 10 * 4096u);
    EXPECT_EQ(preSlack.substr(0, pre.size()), pre);
    EXPECT_TRUE(All(preSlack.substr(pre.size()), '\0'));
    for (const std::string& s : IndexSlacks(img, dirRec)) EXPECT_TRUE(All(s, '\0'));

    {   // a pattern from the callback, written every time
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        for (std::uint32_t r : {tailRec, preRec, dirRec}) ASSERT_EQ(m.Wipe(r, FillFF, nullptr, nullptr, 1), VEXL_SUCCESS);
    }
    EXPECT_TRUE(All(RecordSlack(img, tailRec), '\xFF'));
    EXPECT_EQ(Out({"icat", "-s", img, std::to_string(tailRec)}), tail + std::string(2 * 4096 - tail.size(), '\xFF'));
    EXPECT_EQ(Out({"icat", "-s", img, std::to_string(preRec)}), pre + std::string(10 * 4096 - pre.size(), '\xFF'));
    for (const std::string& s : IndexSlacks(img, dirRec)) EXPECT_TRUE(All(s, '\xFF'));

    // the volume and every file are as they were
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_EQ(Out({"ntfscat", img, "/tail"}), tail);
    EXPECT_EQ(Out({"ntfscat", img, "/pre"}), pre + std::string(40000 - pre.size(), '\0'));
    const idxcheck::Report rep = idxcheck::Checker(img, dirRec).Check();
    EXPECT_TRUE(rep.errors.empty()) << rep.errors.front();
    EXPECT_EQ(rep.entries, 400u - 134u);
}

// A volume of our own format in memory.
struct MemVolume {
    vexlkit::MemoryDevice dev{std::uint64_t(24) << 20};
    MemVolume() {
        EXPECT_EQ(ntfskit::FormatOurs(dev, "Wipe", vexlkit::FixedClock::FromUnix(1700000000)), VEXL_SUCCESS);
    }
};

TEST(NtfsWipe, FailuresCancelsAndRefusals) {
    MemVolume v;
    std::uint32_t rec = 0;
    {
        Mounted m(v.dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/f", std::string(10 * 4096, 'f')), VEXL_SUCCESS);
        rec = m.Record("/f");
        const std::uint64_t valid = 10;
        ASSERT_EQ(m.Resize(rec, 10 * 4096, &valid), VEXL_SUCCESS);

        // a cancel after the first piece ends the wipe
        vexlkit::RecordingProgress cancel;
        cancel.CancelAfter(1);
        EXPECT_EQ(m.Wipe(rec, nullptr, nullptr, &cancel, 2), VEXL_ERR_CANCELLED);

        // refused writes are reported piece by piece and the walk goes on; the first failure answers
        vexlkit::RecordingProgress sink;
        v.dev.FailWritesAfter(0, VEXL_ERR_BAD_DEVICE);
        std::uint32_t k[3] = {};
        EXPECT_EQ(m.Wipe(rec, nullptr, k, &sink, 4), VEXL_ERR_BAD_DEVICE);
        v.dev.DisarmFailures();
        const auto msgs = sink.Messages(1);
        ASSERT_EQ(msgs.size(), 3u);  // the partial cluster goes first and fails alone; 9 clusters in 4+4+1
        for (const std::string& msg : msgs) EXPECT_EQ(msg.rfind("Can't wipe range [0x", 0), 0u) << msg;
        EXPECT_NE(msgs[0].find("Error 0xa00001"), std::string::npos) << msgs[0];
    }
    {   // read-only volumes are refused before anything is read
        v.dev.SetReadOnly(true);
        Mounted m(v.dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord t(m.Ntfs());
        std::uint8_t pattern[4096] = {};
        ASSERT_EQ(t.Load(rec), VEXL_SUCCESS);
        EXPECT_EQ(t.WipeSlack(nullptr, pattern, 1, nullptr, nullptr), VEXL_ERR_READ_ONLY);
        v.dev.SetReadOnly(false);
    }
}

TEST(NtfsWipe, CompressedAndSparseTailsKeepTheirUnits) {
    MemVolume v;
    Mounted m(v.dev);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    // a compressed file whose last unit compresses: no plain bytes follow its end
    ASSERT_EQ(m.WriteFile("/c", ""), VEXL_SUCCESS);
    const std::uint32_t c = m.Record("/c");
    NtfsFileRecord* f = NtfsFileRecord::Get(m.Ntfs(), c);
    ASSERT_EQ(f->EnsureLoaded(), VEXL_SUCCESS);
    ASSERT_EQ(f->ResetAttribute(kAttrData, nullptr, 0, kFlagCompressed), VEXL_SUCCESS);
    const std::string text(70000, 'c');
    std::uint32_t done = 0;
    ASSERT_EQ(f->WriteAttribute(kAttrData, nullptr, 0, nullptr, 0, text.data(), static_cast<std::uint32_t>(text.size()), 0, &done),
              VEXL_SUCCESS);
    ASSERT_EQ(f->Flush(nullptr, false), VEXL_SUCCESS);
    NtfsFileRecord::Release(f);
    const std::uint64_t writes = v.dev.Writes();
    std::uint32_t k[3] = {};
    ASSERT_EQ(m.Wipe(c, nullptr, k), VEXL_SUCCESS);
    EXPECT_EQ(k[1], 0u);
    EXPECT_EQ(v.dev.Writes(), writes + k[0]);  // at most the record, whose slack held the resident value

    // a sparse file ending in a hole: the hole is met, nothing is written
    ASSERT_EQ(m.WriteFile("/s", ""), VEXL_SUCCESS);
    const std::uint32_t s = m.Record("/s");
    f = NtfsFileRecord::Get(m.Ntfs(), s);
    ASSERT_EQ(f->EnsureLoaded(), VEXL_SUCCESS);
    ASSERT_EQ(f->ResetAttribute(kAttrData, nullptr, 0, kFlagSparse), VEXL_SUCCESS);
    ASSERT_EQ(f->WriteAttribute(kAttrData, nullptr, 0, nullptr, 0, "head", 4, 0, &done), VEXL_SUCCESS);
    const std::uint64_t valid = 4;
    ASSERT_EQ(f->SetAttributeSize(kAttrData, nullptr, 0, nullptr, 20 * 4096, &valid), VEXL_SUCCESS);
    ASSERT_EQ(f->Flush(nullptr, false), VEXL_SUCCESS);
    NtfsFileRecord::Release(f);
    std::uint32_t k2[3] = {};
    EXPECT_EQ(m.Wipe(s, FillFF, k2), VEXL_SUCCESS);
    std::uint8_t buf[8] = {};
    VexlHandle h = 0;
    ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/s", 0), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().ReadFile(&done, buf, sizeof buf, h), VEXL_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), std::string("head\0\0\0\0", 8));
    EXPECT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);
}

}  // namespace
