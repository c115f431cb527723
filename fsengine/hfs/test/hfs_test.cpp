// The HFS+ driver on volumes made by hfsgen: names, mounting rules, writes checked by our B-tree and
// bitmap checker, the in-use mark, the alternate header, growth reaching the catalog, refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hfs.h"
#include "hfs_check.h"
#include "hfs_fixtures.h"
#include "hfsgen.h"
#include "vexl/Volume.h"
#include "vexlkit/Kit.h"

namespace {

using namespace Vexl::hfs;
using Mounted = vexlkit::MountedVolume;

// Passes the length explicitly, so a U+0000 inside the name reaches the converter instead of
// ending the string. The result must fit in 300 UTF-16 units.
std::u16string Decomposed(const std::u16string& s) {
    char16_t out[300];
    std::uint32_t n = 0;
    EXPECT_TRUE(HfsDecomposeName(s.data(), static_cast<std::uint32_t>(s.size()), out, &n, 300));
    return std::u16string(out, n);
}

// The reverse of Decomposed, with the same 300-unit limit. The returned count n sets the length of
// the result, since the output is not treated as terminated.
std::u16string Composed(const std::u16string& s) {
    char16_t out[300];
    std::uint32_t n = 0;
    EXPECT_TRUE(HfsComposeName(s.data(), static_cast<std::uint32_t>(s.size()), out, &n, 300));
    return std::u16string(out, n);
}

// ---------------------------------------------------------------- names

struct NameCase {
    std::u16string engine;  // as a caller gives it
    std::u16string stored;  // as it goes into a catalog key
    std::u16string back;    // as a listing gives it back
};

// One instance runs for each NameCase, so a failure names the single form that broke.
class HfsNameForms : public ::testing::TestWithParam<NameCase> {};

// The two directions are tested apart: Composed starts from the expected stored form and not from
// what Decomposed returned, so a fault in one cannot hide a fault in the other.
TEST_P(HfsNameForms, DecomposeForKeysAndComposeBack) {
    const NameCase& c = GetParam();
    EXPECT_EQ(Decomposed(c.engine), c.stored);
    EXPECT_EQ(Composed(c.stored), c.back);
}

// U+AC01 is a Hangul syllable with a final consonant and splits into three jamo, while U+AC00 has
// none and gives two. U+1E09 must be taken apart fully, to c, cedilla and acute, and the marks
// must keep that order. A slash is stored as a colon because the format reserves the colon as its
// path separator, and it turns back into a slash in a listing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HfsNameForms,
    ::testing::Values(NameCase{u"abc", u"abc", u"abc"},
                      NameCase{u"\u00E9t\u00E9", u"e\u0301te\u0301", u"\u00E9t\u00E9"},
                      NameCase{u"\uAC01", u"\u1100\u1161\u11A8", u"\uAC01"},
                      NameCase{u"\uAC00", u"\u1100\u1161", u"\uAC00"},
                      NameCase{u"a/b", u"a:b", u"a/b"},
                      NameCase{std::u16string(u"a\0b", 3), u"a\u2400b", u"a"},
                      NameCase{u"\u1E09", u"c\u0327\u0301", u"\u1E09"},
                      NameCase{u"\u00C5ngstr\u00F6m", u"A\u030Angstro\u0308m", u"\u00C5ngstr\u00F6m"},
                      NameCase{u"\u2126", u"\u2126", u"\u2126"},        // a range the format leaves alone
                      NameCase{u"\u30AC", u"\u30AB\u3099", u"\u30AC"}));  // kana with its voicing mark

TEST(HfsNames, CaseInsensitiveAndBinaryOrders) {
    const std::u16string a = u"Readme", b = u"README", c = u"readme";
    EXPECT_EQ(HfsFoldCompare(a.data(), 6, b.data(), 6), 0);
    EXPECT_EQ(HfsFoldCompare(a.data(), 6, c.data(), 6), 0);
    EXPECT_LT(HfsBinaryCompare(b.data(), 6, a.data(), 6), 0);  // 'E' before 'e'
    // The last argument selects the binary order, so names that folded to equal two lines up now
    // differ.
    EXPECT_NE(HfsCompareNames(a.data(), 6, c.data(), 6, true), 0);
    // U+0000 sorts after every other character; ignorable characters are passed over.
    const std::u16string z(u"a\0", 2), y = u"a\uFFFE";
    // U+FFFE is almost the highest UTF-16 unit, so only a special rule for U+0000 can place the
    // name holding the zero after it.
    EXPECT_GT(HfsFoldCompare(z.data(), 2, y.data(), 2), 0);
    const std::u16string joiner = u"a\u200Db";
    // Lengths of 3 and 2 still compare equal, because U+200D is skipped. Equal names therefore
    // need not have equal lengths, and a length test must not be used as a shortcut.
    EXPECT_EQ(HfsFoldCompare(joiner.data(), 3, u"ab", 2), 0);
    // Folding has to reach beyond ASCII: a Latin-1 ligature and a Greek capital each map to their
    // small letter.
    EXPECT_EQ(HfsFoldChar(u'\u00C6'), u'\u00E6');
    EXPECT_EQ(HfsFoldChar(u'\u0391'), u'\u03B1');
}

