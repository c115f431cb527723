// Writes that fail on the way: when the data of a new block cannot be written, the blocks just
// allocated go back; when the write-out of a new indirect block or of the bitmap handing out its
// blocks fails, nothing the disk's inodes name has changed and the mount takes no further change. Either
// way e2fsck -fn finds no leaked block and the file reads as before.
#include <gtest/gtest.h>

#include <string>

#include "ext_debugfs.h"
#include "inode.h"
#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::Pattern;

// A memory device whose first write covering one chosen block fails (block numbers in the volume's
// block size, which the driver sets).
class FailOneBlockDevice : public vexlkit::MemoryDevice {
public:
    using MemoryDevice::MemoryDevice;
    void FailWriteTo(std::uint64_t block) noexcept {
        block_ = block;
        armed_ = true;
    }
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override {
        if (armed_ && *first <= block_ && block_ < *first + count) {
            armed_ = false;
            return VEXL_ERR_READ_FAILED;
        }
        return MemoryDevice::Write(first, buffer, count);
    }

private:
    std::uint64_t block_ = 0;
    bool armed_ = false;
};

// Top: the new single (12 blocks before) or double (268) indirect block; Second: the double's new
// second-level block; Bitmap: group 0's block bitmap, written out with them; Data: the new data block.
enum class Target { Top, Second, Bitmap, Data };

struct Failure {
    const char* name;
    std::uint32_t fileBlocks;  // the file's size in 1024-byte blocks before the write
    Target target;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

constexpr Failure kFailures[] = {
    {"NewIndirect", 12, Target::Top},
    {"BitmapBehindANewIndirect", 12, Target::Bitmap},
    {"DataBehindANewIndirect", 12, Target::Data},
    {"NewDoubleIndirect", 268, Target::Top},
    {"NewSecondLevel", 268, Target::Second},
    {"BitmapBehindANewDoubleIndirect", 268, Target::Bitmap},
    {"DataBehindANewDoubleIndirect", 268, Target::Data},
};

class ExtFailedWrite : public ::testing::TestWithParam<Failure> {};

// Appends one block to /f; answers the write status.
VexlStatus AppendBlock(vexlkit::MountedVolume& m, std::uint64_t at) {
    FsFile* file = nullptr;
    VexlStatus st = m.Root()->OpenFile(VEXL_NAME_8BIT, "f", 1, &file);
    if (st != VEXL_SUCCESS) return st;
    const std::string data = Pattern(1024, 77);
    std::uint32_t done = 0;
    st = file->Write(&at, &done, data.data(), 1024);
    const VexlStatus closed = m.Root()->CloseFile(file);
    return st != VEXL_SUCCESS ? st : closed;
}

TEST_P(ExtFailedWrite, GivesBackWhatItAllocated) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    const Failure& failure = GetParam();
    vexlkit::TempDir tmp("vexl-ext-fail");
    ASSERT_TRUE(tmp.Ok());
    const std::string src = tmp.Path() + "/src";
    const std::string before = Pattern(failure.fileBlocks * 1024, 5);
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/f", before));
    const std::string image = tmp.Path() + "/img";
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", src, image, "4M"}), 0);
    const std::string raw = vexlkit::Slurp(image);

    // A run without failure shows which blocks the append allocates (the allocator is deterministic).
    std::uint64_t top = 0, second = 0, data = 0;
    {
        FailOneBlockDevice dev(raw.size());
        dev.Bytes().assign(raw.begin(), raw.end());
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.Mount(dev, VEXL_FS_EXT), VEXL_SUCCESS);
        ASSERT_EQ(AppendBlock(m, std::uint64_t{failure.fileBlocks} * 1024), VEXL_SUCCESS);
        std::uint32_t number = 0;
        ASSERT_EQ(m.Root()->GetEntryId(VEXL_NAME_8BIT, "f", 1, &number), VEXL_SUCCESS);
        InodeObject* inode = nullptr;
        ASSERT_EQ(static_cast<InodeVolumeBase*>(m.Volume())->GetInode(number, &inode), VEXL_SUCCESS);
        top = inode->GetBlock(failure.fileBlocks == 12 ? 12 : 13);
        inode->Release();
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        const std::uint8_t* bytes = dev.Bytes().data();
        if (failure.fileBlocks == 12) {
            data = Vexl::LoadLe32(bytes + top * 1024);
        } else {
            second = Vexl::LoadLe32(bytes + top * 1024);
            data = Vexl::LoadLe32(bytes + second * 1024);
        }
        ASSERT_NE(top, 0u);
        ASSERT_NE(data, 0u);
    }
    // The descriptor table starts at block 2 (1024-byte blocks): its first word is group 0's bitmap.
    const std::uint64_t bitmap = Vexl::LoadLe32(reinterpret_cast<const std::uint8_t*>(raw.data()) + 2 * 1024);
    const std::uint64_t target = failure.target == Target::Top      ? top
                                 : failure.target == Target::Second ? second
                                 : failure.target == Target::Bitmap ? bitmap
                                                                    : data;
    ASSERT_NE(target, 0u);
    FailOneBlockDevice dev(raw.size());
    dev.Bytes().assign(raw.begin(), raw.end());
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.Mount(dev, VEXL_FS_EXT), VEXL_SUCCESS);
        dev.FailWriteTo(target);
        EXPECT_NE(AppendBlock(m, std::uint64_t{failure.fileBlocks} * 1024), VEXL_SUCCESS);
        // A failed write-out leaves memory ahead of the disk: nothing more is built on it.
        // and the unmount does not claim the changes held in memory reached the disk.
        if (failure.target != Target::Data) {
            EXPECT_EQ(AppendBlock(m, std::uint64_t{failure.fileBlocks} * 1024), VEXL_ERR_READ_ONLY);
            EXPECT_EQ(m.Unmount(), VEXL_ERR_READ_ONLY);
        } else {
            EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        }
    }
    const std::string after = tmp.Path() + "/after";
    ASSERT_TRUE(vexlkit::WriteHostFile(after, std::string(dev.Bytes().begin(), dev.Bytes().end())));
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", after}));
    EXPECT_TRUE(vexlkit::Run({"debugfs", "-R", "cat /f", after}).out == before);
    // Not one block more than before (e2fsck lets a file hold one block past its end).
    EXPECT_EQ(extpeer::InodeField(after, "/f", "Blockcount"), extpeer::InodeField(image, "/f", "Blockcount"));
}

INSTANTIATE_TEST_SUITE_P(Appends, ExtFailedWrite, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
