// Image readers, the optical library's image as a reader, the ISO root lookup and the disc tests.
#include <gtest/gtest.h>

#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <QString>
#include <cstring>

#include <base/ByteOrder.h>

#include "iso_root.h"
#include "orv_layer.h"
#include "reader.h"

namespace {

// The three files cover a read inside the file, a read past its end and an empty file. A name that
// does not exist must already throw in the constructor, so a file_reader that exists has an open
// file.
TEST(FileReader, ReadsRangesAndRefusesShortOnes) {
    vexlkit::TempDir tmp("zantrd");
    std::string data = vexlkit::Pattern(5000, 9);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "f.img", data));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "empty.img", ""));
    file_reader r(QString::fromStdString(tmp / "f.img"));
    EXPECT_EQ(r.size(), 5000u);
    char buf[512];
    r.read(4000, buf, 512);
    EXPECT_EQ(std::string(buf, 512), data.substr(4000, 512));
    // 4600 + 512 is 5112, 112 bytes past the end. A short read must throw and not hand back a
    // partly filled buffer.
    EXPECT_THROW(r.read(4600, buf, 512), std::exception) << "crosses the end";
    file_reader empty(QString::fromStdString(tmp / "empty.img"));
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_THROW(empty.read(0, buf, 1), std::exception);
    EXPECT_THROW(file_reader(QString::fromStdString(tmp / "none.img")), std::exception);
}

TEST(FileReader, NamesOutsideLatin1Open) {
    vexlkit::TempDir tmp("zantrd");
    // Cyrillic letters and the euro sign, written as UTF-8 bytes. Latin-1 has none of them, so a
    // lossy conversion on the way to the open call would look for a different name.
    std::string name = tmp / "\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA \xE2\x82\xAC.img";
    ASSERT_TRUE(vexlkit::WriteHostFile(name, "abc"));
    file_reader r(QString::fromUtf8(name.c_str()));
    EXPECT_EQ(r.size(), 3u);
}

TEST(ReaderArea, ReadsAtItsOffsetAndStaysInside) {
    vexlkit::TempDir tmp("zantrd");
    std::string data = vexlkit::Pattern(8192, 4);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "f.img", data));
    auto base = std::make_shared<file_reader>(QString::fromStdString(tmp / "f.img"));
    // Offsets given to the area count from its own start: byte 0 of the area is byte 4096 of the
    // base.
    reader_area area(base, 4096, 100);
    EXPECT_EQ(area.size(), 100u);
    char b[100];
    area.read(0, b, 100);
    EXPECT_EQ(std::string(b, 100), data.substr(4096, 100));
    // 50 + 51 is 101, one byte past the area. The base holds 8192 bytes and could serve the read,
    // so the area itself has to check the bound.
    EXPECT_THROW(area.read(50, b, 51), std::exception);
}

class OrvImage : public ::testing::Test {
protected:
    // The library is started and shut down around each test, so each image has to be built and
    // dropped inside its test body.
    void SetUp() override { orv_init(); }
    void TearDown() override { orv_shutdown(); }
};

