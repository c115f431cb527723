// MFT compaction (control code 155) and the record census (157) on mkntfs volumes: files in the free
// tail of the MFT move down with every reference to them, $MFT is cut after its last used record,
// and ntfsfix, ntfsresize, ntfsls, ntfscat, istat and our index checker find the same tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "ctl_kit.h"
#include "index_checker.h"
#include "shell_kit.h"
#include "vexl/driver/Tokens.h"
#include "vexl/Volume.h"
#include "Ntfs.h"
#include "NtfsDir.h"
#include "vexl/host/FileDevice.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Services.h"
#include "vexlkit/TempDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;
using ntfskit::OutErr;
using Mounted = ntfskit::MountedNtfs;
using ntfskit::TokenSink;

// Drives CtlCompactMft and CtlCountRecords through IoControl on images made by mkntfs, then
// compares the replies with what outside tools read from the same image. Compact and Census
// translate between byte buffers and numbers for the tests. The first two tests keep each mount in
// a block of its own, so the mount object is gone before the next tool or mount opens the image.
// Record numbers noted in one mount are carried to later steps to show what moved and what stayed.
constexpr std::uint32_t kReparseTag = 0x00000123;

// The status and the five reply words in reply order; the counts mean something only if status is
// success.
struct Result {
    VexlStatus status;
    std::uint32_t before, freeBefore, moved, after, freeAfter;
};

// The request is the sink token, then the flags, 4 bytes each. The tests pass 3 to move records
// and cut the MFT, and 2 to cut without moving; token 0 goes without a progress sink.
Result Compact(NtfsVolume* v, std::uint32_t flags, std::uint32_t sinkToken = 0) {
    std::uint8_t in[8] = {};
    StoreLe32(in, sinkToken);
    StoreLe32(in + 4, flags);
    std::uint8_t out[20];
    // A reply word that the driver leaves unwritten reads as 0xEEEEEEEE and not as a believable 0,
    // which several checks expect for moved and freeAfter.
    std::fill(out, out + 20, 0xEE);
    std::uint32_t returned = 0;
    Result r{};
    r.status = v->IoControl(CtlCompactMft, in, 8, out, 20, &returned);
    r.before = LoadLe32(out);
    r.freeBefore = LoadLe32(out + 4);
    r.moved = LoadLe32(out + 8);
    r.after = LoadLe32(out + 12);
    r.freeAfter = LoadLe32(out + 16);
    return r;
}

// {MFT records, files, user files, user names, directories, user directories}
std::vector<std::uint32_t> Census(NtfsVolume* v, VexlStatus* status, std::uint32_t sinkToken = 0) {
    std::uint8_t in[4] = {};
    StoreLe32(in, sinkToken);
    // Zeroed, so a call that fails without writing gives six zeros. Check the status before
    // trusting a zero count.
    std::uint8_t out[24] = {};
    std::uint32_t returned = 0;
    *status = v->IoControl(CtlCountRecords, in, 4, out, 24, &returned);
    std::vector<std::uint32_t> c;
    for (int i = 0; i < 6; ++i) c.push_back(LoadLe32(out + 4 * i));
    return c;
}

// Too long for an 8.3 name, so each child gets a DOS twin; the twin count below relies on these
// beginning with CHILD.
std::string Child(int i) { return "/d/child-" + std::to_string(i) + "-with-a-longer-name"; }

