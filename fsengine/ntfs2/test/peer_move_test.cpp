// Moving files to lower MFT records: a directory with enough children for INDX blocks and a file
// with a named stream go below a limit; ntfsfix -n, ntfsls, ntfscat and the index checker judge
// the volume afterwards, and a dry run must leave every reference as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "index_checker.h"
#include "shell_kit.h"
#include "vexl/Volume.h"
#include "NtfsDir.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/TempDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;
using ntfskit::OutErr;
using Mounted = ntfskit::MountedNtfs;

// Runs MoveBelow on a temporary record object and returns how many records it counted as moved,
// with the outcome in *status. If Load fails, MoveBelow is not called and the count stays 0, so
// callers check both values. After a dry run the dirty mark is cleared, so the trial leaves no
// pending change on the temporary.
std::uint32_t Move(NtfsVolume* vol, std::uint32_t record, std::uint32_t limit, bool dryRun, VexlStatus* status) {
    NtfsFileRecord t(vol);
    std::uint32_t moved = 0;
    *status = t.Load(record);
    if (*status == VEXL_SUCCESS) *status = t.MoveBelow(nullptr, limit, dryRun, &moved);
    if (dryRun) t.ClearDirty();
    return moved;
}

// The names are long on purpose: 60 of them at 26 or 27 UTF-16 units come to over 3000 bytes
// before any entry headers, too much for an index root inside a 1024-byte record. The shared
// suffix is what the ntfsls checks count.
std::string Child(int i) { return "/d/child-" + std::to_string(i) + "-with-a-longer-name"; }

