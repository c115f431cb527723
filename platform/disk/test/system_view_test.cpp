// Which block disks the real back end offers, over /sys/block fixtures and mount tables.
#include <gtest/gtest.h>

#include <filesystem>

#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include "kit/disk.h"

namespace {

struct FixtureDisk {
    const char* name;
    const char* removable;
    const char* dev;
    std::vector<std::pair<const char*, const char*>> partitions;  // name, dev
    bool held = false;
};

struct Case {
    const char* what;
    FixtureDisk disk;
    const char* mountinfo;  // lines added to a base table
    const char* swaps;
    bool offered;
    const char* reason;  // RefusalReason, "" when offered
};

const char* kBaseMounts =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw - proc proc rw\n";

const Case kCases[] = {
    {"removable stick", {"sdb", "1", "8:16", {{"sdb1", "8:17"}}}, "", "", true, ""},
    {"fixed disk", {"sdc", "0", "8:32", {}}, "", "", false, "not a removable disk"},
    {"stick with a mounted partition",
     {"sdb", "1", "8:16", {{"sdb1", "8:17"}}},
     "40 22 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n", "", false, "has a mounted partition"},
    {"stick mounted by its source only (number hidden)",
     {"sdb", "1", "8:16", {{"sdb1", "8:17"}}},
     "40 22 0:45 / /mnt rw - btrfs /dev/sdb1 rw\n", "", false, "has a mounted partition"},
    {"removable disk holding the root", {"sda", "1", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}}}, "", "", false,
     "holds the root file system"},
    {"stick as swap", {"sdb", "1", "8:16", {{"sdb1", "8:17"}}}, "",
     "Filename Type Size Used Priority\n/dev/sdb1 partition 1000 0 -2\n", false, "is in use as swap"},
    {"stick under device-mapper", {"sdb", "1", "8:16", {{"sdb1", "8:17"}}, true}, "", "", false,
     "another device is built on it"},
    {"whole stick mounted", {"sdd", "1", "8:48", {}}, "41 22 8:48 / /media/d rw - vfat /dev/sdd rw\n", "", false,
     "has a mounted partition"},
    {"stick holding a btrfs root named /dev/root (number hidden)",
     {"sdb", "1", "8:16", {{"sdb1", "8:17"}}},
     "50 1 0:30 / / rw - btrfs /dev/root rw\n", "", false, "holds the root file system"},
    {"stick holding a root named by a by-uuid link (number hidden)",
     {"sdb", "1", "8:16", {{"sdb1", "8:17"}}},
     "50 1 0:31 / / rw - bcachefs /dev/disk/by-uuid/4c1d-77 rw\n", "", false, "holds the root file system"},
    {"stick mounted by a link under a path with a space (number hidden)",
     {"sdb", "1", "8:16", {{"sdb1", "8:17"}}},
     "51 22 0:32 / /media/my\\040stick rw - btrfs /dev/disk/by-uuid/4c1d-77 rw\n", "", false,
     "has a mounted partition"},
    {"another btrfs root leaves the stick free",
     {"sdb", "1", "8:16", {{"sdb1", "8:17"}}},
     "52 22 0:33 / /srv rw - btrfs /dev/root rw\n", "", true, ""},
    {"loop device", {"loop0", "0", "7:0", {}}, "", "", false, "not a removable disk"},
    {"optical drive", {"sr0", "1", "11:0", {}}, "", "", false, ""},
};

class SystemView : public ::testing::TestWithParam<Case> {};

TEST_P(SystemView, OffersOnlyWhatMayBeWritten) {
    const Case& c = GetParam();
    vexlkit::TempDir tmp("sysblock");
    ASSERT_TRUE(tmp.Ok());
    const std::string block = tmp / "block";
    auto put = [&](const std::string& dir, const char* file, const std::string& text) {
        ASSERT_TRUE(vexlkit::WriteHostFile(dir + "/" + file, text + "\n"));
    };
    // The system disk is always there too, holding "/".
    put(block + "/sda", "removable", "0");
    put(block + "/sda", "dev", "8:0");
    put(block + "/sda/sda2", "dev", "8:2");
    put(block + "/sda/sda2", "partition", "2");
    if (std::string(c.disk.name) != "sda") {
        const std::string d = block + "/" + c.disk.name;
        put(d, "removable", c.disk.removable);
        put(d, "dev", c.disk.dev);
        for (auto [name, dev] : c.disk.partitions) {
            put(d + "/" + name, "dev", dev);
            put(d + "/" + name, "partition", "1");
        }
        if (c.disk.held) {
            put(d + "/holders/dm-0", "dev", "254:0");
        } else {
            std::filesystem::create_directories(d + "/holders");
        }
    } else {
        put(block + "/sda", "removable", "1");
    }
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "mountinfo", std::string(kBaseMounts) + c.mountinfo));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "swaps", c.swaps));
    // The stick's first partition is a btrfs member mounted at "/" when a case says so, and has a
    // by-uuid link; the kernel would answer the btrfs FSID only for a btrfs mount point.
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "dev/sdb1", ""));
    std::filesystem::create_directories(tmp / "dev/disk/by-uuid");
    std::filesystem::create_symlink("../../sdb1", tmp / "dev/disk/by-uuid/4c1d-77");
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "btrfs/0b5e2a1c-0000-4000-8000-00000000000a/devices/sdb1", ""));
    kit::disk::SystemView view{block, tmp / "mountinfo", tmp / "swaps", tmp / "dev", tmp / "btrfs",
                               [](const std::string& point) {
                                   return point == "/" ? "0b5e2a1c-0000-4000-8000-00000000000a" : "";
                               }};

    auto offered = kit::disk::EligibleBlockDisks(view);
    bool found = false;
    for (auto& [number, name] : offered) {
        EXPECT_NE(name, "sda") << "the system disk is never offered";
        if (name == c.disk.name) {
            found = true;
            EXPECT_EQ(number, std::string(c.disk.name) < "sda" ? 0u : 1u) << "numbered in sorted order";
        }
    }
    EXPECT_EQ(found, c.offered) << c.what;
    if (std::string(c.disk.name).rfind("sr", 0) != 0) {
        EXPECT_EQ(kit::disk::RefusalReason(view, c.disk.name, false), c.reason) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SystemView, ::testing::ValuesIn(kCases));

TEST(SystemView, ALoopDeviceNamedByAConfigurationCountsAsRemovable) {
    vexlkit::TempDir tmp("sysblock");
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "block/loop3/removable", "0\n"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "block/loop3/dev", "7:3\n"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "mountinfo", kBaseMounts));
    kit::disk::SystemView view{tmp / "block", tmp / "mountinfo", tmp / "none"};
    EXPECT_EQ(kit::disk::RefusalReason(view, "loop3", true), "");
    EXPECT_EQ(kit::disk::RefusalReason(view, "loop3", false), "not a removable disk");
    EXPECT_EQ(kit::disk::RefusalReason(view, "../loop3", true), "not a whole disk");
    EXPECT_TRUE(kit::disk::EligibleBlockDisks(view).empty()) << "never listed without a configuration";
}

TEST(Configuration, NumbersAndPaths) {
    auto c = kit::disk::ParseConfiguration("1=/tmp/a.img; 3 = /tmp/b c.img # stick\nx=/no\n=/no\n2=\n");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], "/tmp/a.img");
    EXPECT_EQ(c[3], "/tmp/b c.img");
    EXPECT_EQ(kit::disk::DiskName(3), "\\\\.\\PhysicalDrive3");
}

}  // namespace