// The first mount builds the tree, the second refuses once and then compacts, and the third
// repeats the call and adds a file. The tool output taken after the first mount is the yardstick
// for the later ones.
TEST(CompactPeer, TailFilesMoveDownAndTheMftIsCut) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsresize", "ntfsls", "ntfscat", "ntfsinfo", "icat", "istat");
    vexlkit::TempDir s("ntfscompact");
    const std::string img = s.Path() + "/c.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32)).code, 0);
    std::map<std::string, std::string> files;
    std::uint8_t objectId[16];
    for (int i = 0; i < 16; ++i) objectId[i] = static_cast<std::uint8_t>(0x50 + i);
    // Noted before compaction. The two index file records are used again at the very end, so the
    // test also relies on those system files keeping their numbers.
    std::uint32_t objIdRecord = 0, reparseRecord = 0, dBefore = 0;
    {
        // long names with DOS twins: both entries of a name must follow a move
        Mounted m(img, kNtfsKeepShortNames);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        // enough names to grow the MFT; the early ones go again and leave holes below the rest
        for (int i = 0; i < 70; ++i) ASSERT_EQ(m.WriteFile("/gap" + std::to_string(i), "g"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        for (int i = 0; i < 40; ++i) {
            files[Child(i)] = "child " + std::to_string(i);
            ASSERT_EQ(m.WriteFile(Child(i), files[Child(i)]), VEXL_SUCCESS);
        }
        // Larger than a 1024-byte record, so the data lies in clusters and the moved record has to
        // carry its run list along.
        files["/tagged"] = std::string(7000, 't');
        ASSERT_EQ(m.WriteFile("/tagged", files["/tagged"]), VEXL_SUCCESS);
        // Get is paired with Release, and the record is loaded before the attribute is written and
        // flushed before it is let go.
        NtfsFileRecord* t = NtfsFileRecord::Get(m.Ntfs(), m.Record("/tagged"));
        ASSERT_EQ(t->EnsureLoaded(), VEXL_SUCCESS);
        std::uint32_t done = 0;
        ASSERT_EQ(t->WriteAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, objectId, 16, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(t->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(t);
        // a reparse point of a third party's tag (its GUID follows the header)
        ASSERT_EQ(m.WriteFile("/point", "p"), VEXL_SUCCESS);
        NtfsFileRecord* p = NtfsFileRecord::Get(m.Ntfs(), m.Record("/point"));
        ASSERT_EQ(p->EnsureLoaded(), VEXL_SUCCESS);
        // Bytes 4 to 7 stay zero, which is a data length of 0: the 24 bytes are an 8-byte header
        // and a 16-byte GUID.
        std::uint8_t point[24] = {};
        StoreLe32(point, kReparseTag);
        for (int i = 8; i < 24; ++i) point[i] = static_cast<std::uint8_t>(i);
        ASSERT_EQ(p->WriteAttribute(kAttrReparse, nullptr, 0, nullptr, 0, point, 24, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(p->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(p);
        FsDir* root = m.Ntfs()->Root();
        FsFile* file = nullptr;
        ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "tagged", 6, &file), VEXL_SUCCESS);
        // Gives one record names in two directories, so moving it means changing entries in both
        // the root and /d.
        EXPECT_EQ(root->CreateLink(file, VEXL_NAME_8BIT, "d/tagged-link", 13), VEXL_SUCCESS);
        EXPECT_EQ(root->CloseFile(file), VEXL_SUCCESS);
        files["/d/tagged-link"] = files["/tagged"];
        // Deleted last on purpose: while these files exist, the ones made after them cannot take
        // their low records.
        for (int i = 0; i < 70; ++i)
            ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/gap" + std::to_string(i)).c_str()), VEXL_SUCCESS);
        dBefore = m.Record("/d");
        NtfsDir* extend = nullptr;
        ASSERT_EQ(static_cast<NtfsDir*>(m.Ntfs()->Root())->OpenSubdirByRecord(11, &extend), VEXL_SUCCESS);
        ASSERT_EQ(extend->LookupName(u"$ObjId", 6, &objIdRecord), VEXL_SUCCESS);
        ASSERT_EQ(extend->LookupName(u"$Reparse", 8, &reparseRecord), VEXL_SUCCESS);
        delete extend;
    }
    // Taken after the first mount has ended and before anything moves.
    const std::string listing = Out({"ntfsls", "-R", "-p", "/", img});
    ASSERT_NE(listing.find("tagged-link"), std::string::npos);

    Result r{};
    {
        // Mounted without kNtfsKeepShortNames this time; the DOS entries already on disk must
        // follow the move all the same.
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        VexlStatus st = VEXL_SUCCESS;
        const std::vector<std::uint32_t> census = Census(m.Ntfs(), &st);
        ASSERT_EQ(st, VEXL_SUCCESS);
        EXPECT_EQ(census[2], 42u);  // the children, /tagged and /point
        // The children's DOS twins are not counted as names: 40 children, /point and two names of
        // /tagged make 43.
        EXPECT_EQ(census[3], 43u);  // /tagged has two names
        EXPECT_EQ(census[5], 1u);   // /d
        // busy: an open directory below the root
        VexlHandle h = 0;
        ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, Child(3).c_str(), 0), VEXL_SUCCESS);
        TokenSink busy;
        EXPECT_EQ(Compact(m.Ntfs(), 3, busy.token).status, VEXL_ERR_CANCELLED);
        EXPECT_TRUE(busy.Said("This operation requires no opened files and/or direcrories"));
        // The handle has to be closed first, or the real run below would be refused like the one
        // above.
        EXPECT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);

        TokenSink t;
        r = Compact(m.Ntfs(), 3, t.token);
        ASSERT_EQ(r.status, VEXL_SUCCESS);
        EXPECT_GT(r.before, 128u);
        EXPECT_EQ(r.moved, 43u);  // /d, its children, /tagged and /point
        // The number of used records. Packed together they fill 0 to limit - 1, so with 200
        // records and 80 free the MFT would end after 120.
        const std::uint32_t limit = r.before - r.freeBefore;
        EXPECT_TRUE(t.Said("Total MFT Records : " + std::to_string(r.before)));
        EXPECT_TRUE(t.Said("Records to compact: 43"));
        EXPECT_TRUE(t.Said("Truncating MFT: " + std::to_string(r.before) + " => " + std::to_string(limit)));
        // Progress advances by one for each moved record, so the link to /tagged adds nothing.
        EXPECT_EQ(t.sink.GetDone(), 43u);
        EXPECT_EQ(r.after, limit);
        EXPECT_EQ(r.freeAfter, 0u);
        EXPECT_EQ(m.Ntfs()->RecordCount(), limit);
        EXPECT_LT(m.Record("/d"), limit);
        EXPECT_LT(m.Record("/tagged"), limit);
        EXPECT_EQ(m.Get(Child(39)), files[Child(39)]);
    }
    // $MFT holds the records that are left
    const std::uint32_t limit = r.before - r.freeBefore;
    // A record is 1024 bytes, so 120 records would show as 122880.
    EXPECT_NE(Out({"ntfsinfo", "-i", "0", img}).find("Data size:\t\t " + std::to_string(limit * 1024)),
              std::string::npos)
        << OutErr({"ntfsinfo", "-i", "0", img});
    // istat also prints the word for a free record, as "Not Allocated", so its absence means the
    // number lies outside $MFT, not just that the record is free.
    const std::string was = OutErr({"istat", img, std::to_string(dBefore)});
    EXPECT_EQ(was.find("Allocated"), std::string::npos) << was;  // beyond $MFT now
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", img}));
    EXPECT_EQ(Out({"ntfsls", "-R", "-p", "/", img}), listing);
    // the DOS names' entries, as ntfsls reads them, name the new records too
    std::size_t twins = 0;
    for (const char* where : {"/", "/d"}) {
        const std::string dos = Out({"ntfsls", "-x", "-i", "-p", where, img});
        for (std::size_t at = 0; at < dos.size();) {
            // The last line may lack a newline; min turns npos into the end of the text.
            const std::size_t end = std::min(dos.find('\n', at), dos.size());
            const std::string line = dos.substr(at, end - at);
            at = end + 1;
            // The record number comes first, so the name starts at the first character that is
            // neither blank nor digit. Lines without a name and system files are skipped.
            const std::size_t name = line.find_first_not_of(" 0123456789");
            if (name == std::string::npos || line.compare(name, 1, "$") == 0) continue;
            // stoul skips the leading blanks and stops after the record number.
            EXPECT_LT(std::stoul(line), limit) << line;
            if (line.compare(name, 5, "CHILD") == 0) ++twins;
        }
    }
    EXPECT_EQ(twins, 40u);
    std::uint32_t newD = 0, newTagged = 0, newPoint = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        newD = m.Record("/d");
        newTagged = m.Record("/tagged");
        newPoint = m.Record("/point");
        // nothing left to do
        TokenSink t;
        // A second run must be harmless: it succeeds, moves nothing and has no tail to cut.
        const Result again = Compact(m.Ntfs(), 3, t.token);
        EXPECT_EQ(again.status, VEXL_SUCCESS);
        EXPECT_EQ(again.moved, 0u);
        EXPECT_TRUE(t.Said("MFT is already compacted!"));
        EXPECT_TRUE(t.Said("No MFT space to truncate"));
        // the volume goes on working where the moved files now are (the MFT grows again for it)
        files["/d/new-after-compaction"] = "new";
        EXPECT_EQ(m.WriteFile("/d/new-after-compaction", "new"), VEXL_SUCCESS);
        VexlStatus st = VEXL_SUCCESS;
        const std::vector<std::uint32_t> census = Census(m.Ntfs(), &st);
        EXPECT_EQ(census[2], 43u);
        EXPECT_EQ(census[3], 44u);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", img}));
    // The file added after compaction is filtered out of both sides, so the rest of the tree must
    // match the first listing line for line.
    EXPECT_EQ(ntfskit::LinesWith(Out({"ntfsls", "-R", "-p", "/", img}), "new-after-compaction", false),
              ntfskit::LinesWith(listing, "new-after-compaction", false));
    for (const auto& [path, data] : files) EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
    // Record 5 is the root directory; with /d these are the two indexes whose entries were
    // rewritten for the moved files.
    for (std::uint32_t rec : {5u, newD}) {
        idxcheck::Checker c(img, rec);
        const idxcheck::Report rep = c.Check();
        for (const auto& e : rep.errors) ADD_FAILURE() << "index of record " << rec << ": " << e;
    }
    // the $O entry (key, then the file reference) names the new record
    const std::string o = Out({"icat", img, std::to_string(objIdRecord) + "-144"});
    // The test's 16 key bytes are distinctive enough to search for, without walking the index
    // structure. The next line but one makes sure 4 more bytes follow.
    const std::size_t key = o.find(std::string(reinterpret_cast<const char*>(objectId), 16));
    ASSERT_NE(key, std::string::npos);
    ASSERT_GE(o.size(), key + 20);
    // Compares the low 32 bits of the file reference that follows the key.
    EXPECT_EQ(idxcheck::U32(o, key + 16), newTagged);
    // the $R key (tag, file reference) names it too
    const std::string rp = Out({"icat", img, std::to_string(reparseRecord) + "-144"});
    std::string tagged(4, '\0'), moved(4, '\0');
    StoreLe32(tagged.data(), kReparseTag);
    StoreLe32(moved.data(), newPoint);
    ASSERT_LT(newPoint, limit);
    // Tag and new record number must stand side by side; finding each alone would not show that
    // the key was rewritten.
    EXPECT_NE(rp.find(tagged + moved), std::string::npos);
}

// One file is kept in the middle of many deleted ones. The free records below it must stay and
// those above it must go.
TEST(CompactPeer, TruncateOnlyCutsTrailingFreeRecords) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsls");
    vexlkit::TempDir s("ntfscompact");
    const std::string img = s.Path() + "/t.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    std::uint32_t keep = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(m.WriteFile("/f" + std::to_string(i), "x"), VEXL_SUCCESS);
        // Read before the deletions, to prove later that the file was not moved.
        keep = m.Record("/f10");
        for (int i = 0; i < 50; ++i)
            if (i != 10) {
                ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/f" + std::to_string(i)).c_str()), VEXL_SUCCESS);
            }
    }
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        const Result r = Compact(m.Ntfs(), 2);
        ASSERT_EQ(r.status, VEXL_SUCCESS);
        EXPECT_EQ(r.moved, 0u);
        // Records are numbered from 0, so if /f10 sat in record 74, 75 records would remain.
        EXPECT_EQ(r.after, keep + 1);
        EXPECT_EQ(m.Record("/f10"), keep);
        EXPECT_EQ(m.Get("/f10"), "x");
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_NE(Out({"ntfsls", img}).find("f10"), std::string::npos);
}

