// The image back end: listing, locking, whole transfers and the layout judged by sfdisk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vexlkit/Expect.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include "kit/disk.h"

namespace {

class ImageDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.Ok());
        image_ = tmp_.Image("stick.img", 64 << 20);
        ::setenv("KIT_DISK_IMAGES", ("2=" + image_ + ";5=" + (tmp_ / "missing.img")).c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KIT_DISK_IMAGES"); }
    vexlkit::TempDir tmp_{"diskimg"};
    std::string image_;
};

TEST_F(ImageDisk, ListsTheConfiguredImagesThatExist) {
    auto disks = kit::disk::ListDisks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].number, 2u);
    EXPECT_FALSE(disks[0].blockDevice);
    std::string error;
    EXPECT_EQ(kit::disk::Disk::Open(5, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(ImageDisk, IsLockedWhileOpen) {
    std::string error;
    auto d = kit::disk::Disk::Open(2, &error);
    ASSERT_NE(d, nullptr) << error;
    EXPECT_EQ(d->Size(), 64u << 20);
    EXPECT_EQ(d->GetGeometry().bytesPerSector, 512u);
    EXPECT_EQ(d->GetGeometry().sectorsPerTrack, 63u);
    EXPECT_EQ(kit::disk::Disk::Open(2, &error), nullptr) << "a second open waits for the unlock";
    EXPECT_TRUE(d->Unlock());
    EXPECT_NE(kit::disk::Disk::Open(2, &error), nullptr);
}

TEST_F(ImageDisk, TransfersAreWholeOrFail) {
    std::string error;
    auto d = kit::disk::Disk::Open(2, &error);
    ASSERT_NE(d, nullptr) << error;
    std::vector<uint8_t> buf(1024, 0x5A);
    EXPECT_TRUE(d->Write(d->Size() - 1024, buf.data(), buf.size()));
    EXPECT_FALSE(d->Write(d->Size() - 512, buf.data(), buf.size())) << "past the end";
    EXPECT_FALSE(d->Read(d->Size() - 512, buf.data(), buf.size()));
    EXPECT_TRUE(d->Read(d->Size() - 1024, buf.data(), buf.size()));
}

TEST_F(ImageDisk, TheLayoutIsWhatSfdiskReads) {
    VEXLKIT_SKIP_WITHOUT("sfdisk");
    std::string error;
    auto d = kit::disk::Disk::Open(2, &error);
    ASSERT_NE(d, nullptr) << error;
    kit::disk::DriveLayout l;
    ASSERT_TRUE(d->ReadLayout(&l));
    EXPECT_EQ(l.entries[0].type, 0) << "a blank image has no table";
    l.signature = 0xA1B2C3D4;
    auto& p = l.entries[0];
    p.startingOffset = 63 * 512;
    p.length = d->Size() - p.startingOffset;
    p.type = 7;
    p.bootIndicator = true;
    ASSERT_TRUE(d->WriteLayout(l));
    ASSERT_EQ(d->Volumes().size(), 1u);
    EXPECT_EQ(d->Volumes()[0].first, 63u * 512);
    d->Unlock();
    auto r = vexlkit::Run({"sfdisk", "-J", image_});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string json;
    for (char c : r.out)
        if (c != ' ' && c != '\n') json += c;
    EXPECT_NE(json.find("\"id\":\"0xa1b2c3d4\""), std::string::npos) << r.out;
    EXPECT_NE(json.find("\"start\":63,\"size\":" + std::to_string((64 << 11) - 63) + ",\"type\":\"7\",\"bootable\":true"),
              std::string::npos)
        << r.out;
}

}  // namespace