TEST_F(OrvImage, BuiltImageReadsAcrossBlocksAndFindsRootFiles) {
    vexlkit::TempDir tmp("zantrd");
    std::string content = vexlkit::Pattern(10000, 5);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "host.bin", content));
    auto image = orv_fs_create();
    ASSERT_EQ(orvPutFSVolumeIdentifier(image->handle(), "MYDISC"), 0u);
    ORV_HANDLE node = 0;
    std::string host = tmp / "host.bin";
    // The node gets a plain identifier and a Rock Ridge name that differ in case. The lookup
    // further down asks for the lower case one.
    ASSERT_EQ(orvAddRockRidgeTreeNode(orv_fs_root(*image), 0, 0, host.c_str(), image->date().data(), "DISK2.IMG",
                                      "disk2.img", 0, nullptr, nullptr, &node),
              0u);
    orv_fs_build(*image);
    const uint64_t size = image->size();
    // The volume descriptor fills sector 16, so the image must reach past sector 17's start for
    // the fixed offsets read below to lie inside it.
    ASSERT_GT(size, 17u * 2048);
    std::string whole(size, '\0');
    image->read(0, whole.data(), uint32_t(size));
    char b[2050];
    image->read(2047, b, 2050);  // one byte, a whole block, one byte
    EXPECT_EQ(std::memcmp(b, whole.data() + 2047, 2050), 0);
    // Byte 40 of the primary volume descriptor is where the volume identifier starts.
    image->read(16 * 2048 + 40, b, 6);  // inside one block
    EXPECT_EQ(std::string(b, 6), "MYDISC");
    // The root directory record starts at byte 156 of the descriptor and its little-endian extent
    // two bytes later, hence 158.
    EXPECT_EQ(orv_fs_root_extent(*image), Vexl::LoadLe32(whole.data() + 16 * 2048 + 158));

    reader_ptr shared = image;
    EXPECT_EQ(iso_volume_id(*shared), "MYDISC");
    auto file = iso_find_entry(shared, "disk2.img");
    ASSERT_EQ(file->size(), content.size());
    std::string got(content.size(), '\0');
    file->read(0, got.data(), uint32_t(got.size()));
    EXPECT_EQ(got, content);
    EXPECT_THROW(iso_find_entry(shared, "DISK3.IMG"), error_bad_format);
}

TEST(IsoRoot, DamagedImagesAreBadFormat) {
    vexlkit::TempDir tmp("zantrd");
    // 4096 bytes are two sectors, so the file ends long before sector 16, where the descriptor
    // would be.
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "small.iso", std::string(4096, 'x')));
    auto small = std::make_shared<file_reader>(QString::fromStdString(tmp / "small.iso"));
    EXPECT_THROW(iso_find_entry(small, "A"), error_bad_format);
    // Sixteen empty sectors, the descriptor in sector 16 and one more empty sector. Type 1 and
    // "CD001" make it a primary volume descriptor, so the lookup gets as far as the root record.
    std::string pvd(18 * 2048, '\0');
    pvd[16 * 2048] = 1;
    std::memcpy(&pvd[16 * 2048 + 1], "CD001", 5);
    // The root record's length: 33 fixed bytes and a one-byte identifier.
    pvd[16 * 2048 + 156] = 34;
    // A root extent far beyond the image.
    Vexl::StoreLe32(&pvd[16 * 2048 + 158], 1000000);
    // ISO 9660 stores these numbers in both byte orders. Both copies agree here, so the extent's
    // range is what is wrong, not a mismatch between them.
    Vexl::StoreBe32(&pvd[16 * 2048 + 162], 1000000);
    Vexl::StoreLe32(&pvd[16 * 2048 + 166], 2048);
    Vexl::StoreBe32(&pvd[16 * 2048 + 170], 2048);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "far.iso", pvd));
    auto far = std::make_shared<file_reader>(QString::fromStdString(tmp / "far.iso"));
    EXPECT_THROW(iso_find_entry(far, "A"), error_bad_format);
}

TEST(MediaUsable, ByDiscType) {
    // Write-once discs depend on the blank flag: the BD-R with nothing recorded but blank 0 is
    // refused. The rewritable CD-RW and BD-RE are accepted with data on them. Read-only discs and
    // the unknown type 99 are refused even when marked blank.
    struct Case {
        uint32_t type, recorded, blank;
        bool usable;
    } cases[] = {{ORV_DISC_CDR, 0, 1, true},      {ORV_DISC_CDR, 10, 0, false},  {ORV_DISC_CDRW, 10, 0, true},
                 {ORV_DISC_DVDPLUSR, 0, 1, true}, {ORV_DISC_BDR, 0, 0, false},   {ORV_DISC_BDRE, 5, 0, true},
                 {ORV_DISC_CDROM, 0, 1, false},   {ORV_DISC_DVDROM, 0, 0, false}, {99, 0, 1, false}};
    for (const auto& c : cases) {
        ORV_MEDIA_INFO m{};
        m.DiscType = c.type;
        m.RecordedSize = c.recorded;
        m.Blank = c.blank;
        EXPECT_EQ(media_usable(m), c.usable) << c.type;
    }
}

}  // namespace
