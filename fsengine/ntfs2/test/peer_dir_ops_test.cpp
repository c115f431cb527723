// DOS names given through a directory or a file object, hard links made from the root and data
// compressed and uncompressed in place, on an mkntfs volume; istat, ntfsls -x, fls, ntfscat and
// ntfsfix -n judge the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "shell_kit.h"
#include "NtfsDir.h"
#include "vexlkit/Expect.h"
#include "vexlkit/TempDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;
using ntfskit::OutErr;

// The length passed excludes the terminator. A failed open of whatever kind becomes null, so
// callers assert on the pointer before they use it.
FsFile* Open(FsDir* dir, const char* name) {
    FsFile* f = nullptr;
    return dir->OpenFile(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(std::string(name).size()), &f) == VEXL_SUCCESS
               ? f
               : nullptr;
}

// Works in three stages: one mount makes the changes, the peers read the image once that mount has
// gone out of scope, and a second mount turns the compression off again. The record numbers are
// kept outside the first scope because istat addresses files by number.
TEST(NtfsDirOpsPeer, DosNamesLinksAndCompressionReadBackThroughThePeers) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsls", "ntfscat", "istat", "fls");
    vexlkit::TempDir dir("ntfsdirops");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir / "ops.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32).Cluster(4096)).code, 0);

    std::string big;
    // Repetitive text, so that it compresses, and long enough to span more than three compression
    // units of 16 clusters (65536 bytes).
    for (int i = 0; big.size() < 200000; ++i) big += "row " + std::to_string(i % 64) + ": the same words again\n";
    std::uint32_t rootFile = 0, subFile = 0, byRecord = 0;
    {
        ntfskit::MountedNtfs v(img);
        ASSERT_EQ(v.status, VEXL_SUCCESS);
        ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Sub Folder"), VEXL_SUCCESS);
        ASSERT_EQ(v.WriteFile("/Long File Name.txt", "root file"), VEXL_SUCCESS);
        ASSERT_EQ(v.WriteFile("/Sub Folder/Another Long.doc", "sub file"), VEXL_SUCCESS);
        ASSERT_EQ(v.WriteFile("/Sub Folder/Opened By Number.txt", "by number"), VEXL_SUCCESS);
        ASSERT_EQ(v.WriteFile("/big.txt", big), VEXL_SUCCESS);
        byRecord = v.Record("/Sub Folder/Opened By Number.txt");
        ASSERT_NE(byRecord, 0u);
        NtfsVolume* vol = v.Ntfs();
        auto* root = static_cast<NtfsDir*>(vol->Root());
        FsDir* sub = nullptr;
        ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "Sub Folder", 10, &sub), VEXL_SUCCESS);

        // through the directory, for a node opened there
        FsFile* a = Open(root, "Long File Name.txt");
        ASSERT_NE(a, nullptr);
        rootFile = a->GetId();
        // LONGFI~1.TXT fits the 8.3 form; the next name has 12 characters before the dot and is
        // refused without disturbing the one just set, as the ShortName comparison below shows.
        EXPECT_EQ(root->SetShortNameOf(a, VEXL_NAME_8BIT, "LONGFI~1.TXT", 12), VEXL_SUCCESS);
        EXPECT_EQ(root->SetShortNameOf(a, VEXL_NAME_8BIT, "LONGFILENAME.TXT", 16), VEXL_ERR_NAME_TOO_LONG);
        EXPECT_EQ(root->SetShortNameOf(nullptr, VEXL_NAME_8BIT, "X.TXT", 5), VEXL_ERR_INVALID_PARAMETER);
        // The short name is a pointer and a length in UTF-16 units, so the string is built from
        // both and needs no terminator.
        EXPECT_EQ(std::u16string(static_cast<const char16_t*>(a->ShortName()), a->ShortNameLength()), u"LONGFI~1.TXT");
        EXPECT_EQ(a->Flush(0), VEXL_SUCCESS);

        // through the file, in its parent and in the first parent of its names
        FsFile* b = Open(sub, "Another Long.doc");
        ASSERT_NE(b, nullptr);
        subFile = b->GetId();
        EXPECT_EQ(static_cast<NtfsFile*>(b)->SetDosName(VEXL_NAME_8BIT, "ANOTHE~1.DOC", 12), VEXL_SUCCESS);
        FsNode* n = nullptr;
        ASSERT_EQ(vol->OpenById(byRecord, &n), VEXL_SUCCESS);
        // The cast to NtfsFile below is only valid for a node that is not a directory.
        ASSERT_FALSE(n->IsDir());
        EXPECT_EQ(static_cast<NtfsFile*>(n)->SetDosName(VEXL_NAME_8BIT, "OPENED~1.TXT", 12), VEXL_SUCCESS);

        // links from the root, with and without the leading separator
        EXPECT_EQ(static_cast<NtfsDir*>(sub)->LinkFromRoot(a, VEXL_NAME_8BIT, "/Sub Folder/linked.txt", 22),
                  VEXL_SUCCESS);
        // The same name is asked for three times: for b it is made, then accepted again as already
        // there, and for a it is refused because it belongs to another file.
        EXPECT_EQ(root->LinkFromRoot(b, VEXL_NAME_8BIT, "second link.doc", 15), VEXL_SUCCESS);
        EXPECT_EQ(root->LinkFromRoot(b, VEXL_NAME_8BIT, "\\second link.doc", 16), VEXL_SUCCESS);  // the same link
        EXPECT_EQ(root->LinkFromRoot(a, VEXL_NAME_8BIT, "/second link.doc", 16), VEXL_ERR_EXISTS);
        // Directories cannot be given hard links, and a bare separator leaves no name to link.
        EXPECT_EQ(root->LinkFromRoot(sub, VEXL_NAME_8BIT, "/dirlink", 8), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(root->LinkFromRoot(a, VEXL_NAME_8BIT, "/", 1), VEXL_ERR_INVALID_PARAMETER);

        // the big file compressed in place
        FsFile* c = Open(root, "big.txt");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(static_cast<NtfsFile*>(c)->SetCompression(1), VEXL_SUCCESS);

        // The node opened by number came from no directory, so it is deleted directly. The others
        // go back to the directory that opened them, files before the subdirectory, and the whole
        // set before the mount ends.
        delete n;
        EXPECT_EQ(root->CloseFile(c), VEXL_SUCCESS);
        EXPECT_EQ(sub->CloseFile(b), VEXL_SUCCESS);
        EXPECT_EQ(root->CloseFile(a), VEXL_SUCCESS);
        EXPECT_EQ(root->CloseSubdir(sub), VEXL_SUCCESS);
    }

    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    auto istat = [&](std::uint32_t record) { return OutErr({"istat", img, std::to_string(record)}); };
    const std::string a = istat(rootFile);
    // One record must carry the long name, the DOS name and the hard link, which shows that they
    // are names of one file and not copies.
    EXPECT_NE(a.find("Name: Long File Name.txt"), std::string::npos) << a;
    EXPECT_NE(a.find("Name: LONGFI~1.TXT"), std::string::npos) << a;
    EXPECT_NE(a.find("Name: linked.txt"), std::string::npos) << a;
    const std::string b = istat(subFile);
    EXPECT_NE(b.find("Name: ANOTHE~1.DOC"), std::string::npos) << b;
    EXPECT_NE(b.find("Name: second link.doc"), std::string::npos) << b;
    EXPECT_NE(istat(byRecord).find("Name: OPENED~1.TXT"), std::string::npos);

    const std::string dosRoot = OutErr({"ntfsls", "-x", img});
    EXPECT_NE(dosRoot.find("LONGFI~1.TXT"), std::string::npos) << dosRoot;
    // The second DOS name here belongs to the file that was opened by number, so this also proves
    // that its name went into the right directory.
    const std::string dosSub = OutErr({"ntfsls", "-x", "-p", "/Sub Folder", img});
    EXPECT_NE(dosSub.find("ANOTHE~1.DOC"), std::string::npos) << dosSub;
    EXPECT_NE(dosSub.find("OPENED~1.TXT"), std::string::npos) << dosSub;
    const std::string sub = OutErr({"ntfsls", "-p", "/Sub Folder", img});
    for (const char* name : {"Another Long.doc\n", "Opened By Number.txt\n", "linked.txt\n"})
        EXPECT_NE(sub.find(name), std::string::npos) << name << sub;
    const std::string fls = OutErr({"fls", img});
    // The tab and the line end around the name keep a longer name or path from matching.
    EXPECT_NE(fls.find("\tLong File Name.txt\n"), std::string::npos) << fls;
    EXPECT_NE(fls.find("\tsecond link.doc\n"), std::string::npos) << fls;

    // Reading through the link names must give the contents written under the original names.
    EXPECT_EQ(OutErr({"ntfscat", img, "/Sub Folder/linked.txt"}), "root file");
    EXPECT_EQ(OutErr({"ntfscat", img, "second link.doc"}), "sub file");
    EXPECT_EQ(OutErr({"ntfscat", img, "big.txt"}), big);
    std::string bigRecord;  // the number ntfsls -i gives big.txt
    for (const std::string& line : ntfskit::LinesWith(Out({"ntfsls", "-i", img}), "big.txt"))
        std::istringstream(line) >> bigRecord;
    // The first field of the matching ntfsls line was read as the record number; istat then shows
    // the attribute flags of that record.
    const std::string c = OutErr({"istat", img, bigRecord});
    EXPECT_NE(c.find("Compressed"), std::string::npos) << c;

    // and back to plain data
    {
        ntfskit::MountedNtfs v(img);
        ASSERT_EQ(v.status, VEXL_SUCCESS);
        auto* root = static_cast<NtfsDir*>(v.Ntfs()->Root());
        FsFile* f = Open(root, "big.txt");
        ASSERT_NE(f, nullptr);
        // Reading alone could not tell the two forms apart, so the peers check the volume again
        // and the text is compared once more after the conversion back.
        EXPECT_EQ(static_cast<NtfsFile*>(f)->SetCompression(0), VEXL_SUCCESS);
        EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_EQ(OutErr({"ntfscat", img, "big.txt"}), big);
}

}  // namespace