// Counting works on a device opened read-only, while compaction is refused there.
TEST(CompactPeer, FreshVolumeCensusAndRefusals) {
    VEXLKIT_SKIP_WITHOUT("mkntfs");
    vexlkit::TempDir s("ntfscompact");
    const std::string img = s.Path() + "/f.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    // Goes into the failure message of the directory check and decides nothing itself.
    std::size_t systemDirs = 0;  // what ntfsls shows as directories
    for (const std::string& line : ntfskit::LinesWith(Out({"ntfsls", "-a", "-F", "-p", "/", img}), ""))
        if (!line.empty() && line.back() == '/') ++systemDirs;
    // Declared before the mount that uses it, so it is destroyed after it.
    vexlhost::FileDevice dev;
    ASSERT_EQ(dev.Open(img, true), VEXL_SUCCESS);
    Mounted m(dev);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    VexlStatus st = VEXL_SUCCESS;
    TokenSink t;
    const std::vector<std::uint32_t> c = Census(m.Ntfs(), &st, t.token);
    ASSERT_EQ(st, VEXL_SUCCESS);
    EXPECT_EQ(c[0], m.Ntfs()->RecordCount());
    EXPECT_EQ(c[2], 0u);
    EXPECT_EQ(c[3], 0u);
    EXPECT_EQ(c[5], 0u);
    // records 0-15 but the root and $Extend (mkntfs keeps 12-15 in use), then $Quota, $ObjId, $Reparse
    EXPECT_EQ(c[1], 17u);
    // The 17 files above are 16 - 2 + 3, and these two are the directories taken out of the 16.
    EXPECT_EQ(c[4], 2u) << systemDirs;  // the root and $Extend
    EXPECT_TRUE(t.Said("Please wait..."));
    EXPECT_EQ(t.sink.GetTotal(), t.sink.GetDone());
    EXPECT_EQ(Compact(m.Ntfs(), 3).status, VEXL_ERR_READ_ONLY);
    std::uint32_t returned = 0;
    std::uint8_t small[8] = {};
    // The reply needs 24 bytes and gets room for 8. Any error will do; the exact code is not fixed
    // here.
    EXPECT_NE(m.Ntfs()->IoControl(CtlCountRecords, nullptr, 0, small, 8, &returned), VEXL_SUCCESS);
}

}  // namespace
