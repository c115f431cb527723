// DOS names set and taken away, and the file-information record applied, on an mkntfs volume; the
// peers judge the result: istat shows the names and the security id, fls and ntfsls -x the names a
// directory lists, ntfssecaudit the $Secure store and ntfsfix the volume.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexlkit/Expect.h"
#include "vexlkit/TempDir.h"
#include "NtfsDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;
using ntfskit::OutErr;

// Widens each byte to one UTF-16 unit, which is right for the plain ASCII names used here; size()
// is then the length in units that the name calls take.
std::u16string U(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// The root's file of that name, opened through the root directory object.
NtfsFile* OpenInRoot(NtfsVolume* vol, const char* name) {
    const std::u16string n = U(name);
    FsFile* f = nullptr;
    if (vol->Root()->OpenFile(VEXL_NAME_UTF16, n.data(), static_cast<std::uint32_t>(n.size()), &f) != VEXL_SUCCESS)
        return nullptr;
    auto* file = static_cast<NtfsFile*>(f);
    // The record is loaded before the file is handed out, so callers can use its number and
    // attributes at once. When loading fails the file is closed again, so a null result leaves
    // nothing open; any other result is closed by the caller through the root directory.
    if (file->Record()->EnsureLoaded() != VEXL_SUCCESS) {
        vol->Root()->CloseFile(f);
        return nullptr;
    }
    return file;
}

TEST(NtfsRecordNamesPeer, ShortNamesAndInfoRecordsReadBackThroughThePeers) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsls", "istat", "fls", "ntfssecaudit");
    const vexlkit::TempDir dir("ntfsnames");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir / "names.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32).Cluster(4096)).code, 0);

    // Record numbers and the security id live outside the mount's block, because istat is asked
    // about them after the mount has ended.
    std::uint32_t kept = 0, pair = 0, both = 0, guarded = 0, inner = 0, securityId = 0;
    {
        // The mount object is destroyed at the end of this block, before a peer opens the same
        // image.
        ntfskit::MountedNtfs v(img);
        ASSERT_EQ(v.status, VEXL_SUCCESS);
        for (const char* name : {"/Long Name.txt", "/Pair Removed.txt", "/both.txt", "/guarded.txt"})
            ASSERT_EQ(v.WriteFile(name, std::string("data of ") + name), VEXL_SUCCESS);
        NtfsVolume* vol = v.Ntfs();
        auto* root = static_cast<NtfsDir*>(vol->Root());
        // The last two fields say whether the DOS name is taken away again and where the record
        // number goes for istat. BOTH.TXT differs from its long name in case alone, so that row
        // covers one name serving both kinds instead of a pair.
        struct Short {
            const char* name;
            const char* dos;
            bool remove;
            std::uint32_t* record;
        } shorts[] = {{"Long Name.txt", "LONGNA~1.TXT", false, &kept},
                      {"Pair Removed.txt", "PAIRRE~1.TXT", true, &pair},
                      {"both.txt", "BOTH.TXT", true, &both}};
        for (const Short& s : shorts) {
            NtfsFile* f = OpenInRoot(vol, s.name);
            ASSERT_NE(f, nullptr) << s.name;
            NtfsFileRecord* r = f->Record();
            *s.record = r->Number();
            const std::u16string dos = U(s.dos);
            EXPECT_EQ(r->SetShortName(dos.data(), static_cast<std::uint32_t>(dos.size()), root, f, false), VEXL_SUCCESS)
                << s.name;
            std::uint32_t counters[3] = {};
            if (s.remove) {
                EXPECT_EQ(r->RemoveShortName(counters), VEXL_SUCCESS) << s.name;
            }
            // The counters start at zero for each file, so slot 2 must read 1 after a removal and
            // 0 for the file that keeps its DOS name.
            EXPECT_EQ(counters[2], s.remove ? 1u : 0u);
            root->CloseFile(f);
        }

        // below a directory nobody holds open when the short name goes again
        ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/deep"), VEXL_SUCCESS);
        ASSERT_EQ(v.WriteFile("/deep/Inner Long Name.txt", "inner"), VEXL_SUCCESS);
        {
            FsDir* deep = nullptr;
            ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "deep", 4, &deep), VEXL_SUCCESS);
            const std::u16string n = U("Inner Long Name.txt");
            FsFile* file = nullptr;
            ASSERT_EQ(deep->OpenFile(VEXL_NAME_UTF16, n.data(), static_cast<std::uint32_t>(n.size()), &file),
                      VEXL_SUCCESS);
            NtfsFileRecord* r = static_cast<NtfsFile*>(file)->Record();
            ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
            inner = r->Number();
            // The temporary string lives until the call returns, and 12 is its length in units.
            // The directory passed must be the one that holds the file, here /deep and not the
            // root.
            EXPECT_EQ(r->SetShortName(U("INNERL~1.TXT").data(), 12, static_cast<NtfsDir*>(deep), file, false),
                      VEXL_SUCCESS);
            deep->CloseFile(file);
            root->CloseSubdir(deep);
        }
        {
            // The record is fetched by number with no directory or file object open, so
            // RemoveShortName, which takes nothing but the counters, has to reach /deep by itself
            // to drop the index entry. Get is paired with Release below.
            NtfsFileRecord* r = NtfsFileRecord::Get(vol, inner);
            ASSERT_NE(r, nullptr);
            std::uint32_t counters[3] = {};
            EXPECT_EQ(r->RemoveShortName(counters), VEXL_SUCCESS);
            EXPECT_EQ(counters[2], 1u);
            NtfsFileRecord::Release(r);
        }

        // a descriptor and attributes through the information record
        NtfsFile* g = OpenInRoot(vol, "guarded.txt");
        ASSERT_NE(g, nullptr);
        NtfsFileRecord* r = g->Record();
        guarded = r->Number();
        std::vector<std::uint8_t> info(1024);
        std::uint32_t size = 0;
        ASSERT_EQ(r->GetInfoRecord(info.data(), static_cast<std::uint32_t>(info.size()), &size), VEXL_SUCCESS);
        ASSERT_GT(size, 32u + 20u);
        // Bytes 20 to 22 count the units of the names that follow the 32-byte header, and the
        // descriptor starts after them. For guarded.txt with 11 units and the other two counts 0
        // that is 32 + 2 * 11 = 54.
        const std::uint32_t at = 32 + 2 * (info[20] + info[21] + info[22]);
        const std::uint32_t dacl = LoadLe32(&info[at + 16]);
        // The mask ends 16 bytes into the ACL: 8 for the ACL header, 4 for the ACE header and 4
        // for the mask itself. Without this check the store below could run past the record.
        ASSERT_LT(at + dacl + 16, size);
        StoreLe32(&info[at + dacl + 8 + 4], 0x001200A9);  // the first ACE's mask: a descriptor of its own
        // Bit 0 is the read-only attribute, which istat must report as "Read Only" further down.
        StoreLe32(&info[16], 0x21);
        ASSERT_EQ(r->SetFromInfoRecord(info.data(), size, root, g), VEXL_SUCCESS);
        securityId = r->SecurityId();
        // Ids handed out by $Secure start at 256, so a smaller one, above all 0, would mean that
        // the descriptor was not stored there.
        EXPECT_GE(securityId, 256u);
        root->CloseFile(g);
    }

    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const std::string audit = OutErr({"ntfssecaudit", "-a", img});
    EXPECT_NE(audit.find("All keys are present in all lists"), std::string::npos) << audit;
    // The line break in front of the 0 matters: without it "10 errors in $SII" would match as
    // well.
    for (const char* list : {"$SDS-1", "$SDS-2", "$SII", "$SDH"})
        EXPECT_NE(audit.find(std::string("\n0 errors in ") + list), std::string::npos) << list << "\n" << audit;

    // names as istat shows them: the pair, and single POSIX names where the DOS name went
    auto istat = [&](std::uint32_t record) { return OutErr({"istat", img, std::to_string(record)}); };
    const std::string a = istat(kept);
    EXPECT_NE(a.find("Name: Long Name.txt"), std::string::npos) << a;
    EXPECT_NE(a.find("Name: LONGNA~1.TXT"), std::string::npos) << a;
    // "~1" covers both generated names, of the pair and of the file in /deep. BOTH.TXT needs a
    // search of its own, which works because find minds case and both.txt is still there.
    for (std::uint32_t record : {pair, both, inner}) {
        const std::string s = istat(record);
        EXPECT_EQ(s.find("~1"), std::string::npos) << s;
        EXPECT_EQ(s.find("BOTH.TXT"), std::string::npos) << s;
    }
    const std::string g = istat(guarded);
    EXPECT_NE(g.find("Security ID: " + std::to_string(securityId)), std::string::npos) << g;
    EXPECT_NE(g.find("Read Only"), std::string::npos) << g;

    // what the root lists: every long name once, the kept DOS name only in the DOS listing
    const std::string fls = OutErr({"fls", img});
    // The tab before and the line break after pin the whole name, so a longer name containing it
    // would not pass.
    EXPECT_NE(fls.find("\tLong Name.txt\n"), std::string::npos) << fls;
    EXPECT_NE(fls.find("\tPair Removed.txt\n"), std::string::npos) << fls;
    EXPECT_EQ(fls.find("PAIRRE~1.TXT"), std::string::npos) << fls;
    const std::string dos = OutErr({"ntfsls", "-x", img});
    EXPECT_NE(dos.find("LONGNA~1.TXT"), std::string::npos) << dos;
    EXPECT_EQ(dos.find("PAIRRE~1.TXT"), std::string::npos) << dos;
    const std::string all = OutErr({"ntfsls", img});
    for (const char* name : {"Long Name.txt", "Pair Removed.txt", "both.txt", "guarded.txt"})
        EXPECT_NE(all.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << all;
    // The expected text has a slash in it because the contents were built from the full path at
    // writing time.
    EXPECT_EQ(OutErr({"ntfscat", img, "Pair Removed.txt"}), "data of /Pair Removed.txt");
    const std::string deep = OutErr({"ntfsls", "-x", "-p", "/deep", img});
    EXPECT_EQ(deep.find("INNERL~1.TXT"), std::string::npos) << deep;
    EXPECT_NE(OutErr({"ntfsls", "-p", "/deep", img}).find("Inner Long Name.txt\n"), std::string::npos);
    EXPECT_EQ(OutErr({"ntfscat", img, "/deep/Inner Long Name.txt"}), "inner");
}

}  // namespace