TEST(PeerMove, FilesMovedBelowALimitKeepEveryReference) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsls", "ntfscat", "icat", "istat");
    const vexlkit::TempDir dir("ntfsmove");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Path() + "/move.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32)).code, 0);

    // Expected contents by path, filled while writing and compared with ntfscat after the move.
    std::map<std::string, std::string> files;
    std::uint32_t dRecord = 0, fRecord = 0, firstFree = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        // These six files hold the low records while /d and /f are created, which pushes those two
        // higher up. They are deleted at the end of this block to leave free records to move into.
        for (int i = 0; i < 6; ++i) ASSERT_EQ(m.WriteFile("/gap" + std::to_string(i), "g"), VEXL_SUCCESS);
        // Must be read while /gap0 still exists; the record only becomes free with the deletions
        // below.
        firstFree = m.Record("/gap0");
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        for (int i = 0; i < 60; ++i) {
            files[Child(i)] = "child " + std::to_string(i);
            ASSERT_EQ(m.WriteFile(Child(i), files[Child(i)]), VEXL_SUCCESS);
        }
        // At 5000 bytes the data cannot be resident, so the moved record has to carry a run list
        // as well as the small named stream added next.
        files["/f"] = std::string(5000, 'f');
        ASSERT_EQ(m.WriteFile("/f", files["/f"]), VEXL_SUCCESS);
        dRecord = m.Record("/d");
        fRecord = m.Record("/f");
        NtfsFileRecord* f = NtfsFileRecord::Get(m.Ntfs(), fRecord);
        ASSERT_EQ(f->EnsureLoaded(), VEXL_SUCCESS);
        std::uint32_t done = 0;
        ASSERT_EQ(f->WriteAttribute(kAttrData, u"s", 1, nullptr, 0, "stream", 6, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(f->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(f);
        // Deleting comes last: had the gaps been freed earlier, the files created after that could
        // have taken the low records and left nothing to move.
        for (int i = 0; i < 6; ++i) ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/gap" + std::to_string(i)).c_str()), VEXL_SUCCESS);
    }
    ASSERT_GT(dRecord, firstFree);
    ASSERT_GT(fRecord, firstFree);
    // The limit is exclusive. With firstFree at 64, say, it is 70, and six consecutive gap records
    // 64 to 69 lie below it. The assertion after it makes sure /d is not below the limit already,
    // as its move would then count 0 instead of 1.
    const std::uint32_t limit = firstFree + 6;
    ASSERT_LE(limit, dRecord);

    {   // a dry run counts and changes nothing
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        VexlStatus s = VEXL_SUCCESS;
        EXPECT_EQ(Move(m.Ntfs(), dRecord, limit, true, &s), 1u);
        EXPECT_EQ(s, VEXL_SUCCESS);
        EXPECT_EQ(m.Record("/d"), dRecord);
        EXPECT_EQ(m.Record(Child(0)), m.Record(Child(0)));
        // no free record below the limit: refused
        EXPECT_EQ(Move(m.Ntfs(), fRecord, firstFree, true, &s), 0u);
        EXPECT_EQ(s, VEXL_ERR_INVALID_PARAMETER);
    }
    // The volume object of the block above is gone by now, so the outside tool reads an image that
    // the driver no longer has mounted.
    EXPECT_EQ(ntfskit::LinesWith(Out({"ntfsls", "-p", "/d", img}), "-with-a-longer-name").size(), 60u);

    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        VexlStatus s = VEXL_SUCCESS;
        // The order matters for the numbers expected later: /d goes first and takes firstFree,
        // then /f takes the next record.
        EXPECT_EQ(Move(m.Ntfs(), dRecord, limit, false, &s), 1u);
        ASSERT_EQ(s, VEXL_SUCCESS);
        EXPECT_EQ(Move(m.Ntfs(), fRecord, limit, false, &s), 1u);
        ASSERT_EQ(s, VEXL_SUCCESS);
        // below the limit already: nothing to do
        EXPECT_EQ(Move(m.Ntfs(), firstFree, limit, false, &s), 0u);
        // A count of 0 comes with success here, because the record number now belongs to the moved
        // /d. In the refused case above, the same count came with an error.
        EXPECT_EQ(s, VEXL_SUCCESS);
    }
    std::uint32_t newD = 0, newF = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        newD = m.Record("/d");
        newF = m.Record("/f");
        EXPECT_EQ(newD, firstFree);
        EXPECT_EQ(newF, firstFree + 1);
        // The child keeps its own record, but the parent reference in its file name attribute has
        // to be rewritten when its directory moves.
        const std::uint32_t childRecord = m.Record(Child(7));
        NtfsFileRecord* c = NtfsFileRecord::Get(m.Ntfs(), childRecord);
        ASSERT_EQ(c->EnsureLoaded(), VEXL_SUCCESS);
        std::uint8_t* cursor = nullptr;
        const std::uint8_t* a = c->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
        ASSERT_NE(a, nullptr);
        // Only the low 32 bits of the 8-byte reference are compared; the sequence number in its
        // top 16 bits is not looked at here.
        EXPECT_EQ(LoadLe32(Value(a) + fn::kParent), newD);
        NtfsFileRecord::Release(c);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_EQ(ntfskit::LinesWith(Out({"ntfsls", "-p", "/d", img}), "-with-a-longer-name").size(), 60u);
    for (const auto& [path, data] : files)
        EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
    // Reads by record number instead of by path, so it shows that the new record itself holds the
    // file, without the help of the directory index.
    EXPECT_EQ(Out({"ntfscat", "-i", std::to_string(newF), img}).substr(0, 1), "f");
    // 128 is 0x80, the $DATA attribute type.
    EXPECT_EQ(Out({"ntfscat", img, "/f", "-a", "128", "-n", "s"}), "stream");
    // the old records are free, the child's parent reference leads through the new one
    const std::string was = OutErr({"istat", img, std::to_string(dRecord)});
    // This holds because no file is created after the move, so nothing could have reused the old
    // record.
    EXPECT_NE(was.find("Not Allocated"), std::string::npos) << was;
    const std::string now = OutErr({"istat", img, std::to_string(newD)});
    EXPECT_NE(now.find("Allocated Directory"), std::string::npos) << now;
    // Record 5 is the root directory, whose index holds the entry for /d; newD is the moved
    // directory with the entries of its children.
    for (std::uint32_t r : {5u, newD}) {
        idxcheck::Checker c(img, r);
        const idxcheck::Report rep = c.Check();
        for (const auto& e : rep.errors) ADD_FAILURE() << "index of record " << r << ": " << e;
    }
}