// Each U+00E9 becomes two units, so ten of them need 20 where the buffer holds 12. The call fails
// but still counts to the end, which tells a caller how large a buffer would do.
TEST(HfsNames, DecompositionThatDoesNotFitGivesTheFullLength) {
    const std::u16string s(10, u'\u00E9');
    char16_t out[12];
    std::uint32_t n = 0;
    EXPECT_FALSE(HfsDecomposeName(s.data(), 10, out, &n, 12));
    EXPECT_EQ(n, 20u);
}

// The expected values are the classic Mac OS encoding numbers: 0 Roman, 1 Japanese, 3 Korean, 5
// Hebrew, 6 Greek. In the Japanese case the kana settles the choice, since the ideograph beside it
// is shared by several scripts.
TEST(HfsNames, TextEncodingHints) {
    std::uint32_t last = 0;
    EXPECT_EQ(HfsPickTextEncoding(u"plain", 5, 0, &last, false), 0u);
    EXPECT_EQ(HfsPickTextEncoding(u"\u03B1\u03B2\u03B3", 3, 0, &last, false), 6u);
    EXPECT_EQ(HfsPickTextEncoding(u"\u3042\u65E5", 2, 0, &last, false), 1u);
    EXPECT_EQ(HfsPickTextEncoding(u"\uD55C\u1100", 2, 0, &last, false), 3u);
    EXPECT_EQ(HfsPickTextEncoding(u"\u05D0", 1, 0, &last, false), 5u);
}

// ---------------------------------------------------------------- volumes

using hfsfixture::Blank;
using hfsfixture::FreeBlocks;
using hfsfixture::OpenRootFile;
using hfsfixture::Image;
using hfsfixture::Shape;

// Runs its tests on every pairing of the two flags in Shape, so the same expectations hold for
// HFS+ and HFSX, with and without a journal.
class HfsWrites : public ::testing::TestWithParam<Shape> {};

