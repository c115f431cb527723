// Writes that fail on the way: when the zeroing of a new indirect block, the store of a new pointer
// into an indirect block or the data of a new block cannot be written, the blocks just allocated go
// back, so e2fsck -fn finds no leaked block and the file reads as before.
#include <gtest/gtest.h>

#include <string>

#include "ext_debugfs.h"
#include "inode.h"
#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::Pattern;

// A memory device whose n-th write covering one chosen block fails (block numbers in the volume's
// block size, which the driver sets).
class FailOneBlockDevice : public vexlkit::MemoryDevice {
public:
    using MemoryDevice::MemoryDevice;
    void FailWriteTo(std::uint64_t block, int occurrence) noexcept {
        block_ = block;
        left_ = occurrence;
    }
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override {
        if (left_ > 0 && *first <= block_ && block_ < *first + count && --left_ == 0) return VEXL_ERR_READ_FAILED;
        return MemoryDevice::Write(first, buffer, count);
    }

private:
    std::uint64_t block_ = 0;
    int left_ = 0;
};

enum class Target { Top, Second, Data };

struct Failure {
    const char* name;
    std::uint32_t fileBlocks;  // the file's size in 1024-byte blocks before the write
    Target target;
    int occurrence;  // 1: the new block's first write (zeroing or data), 2: the pointer stored in it
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

constexpr Failure kFailures[] = {
    {"IndirectZeroing", 12, Target::Top, 1},
    {"IndirectPointerStore", 12, Target::Top, 2},
    {"DataBehindANewIndirect", 12, Target::Data, 1},
    {"DoubleIndirectZeroing", 268, Target::Top, 1},
    {"DoubleIndirectPointerStore", 268, Target::Top, 2},
    {"SecondLevelZeroing", 268, Target::Second, 1},
    {"SecondLevelPointerStore", 268, Target::Second, 2},
    {"DataBehindANewDoubleIndirect", 268, Target::Data, 1},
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
    const std::uint64_t target = failure.target == Target::Top ? top : failure.target == Target::Second ? second : data;
    ASSERT_NE(target, 0u);
    FailOneBlockDevice dev(raw.size());
    dev.Bytes().assign(raw.begin(), raw.end());
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.Mount(dev, VEXL_FS_EXT), VEXL_SUCCESS);
        dev.FailWriteTo(target, failure.occurrence);
        EXPECT_NE(AppendBlock(m, std::uint64_t{failure.fileBlocks} * 1024), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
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