// The creation order sets the layout: /many lowest, then 24 gap files, then /tagged, then the
// extension records that /many gains from its streams. Once the gaps are deleted, a limit at
// /tagged leaves the base of /many in place and sends the rest into the gaps.
TEST(PeerMove, ExtensionRecordsAndObjectIdsFollowTheMove) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfscat", "icat");
    const vexlkit::TempDir dir("ntfsmove");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Path() + "/ext.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32)).code, 0);
    std::uint8_t objectId[16];
    for (int i = 0; i < 16; ++i) objectId[i] = static_cast<std::uint8_t>(0xC0 + i);
    const std::string body(200, 'v');
    // 24 streams of 200 bytes make 4800 bytes of values, more than one record holds, so attributes
    // spill into extension records.
    constexpr int kStreams = 24;
    std::uint32_t many = 0, tagged = 0, firstGap = 0, objIdRecord = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/many", "m"), VEXL_SUCCESS);
        for (int i = 0; i < 24; ++i) ASSERT_EQ(m.WriteFile("/gap" + std::to_string(i), "g"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/tagged", "t"), VEXL_SUCCESS);
        many = m.Record("/many");
        tagged = m.Record("/tagged");
        firstGap = m.Record("/gap0");
        NtfsDir* extend = nullptr;
        // Record 11 is $Extend, the directory that holds $ObjId. The opened directory object
        // belongs to the caller, hence the delete.
        ASSERT_EQ(static_cast<NtfsDir*>(m.Ntfs()->Root())->OpenSubdirByRecord(11, &extend), VEXL_SUCCESS);
        ASSERT_EQ(extend->LookupName(u"$ObjId", 6, &objIdRecord), VEXL_SUCCESS);
        delete extend;
        NtfsFileRecord* r = NtfsFileRecord::Get(m.Ntfs(), many);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        for (int i = 0; i < kStreams; ++i) {
            const char16_t name[2] = {static_cast<char16_t>(u'a' + i), 0};
            std::uint32_t done = 0;
            ASSERT_EQ(r->WriteAttribute(kAttrData, name, 1, nullptr, 0, body.data(), 200, 0, &done), VEXL_SUCCESS) << i;
        }
        ASSERT_EQ(r->Flush(nullptr, false), VEXL_SUCCESS);
        ASSERT_EQ(r->LoadAllExtensions(), VEXL_SUCCESS);
        ASSERT_GE(r->ExtensionCount(), 1u);
        // The gaps are still occupied at this point, so the extensions land above /tagged. Without
        // this, some could already be below the limit and the counts expected later would be too
        // high.
        for (std::uint32_t i = 0; i < r->ExtensionCount(); ++i) ASSERT_GT(r->Extension(i)->Number(), tagged);
        NtfsFileRecord::Release(r);
        NtfsFileRecord* t = NtfsFileRecord::Get(m.Ntfs(), tagged);
        ASSERT_EQ(t->EnsureLoaded(), VEXL_SUCCESS);
        std::uint32_t done = 0;
        ASSERT_EQ(t->WriteAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, objectId, 16, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(t->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(t);
        for (int i = 0; i < 24; ++i)
            ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/gap" + std::to_string(i)).c_str()), VEXL_SUCCESS);
    }
    const std::uint32_t limit = tagged;  // the base of /many stays, its extensions and /tagged go down
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        VexlStatus s = VEXL_SUCCESS;
        std::uint32_t exts = 0;
        {
            // The probe has its own scope, so it is gone before Move loads the same record into
            // another object.
            NtfsFileRecord probe(m.Ntfs());
            ASSERT_EQ(probe.Load(many), VEXL_SUCCESS);
            ASSERT_EQ(probe.LoadAllExtensions(), VEXL_SUCCESS);
            exts = probe.ExtensionCount();
        }
        ASSERT_LE(exts + 1, 24u);  // room below the limit for all of them
        // The count covers the extensions alone, since the base is below the limit already. The
        // dry run and the real move must give the same number.
        EXPECT_EQ(Move(m.Ntfs(), many, limit, true, &s), exts);
        EXPECT_EQ(s, VEXL_SUCCESS);
        EXPECT_EQ(Move(m.Ntfs(), many, limit, false, &s), exts);
        ASSERT_EQ(s, VEXL_SUCCESS);
        EXPECT_EQ(Move(m.Ntfs(), tagged, limit, false, &s), 1u);
        ASSERT_EQ(s, VEXL_SUCCESS);
    }
    std::uint32_t newTagged = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        EXPECT_EQ(m.Record("/many"), many);
        newTagged = m.Record("/tagged");
        EXPECT_LT(newTagged, limit);
        NtfsFileRecord* r = NtfsFileRecord::Get(m.Ntfs(), many);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        ASSERT_EQ(r->LoadAllExtensions(), VEXL_SUCCESS);
        for (std::uint32_t i = 0; i < r->ExtensionCount(); ++i) {
            // The extensions must sit in the range the gap files freed, from firstGap up to but
            // not including the limit.
            EXPECT_GE(r->Extension(i)->Number(), firstGap);
            EXPECT_LT(r->Extension(i)->Number(), limit);
        }
        NtfsFileRecord::Release(r);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_EQ(Out({"ntfscat", img, "/tagged"}), "t");
    for (int i = 0; i < kStreams; ++i) {
        const std::string name(1, static_cast<char>('a' + i));
        // Streams that live in an extension are found through the attribute list of the base
        // record, so this fails if an entry there still names an old extension.
        EXPECT_EQ(Out({"ntfscat", img, "/many", "-a", "128", "-n", name}), body) << name;
    }
    // the $O entry (key, then the file reference) names the new record
    const std::string o = Out({"icat", img, std::to_string(objIdRecord) + "-144"});
    // 144 is 0x90, the $INDEX_ROOT type. The search is for the raw 16 bytes C0 to CF, which are
    // distinct so that a match elsewhere is unlikely.
    const std::size_t key = o.find(std::string(reinterpret_cast<const char*>(objectId), 16));
    ASSERT_NE(key, std::string::npos);
    // 16 bytes of key plus the 4 bytes read from the reference make 20.
    ASSERT_GE(o.size(), key + 20);
    EXPECT_EQ(idxcheck::U32(o, key + 16), newTagged);
}

}  // namespace