// Builds up a tree, thins it out, then checks it at two points: after a remount, and again after
// the last deletions and a clean unmount. The structural checker and the read-back through the
// driver complement each other, since a tree can be well formed and still hold the wrong data.
TEST_P(HfsWrites, ScriptedMixKeepsTheTreesWellFormed) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank(GetParam()), VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(m.Matched(), VEXL_FS_HFS);
    VexlVolume& v = m.Shell();
    ASSERT_EQ(v.CreateDirectory(VEXL_NAME_8BIT, "/docs"), VEXL_SUCCESS);
    ASSERT_EQ(v.CreateDirectory(VEXL_NAME_8BIT, "/docs/deep"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/docs/a.txt", "hello"), VEXL_SUCCESS);
    // Pattern's second argument differs from the one used in the later rewrite, so leftover old
    // contents would show up in the comparison.
    ASSERT_EQ(m.WriteFile("/docs/deep/big.bin", vexlkit::Pattern(300000, 3)), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/\u00e9t\u00e9.txt", "summer"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/gone.txt", "x"), VEXL_SUCCESS);
    // Enough names for leaf and index splits.
    for (int i = 0; i < 300; ++i) {
        // 7919 shares no factor with 1000, so the 300 numbers are all different, and they come out
        // of order: 0, 919, 838, 757. Inserts thus land all over the key range and not just at its
        // end.
        const std::string name = "/docs/file-with-a-long-name-" + std::to_string(i * 7919 % 1000) + ".dat";
        ASSERT_EQ(m.WriteFile(name, std::to_string(i)), VEXL_SUCCESS) << name;
    }
    ASSERT_EQ(v.DeleteFile(VEXL_NAME_8BIT, "/gone.txt"), VEXL_SUCCESS);
    // Removes every second name in creation order, which leaves 150 files scattered across the
    // leaves. The name formula must match the one in the loop above.
    for (int i = 0; i < 300; i += 2) {
        const std::string name = "/docs/file-with-a-long-name-" + std::to_string(i * 7919 % 1000) + ".dat";
        ASSERT_EQ(v.DeleteFile(VEXL_NAME_8BIT, name.c_str()), VEXL_SUCCESS) << name;
    }
    // The move crosses folders, so the catalog record gets a key with a new parent as well as a
    // new name.
    ASSERT_EQ(v.Rename(VEXL_NAME_8BIT, "/docs/a.txt", "/docs/deep/b.txt"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/docs/deep/big.bin", vexlkit::Pattern(5000, 4)), VEXL_SUCCESS);  // truncated, smaller
    // Ends the use of v, which refers to the shell from before the remount.
    EXPECT_EQ(m.Remount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");

    std::string back;
    EXPECT_EQ(m.ReadFile("/docs/deep/b.txt", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, "hello");
    EXPECT_EQ(m.ReadFile("/docs/deep/big.bin", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, vexlkit::Pattern(5000, 4));
    EXPECT_EQ(m.ReadFile("/\u00e9t\u00e9.txt", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, "summer");
    EXPECT_EQ(m.ReadFile("/gone.txt", &back), VEXL_ERR_NOT_FOUND);
    const auto names = m.Names("/docs");
    // a.txt is not counted, because the rename moved it into the deep folder.
    EXPECT_EQ(names.size(), 151u);  // deep + 150 files
    // The odd values of i are the files the deletion loop spared. Each holds its own i as text, so
    // a record that ended up under the wrong name is caught.
    for (int i = 1; i < 300; i += 2) {
        const std::string name = "/docs/file-with-a-long-name-" + std::to_string(i * 7919 % 1000) + ".dat";
        EXPECT_EQ(m.ReadFile(name, &back), VEXL_SUCCESS);
        EXPECT_EQ(back, std::to_string(i));
    }
    // Deleting a folder takes everything below it.
    VexlVolume& again = m.Shell();  // the remount made a new shell
    // The folder holds just b.txt and big.bin. Both are deleted first, so RemoveDirectory works on
    // an empty folder.
    ASSERT_EQ(again.DeleteFile(VEXL_NAME_8BIT, "/docs/deep/b.txt"), VEXL_SUCCESS);
    ASSERT_EQ(again.DeleteFile(VEXL_NAME_8BIT, "/docs/deep/big.bin"), VEXL_SUCCESS);
    ASSERT_EQ(again.RemoveDirectory(VEXL_NAME_8BIT, "/docs/deep"), VEXL_SUCCESS);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

TEST_P(HfsWrites, CaseRulesFollowTheVolume) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank(GetParam()), VEXL_FS_HFS), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/Name.txt", "1"), VEXL_SUCCESS);
    // Source and target differ in case alone, so the outcome depends wholly on how the catalog
    // compares keys.
    const VexlStatus st = m.Shell().Rename(VEXL_NAME_8BIT, "/Name.txt", "/NAME.txt");
    std::string back;
    if (GetParam().hfsx) {
        EXPECT_EQ(st, VEXL_SUCCESS);
        // After the rename the file is called NAME.txt, and under binary comparison the
        // all-lowercase spelling matches nothing.
        EXPECT_EQ(m.ReadFile("/name.txt", &back), VEXL_ERR_NOT_FOUND);
    } else {
        // Under folded comparison the target name already finds the file itself, so the rename is
        // refused and the file stays reachable in any case.
        EXPECT_EQ(st, VEXL_ERR_EXISTS);
        EXPECT_EQ(m.ReadFile("/name.txt", &back), VEXL_SUCCESS);
    }
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

// The lambda makes each shape's name the test suffix, and googletest accepts only unique names of
// letters, digits and underscores there. Shapes used outside this list can leave the name empty.
INSTANTIATE_TEST_SUITE_P(Shapes, HfsWrites,
                         ::testing::Values(Shape{false, false, "hfsplus"}, Shape{true, false, "hfsx"},
                                           Shape{false, true, "journaled"}, Shape{true, true, "hfsx_journaled"}),
                         [](const ::testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// Thousands of names in several folders: a catalog of three levels, then a file in the root.
TEST(HfsVolume, ManyNamesInSeveralFolders) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}, 64u << 20), VEXL_FS_HFS), VEXL_SUCCESS);
    VexlVolume& v = m.Shell();
    // Three folders of 2500 names make 7500 files whose keys group by parent folder, so the second
    // and third folders extend the catalog behind keys already present.
    for (int d = 0; d < 3; ++d) {
        const std::string folder = "/folder-" + std::to_string(d);
        ASSERT_EQ(v.CreateDirectory(VEXL_NAME_8BIT, folder.c_str()), VEXL_SUCCESS);
        for (int i = 0; i < 2500; ++i) {
            const std::string name = folder + "/name-" + std::to_string(i) + ".txt";
            VexlHandle h = 0;
            // Opening with the create flag and closing at once adds catalog records without any
            // data, so the volume's space goes to the tree.
            ASSERT_EQ(v.OpenFile(&h, VEXL_NAME_8BIT, name.c_str(), VEXL_OPEN_CREATE), VEXL_SUCCESS) << name;
            ASSERT_EQ(v.CloseFile(h), VEXL_SUCCESS);
        }
    }
    ASSERT_EQ(m.WriteFile("/big.bin", vexlkit::Pattern(1 << 20, 8)), VEXL_SUCCESS);
    ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
    std::string back;
    EXPECT_EQ(m.ReadFile("/big.bin", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, vexlkit::Pattern(1 << 20, 8));
    EXPECT_EQ(m.Names("/folder-1").size(), 2500u);
    // The three folders and big.bin.
    EXPECT_EQ(m.Names("/").size(), 4u);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

TEST(HfsVolume, HardLinksReadTheirINodeFile) {
    const std::string data = vexlkit::Pattern(5000, 21);
    const auto image = hfsfixture::LinkedVolume(data);
    // An empty image means the fixture could not be built, and nothing after this would be
    // meaningful.
    ASSERT_FALSE(image.empty());
    Mounted m;
    ASSERT_EQ(m.MountBytes(image, VEXL_FS_HFS), VEXL_SUCCESS);
    std::vector<vexlkit::ListedEntry> entries;
    ASSERT_EQ(m.List("/", &entries), VEXL_SUCCESS);
    bool sawPrivate = false;
    // The order of the listing is not relied on. The flag is needed because the attribute check
    // inside the loop would pass unnoticed if the private folder were missing.
    for (const auto& e : entries) {
        if (e.name == "HFS+ Private Data") {
            sawPrivate = true;
            EXPECT_EQ(e.info.attributes, 0x16u);
        }
        if (e.name == "link1") {
            // Size and link count must come from the shared iNode file: 5000 bytes of data and two
            // names, link1 and sub/link2.
            EXPECT_EQ(e.info.size, 5000u);
            EXPECT_EQ(e.info.links, 2u);
        }
    }
    EXPECT_TRUE(sawPrivate);
    std::string back;
    ASSERT_EQ(m.ReadFile("/link1", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, data);
    ASSERT_EQ(m.ReadFile("/sub/link2", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, data);
    // The private folder keeps its place: no rename, no second one.
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/HFS+ Private Data"), VEXL_ERR_EXISTS);
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/HFS+ Private Data", "/other"), VEXL_ERR_UNSUPPORTED);
    // Writing through a link writes the iNode file.
    ASSERT_EQ(m.WriteFile("/link1", "new bytes"), VEXL_SUCCESS);
    // Reading through the other link proves the write reached the shared file. An exact match also
    // shows that the old 5000 bytes were cut down to the 9 new ones.
    ASSERT_EQ(m.ReadFile("/sub/link2", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, "new bytes");
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

// An HFS+ volume inside an HFS wrapper: found through the master directory block, written inside it.
TEST(HfsVolume, WrappedVolumeIsFoundAndWrittenInPlace) {
    auto bytes = hfsfixture::Wrapped(Blank({false, false, ""}));
    Mounted m;
    ASSERT_EQ(m.MountBytes(bytes, VEXL_FS_HFS), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/inside.txt", vexlkit::Pattern(10000, 2)), VEXL_SUCCESS);
    ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
    std::string back;
    ASSERT_EQ(m.ReadFile("/inside.txt", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, vexlkit::Pattern(10000, 2));
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m), 8192), "");
    // A wrapper whose embedded volume is not sector-aligned is no volume of ours.
    hfsgen::detail::Be16(bytes, 1024 + 28, 9);
    Mounted bad;
    EXPECT_EQ(bad.MountBytes(bytes, VEXL_FS_HFS), VEXL_ERR_UNRECOGNIZED_FS);
}

TEST(HfsVolume, LabelIsTheRootFoldersName) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    // The accented letters make the label pass through the same decomposing and composing as any
    // other catalog name.
    ASSERT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "R\u00e9sum\u00e9 disk", 0), VEXL_SUCCESS);
    ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
    char label[64] = {};
    ASSERT_EQ(m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label, nullptr,
                                        nullptr),
              VEXL_SUCCESS);
    EXPECT_STREQ(label, "R\u00e9sum\u00e9 disk");
    // The size is given in bytes: 10 bytes hold four UTF-16 units and the terminator. The label is
    // cut to fit and the call still succeeds, and the cut counts composed characters, so the
    // accented letter takes one unit.
    char16_t small[5] = {};
    ASSERT_EQ(m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_UTF16, small, 10, nullptr,
                                        nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(small), u"R\u00e9su");
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

TEST(HfsVolume, BlankVolumeListsItsLabelAndNothingElse) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_TRUE(m.Names("/").empty());
    char label[64] = {};
    std::uint64_t freeBlocks = 0, total = 0;
    std::uint32_t blockSize = 0, state = 0;
    ASSERT_EQ(m.Volume()->GetVolumeInfo(&freeBlocks, &total, &blockSize, nullptr, VEXL_NAME_8BIT, label, sizeof label,
                                        &state, nullptr),
              VEXL_SUCCESS);
    EXPECT_STREQ(label, "Blank");
    EXPECT_EQ(blockSize, 4096u);
    // 4096 blocks of 4096 bytes make up the 16 MiB of the default blank volume.
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(state, 2u);
}

// A writable mount clears the unmounted mark at once and sets it again at a clean unmount.
TEST(HfsVolume, WritableMountMarksTheVolumeInUse) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    // Takes a fresh image at each call, so it reports what is on the device at that moment. The
    // volume header starts at byte 1024 and its attributes are the big-endian word at offset 4.
    auto attributes = [&] { return hfscheck::B32(Image(m).data() + 1024 + 4); };
    EXPECT_EQ(attributes() & kAttrUnmounted, 0u);
    ASSERT_EQ(m.WriteFile("/f", "data"), VEXL_SUCCESS);
    EXPECT_EQ(attributes() & kAttrUnmounted, 0u);  // still mounted
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_NE(attributes() & kAttrUnmounted, 0u);
    // Offset 8 of the header names the implementation that last mounted the volume for writing.
    // The bytes 76 65 78 6C spell the tag in ASCII.
    EXPECT_EQ(hfscheck::B32(Image(m).data() + 1024 + 8), 0x7665786Cu);  // "vexl"

    // A read-only device is left as it was.
    vexlkit::MemoryDevice device(16u << 20);
    device.Bytes() = Blank({false, false, ""});
    device.SetReadOnly(true);
    Mounted r;
    ASSERT_EQ(r.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(r.WriteFile("/f", "x"), VEXL_ERR_READ_ONLY);
    ASSERT_EQ(r.Unmount(), VEXL_SUCCESS);
    // Counting writes is stricter than comparing contents: mounting, the refused write and
    // unmounting must not even rewrite identical bytes.
    EXPECT_EQ(device.Writes(), 0u);
}

// The alternate header goes 1024 bytes before the volume's end, not the device's.
TEST(HfsVolume, AlternateHeaderAtTheVolumesEnd) {
    // The device is twice the size of the volume, so the two possible places for the alternate
    // header lie 16 MiB apart.
    vexlkit::MemoryDevice device(32u << 20);
    auto volume = Blank({false, false, ""}, 16u << 20);
    std::copy(volume.begin(), volume.end(), device.Bytes().begin());
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/a", std::string(100000, 'a')), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const auto& bytes = device.Bytes();
    const std::uint8_t* alternate = bytes.data() + (16u << 20) - 1024;
    // After a clean unmount the two headers must agree in all 512 bytes, including counts changed
    // by the write.
    EXPECT_EQ(std::vector<std::uint8_t>(alternate, alternate + 512),
              std::vector<std::uint8_t>(bytes.data() + 1024, bytes.data() + 1024 + 512));
    const std::uint8_t* deviceEnd = bytes.data() + (32u << 20) - 1024;
    // The second half of the device started out as zeros, so a header written relative to the
    // device's end would show here.
    EXPECT_EQ(std::vector<std::uint8_t>(deviceEnd, deviceEnd + 512), std::vector<std::uint8_t>(512, 0));
    // The checker gets the first 16 MiB alone, so that the image it sees ends where the volume
    // does.
    EXPECT_EQ(hfscheck::Check(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + (16u << 20))), "");
}

// Growth of an open file is in the catalog before the file is closed.
TEST(HfsVolume, GrowthReachesTheCatalogWhileTheFileIsOpen) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/open.bin", VEXL_OPEN_CREATE), VEXL_SUCCESS);
    std::uint32_t done = 0;
    const std::string data(10, 'z');
    const std::string zeros(4096, '\0');
    // The first write fills one 4096-byte block exactly, so the 10 bytes that follow need a second
    // block. The file is then 4106 bytes long.
    ASSERT_EQ(m.Shell().WriteFile(&done, zeros.data(), 4096, h), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().WriteFile(&done, data.data(), 10, h), VEXL_SUCCESS);
    // What another reader of the device sees now.
    Mounted other;
    // Mounts a copy of the device while the file is still open in m, so nothing that happens only
    // at close or unmount can help. The copy also lacks the unmounted mark and must mount all the
    // same.
    ASSERT_EQ(other.MountBytes(Image(m), VEXL_FS_HFS), VEXL_SUCCESS);
    FsEntryInfo info;
    ASSERT_EQ(other.Info("/open.bin", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 4106u);
    std::string back;
    ASSERT_EQ(other.ReadFile("/open.bin", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, std::string(4096, '\0') + data);
    ASSERT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);
}

// A full volume: the growth that cannot be had fails with no-space and takes nothing.
TEST(HfsVolume, GrowthBeyondTheFreeSpaceTakesNothing) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}, 2u << 20), VEXL_FS_HFS), VEXL_SUCCESS);
    // This count serves twice: as the value the failed growth must leave behind, and to size the
    // later file, which takes all free space but two blocks. With 500 free blocks that would be
    // 2039808 bytes, or 498 blocks.
    std::uint64_t before = 0;
    ASSERT_EQ(m.Volume()->GetVolumeInfo(&before, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/huge", std::string(3u << 20, 'h'), VEXL_OPEN_CREATE, 3u << 20), VEXL_ERR_NO_SPACE);
    std::uint64_t after = 0;
    ASSERT_EQ(m.Volume()->GetVolumeInfo(&after, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(after, before);
    FsEntryInfo info;
    ASSERT_EQ(m.Info("/huge", &info), VEXL_SUCCESS);
    // The file was created before its growth failed, so the entry remains, but with no length.
    EXPECT_EQ(info.size, 0u);
    // What fits still goes in.
    EXPECT_EQ(m.WriteFile("/fits", std::string(before * 4096 - 8192, 'f')), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

// ---------------------------------------------------------------- resource forks

constexpr char kRsrc[] = "com.apple.ResourceFork";
// Leaves out the terminating zero, giving 22, because attribute names are passed with an explicit
// length.
constexpr std::uint32_t kRsrcLength = sizeof(kRsrc) - 1;

std::string ResourceOf(FsFile* f) {
    std::uint32_t length = 0;
    const VexlStatus st = f->GetEa(kRsrc, kRsrcLength, nullptr, 0, &length);
    if (st == VEXL_ERR_NOT_FOUND) return "<none>";
    EXPECT_EQ(st, VEXL_ERR_MORE_DATA);
    std::string out(length, '\0');
    EXPECT_EQ(f->GetEa(kRsrc, kRsrcLength, out.data(), length, &length), VEXL_SUCCESS);
    return out;
}

// The resource fork is written, read back after a remount, shrunk, emptied and freed with its file,
// beside a data fork that never changes.
TEST(HfsResourceFork, WrittenReadShrunkAndFreedWithTheFile) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    // The baseline for the block counts below, taken before the file exists.
    const std::uint64_t empty = FreeBlocks(m);
    ASSERT_EQ(m.WriteFile("/r.bin", "data fork"), VEXL_SUCCESS);
    const std::string big = vexlkit::Pattern(150000, 4);
    {
        // The braces end the life of f before the remount, after which the pointer would no longer
        // be valid.
        FsFile* f = OpenRootFile(m, "r.bin");
        ASSERT_NE(f, nullptr);
        // Starts at a nonzero value so that the check for 0 proves ListEa stored a result.
        std::uint32_t size = 99;
        ASSERT_EQ(f->ListEa(nullptr, 0, &size), VEXL_SUCCESS);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(ResourceOf(f), "<none>");
        EXPECT_EQ(f->SetEa("com.apple.FinderInfo", 20, "x", 1, 0), VEXL_ERR_UNSUPPORTED);
        EXPECT_EQ(f->DeleteEa(kRsrc, kRsrcLength), VEXL_ERR_NOT_FOUND);
        ASSERT_EQ(f->SetEa(kRsrc, kRsrcLength, big.data(), static_cast<std::uint32_t>(big.size()), 0), VEXL_SUCCESS);
        char names[64] = {};
        ASSERT_EQ(f->ListEa(nullptr, 0, &size), VEXL_SUCCESS);
        // The list holds each name with its terminating zero, here 22 + 1 = 23 bytes.
        EXPECT_EQ(size, kRsrcLength + 1);
        EXPECT_EQ(f->ListEa(names, 5, &size), VEXL_ERR_MORE_DATA);
        ASSERT_EQ(f->ListEa(names, sizeof names, &size), VEXL_SUCCESS);
        EXPECT_EQ(std::string(names, size), std::string(kRsrc, kRsrcLength + 1));
        std::uint32_t length = 0;
        char small[10];
        EXPECT_EQ(f->GetEa(kRsrc, kRsrcLength, small, sizeof small, &length), VEXL_ERR_MORE_DATA);
        EXPECT_EQ(length, big.size());
        // Differs from the real name in the last letter alone and has the same length, so a
        // comparison that stops early would be found out.
        EXPECT_EQ(f->GetEa("com.apple.ResourceForx", kRsrcLength, small, sizeof small, &length), VEXL_ERR_NOT_FOUND);
        ASSERT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    }
    // One block for the 9 bytes of data and 37 for the 150000 bytes of resource fork, since 154095
    // / 4096 rounds down to 37.
    EXPECT_EQ(empty - FreeBlocks(m), 1u + (big.size() + 4095) / 4096);
    ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
    {
        FsFile* f = OpenRootFile(m, "r.bin");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ResourceOf(f), big);
        std::uint64_t size = 0;
        ASSERT_EQ(f->GetSize(&size, nullptr), VEXL_SUCCESS);
        // The size reported for the file is the data fork's alone and is not affected by the
        // resource fork.
        EXPECT_EQ(size, 9u);
        ASSERT_EQ(f->SetEa(kRsrc, kRsrcLength, "short", 5, 0), VEXL_SUCCESS);
        ASSERT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    }
    // Setting a shorter value replaces the whole fork and frees the rest: 5 bytes need one block,
    // beside the one for the data.
    EXPECT_EQ(empty - FreeBlocks(m), 2u);
    std::string data;
    ASSERT_EQ(m.ReadFile("/r.bin", &data), VEXL_SUCCESS);
    EXPECT_EQ(data, "data fork");
    ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
    {
        FsFile* f = OpenRootFile(m, "r.bin");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ResourceOf(f), "short");
        // Deletes and sets the fork again through one open file, so the file object's own view
        // must follow both changes. The large value also leaves a fork of many blocks for the
        // deletion at the end to free.
        ASSERT_EQ(f->DeleteEa(kRsrc, kRsrcLength), VEXL_SUCCESS);
        EXPECT_EQ(ResourceOf(f), "<none>");
        ASSERT_EQ(f->SetEa(kRsrc, kRsrcLength, big.data(), static_cast<std::uint32_t>(big.size()), 0), VEXL_SUCCESS);
        ASSERT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    }
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
    ASSERT_EQ(m.MountBytes(Image(m), VEXL_FS_HFS), VEXL_SUCCESS);
    // Deleting the file gives both forks' blocks back.
    ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/r.bin"), VEXL_SUCCESS);
    EXPECT_EQ(FreeBlocks(m), empty);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

// A read-only mount reads the resource fork and refuses to change it.
TEST(HfsResourceFork, ReadOnlyVolumesRefuseChanges) {
    Mounted w;
    ASSERT_EQ(w.MountBytes(Blank({true, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    // The data fork is empty, so the resource fork is the only content.
    ASSERT_EQ(w.WriteFile("/r", ""), VEXL_SUCCESS);
    {
        FsFile* f = OpenRootFile(w, "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->SetEa(kRsrc, kRsrcLength, "abc", 3, 0), VEXL_SUCCESS);
        ASSERT_EQ(w.Root()->CloseFile(f), VEXL_SUCCESS);
    }
    ASSERT_EQ(w.Unmount(), VEXL_SUCCESS);
    vexlkit::MemoryDevice device(16u << 20);
    device.Bytes() = Image(w);
    // The device is locked only after the prepared image is in place. Unlike the writable mount
    // above, this one has to read the fork without changing anything.
    device.SetReadOnly(true);
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    FsFile* f = OpenRootFile(m, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ResourceOf(f), "abc");
    EXPECT_EQ(f->SetEa(kRsrc, kRsrcLength, "x", 1, 0), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(f->DeleteEa(kRsrc, kRsrcLength), VEXL_ERR_READ_ONLY);
    ASSERT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
}

TEST(HfsVolume, BlockSizesThatAreNotPowersOfTwoAreRefused) {
    // 1536 and 3072 are multiples of 512 but not powers of two. 256 is a power of two but smaller
    // than a sector, and 0 would slip through the usual test of x & (x - 1).
    for (std::uint32_t size : {1536u, 3072u, 256u, 0u}) {
        auto bytes = Blank({false, false, ""});
        hfsgen::detail::Be32(bytes, 1024 + kVhBlockSize, size);
        Mounted m;
        EXPECT_EQ(m.MountBytes(bytes, VEXL_FS_HFS), VEXL_ERR_UNRECOGNIZED_FS) << size;
    }
}

TEST(HfsVolume, BadNamesFailTheOperation) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    // The bytes FF and FE cannot occur in UTF-8, so the name cannot be converted.
    EXPECT_EQ(m.WriteFile("/bad\xff\xfe.txt", "x"), VEXL_ERR_BAD_NAME);
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // A high surrogate followed by an ordinary letter is not valid UTF-16.
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_UTF16, u"/\xD800x"), VEXL_ERR_BAD_NAME);
    (void)lone;
    // HFS+ names hold at most 255 UTF-16 units, and 300 letters exceed that without being
    // malformed, hence the separate error.
    EXPECT_EQ(m.WriteFile("/" + std::string(300, 'n'), "x"), VEXL_ERR_NAME_TOO_LONG);
    // None of the refused names may leave an entry behind.
    EXPECT_TRUE(m.Names("/").empty());
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
}

// A journal that still holds transactions (here one that cannot be replayed either) is not written
// around: the volume mounts read only, writes nothing, and says the journal waits.
TEST(HfsVolume, JournalNeedingReplayMountsReadOnly) {
    for (const bool readOnlyDevice : {false, true}) {
        // Asking for replay must not change the outcome, because this journal cannot be replayed.
        // All four combinations have to end in the same read-only state.
        for (const std::uint32_t options : {0u, VEXL_MOUNT_REPLAY_JOURNAL}) {
            SCOPED_TRACE(std::string(readOnlyDevice ? "read-only device" : "writable device") +
                         (options != 0 ? ", replay asked" : ""));
            auto bytes = Blank({false, true, ""});
            const std::uint32_t infoBlock = hfscheck::B32(bytes.data() + 1024 + kVhJournalInfoBlock);
            // In the journal info block the journal's offset follows 4 bytes of flags and 32 bytes
            // of device signature, hence 36. The ull suffix keeps the multiplication in 64 bits.
            const std::uint64_t journal = hfscheck::B64(bytes.data() + infoBlock * 4096ull + 36);
            // The end field at offset 16 of the journal header is little-endian here, so the bytes
            // 00 10 read as 0x1000. A journal counts as empty when start and end are equal, so
            // moving the end makes it look as if it holds transactions.
            bytes[journal + 16] = 0x00;
            bytes[journal + 17] = 0x10;  // end = 4096, start = 512
            vexlkit::MemoryDevice device(bytes.size());
            device.Bytes() = bytes;
            device.SetReadOnly(readOnlyDevice);
            Mounted m;
            ASSERT_EQ(m.Mount(device, VEXL_FS_HFS, options), VEXL_SUCCESS);
            // The cast relies on the mount above having been asked for HFS and having succeeded.
            auto* v = static_cast<HfsVolume*>(m.Volume());
            EXPECT_NE(v->ReadOnlyReason(), nullptr);
            EXPECT_TRUE(v->JournalPending());
            std::uint32_t state = 0;
            ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, &state, nullptr), VEXL_SUCCESS);
            EXPECT_EQ(state, VEXL_STATE_JOURNAL_PENDING);
            EXPECT_EQ(m.WriteFile("/f", "x"), VEXL_ERR_READ_ONLY);
            EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_ERR_READ_ONLY);
            ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
            EXPECT_EQ(device.Writes(), 0u);
        }
    }
}

TEST(HfsVolume, DamagedNodesAreCorruptNotACrash) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Blank({false, false, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(m.WriteFile("/f" + std::to_string(i), "x"), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    auto bytes = Image(m);
    // The catalog's leaf: record offsets no longer increasing.
    const std::uint32_t catalogStart = hfscheck::B32(bytes.data() + 1024 + kVhCatalogFork + 16);
    // Node 0 of the catalog is its header node, so the leaf is the next 4096 bytes.
    const std::size_t leaf = static_cast<std::size_t>(catalogStart) * 4096 + 4096;
    // Record offsets are two bytes each and run backwards from the node's end, so these two bytes
    // belong to record 1. Setting them to 0x000E gives 14, the offset where record 0 already
    // starts right behind the node descriptor.
    bytes[leaf + 4096 - 4] = 0x00;
    bytes[leaf + 4096 - 3] = 0x0E;
    Mounted d;
    d.SetEndChecks(false, true);
    const VexlStatus st = d.MountBytes(bytes, VEXL_FS_HFS);
    // The damage may be noticed while mounting or only when the folder is read. A refused mount is
    // accepted, but a mounted volume must report the damage when listed.
    if (st == VEXL_SUCCESS) {
        std::vector<vexlkit::ListedEntry> entries;
        EXPECT_EQ(d.List("/", &entries), VEXL_ERR_CORRUPT);
    }
}

TEST(HfsVolume, OtherFileSystemsAreNotTaken) {
    Mounted m;
    // One image is large enough but all zeros, so it has no signature. The other, at 1000 bytes,
    // ends before byte 1024, where the header would start. Any error will do for either.
    EXPECT_NE(m.MountBytes(std::vector<std::uint8_t>(1 << 20, 0), VEXL_FS_HFS), VEXL_SUCCESS);
    Mounted t;
    EXPECT_NE(t.MountBytes(std::vector<std::uint8_t>(1000, 0), VEXL_FS_HFS), VEXL_SUCCESS);
}

}  // namespace
