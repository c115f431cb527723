// FileDevice over a temporary image file: the byte window, sector size, read-only use and refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "vexl/host/FileDevice.h"

namespace {

TEST(FileDevice, ByteWindowAndSectorSize) {
    char path[] = "/tmp/vexlkit-file-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(8192, '.');
    for (int i = 0; i < 8; ++i) content[static_cast<std::size_t>(i) * 1024] = static_cast<char>('A' + i);
    ASSERT_EQ(write(fd, content.data(), content.size()), 8192);
    close(fd);

    vexlhost::FileDevice dev;
    ASSERT_EQ(dev.Open(path, false, 1024, 4096, 1024), VEXL_SUCCESS);
    EXPECT_EQ(dev.GetSectorSize(), 1024u);
    EXPECT_EQ(dev.GetSizeInBlocks(), 4u);
    char buf[1024];
    std::uint64_t b = 1;
    ASSERT_EQ(dev.Read(&b, buf, 1), VEXL_SUCCESS);
    EXPECT_EQ(buf[0], 'C');  // byte 1024 + 1024 of the file
    b = 4;
    EXPECT_EQ(dev.Read(&b, buf, 1), VEXL_ERR_INVALID_PARAMETER);  // outside the window
    std::memset(buf, 'w', sizeof(buf));
    b = 0;
    ASSERT_EQ(dev.Write(&b, buf, 1), VEXL_SUCCESS);
    EXPECT_EQ(dev.Verify(&b, 4), 0u);
    EXPECT_EQ(dev.Flush(), VEXL_SUCCESS);
    dev.Close();
    std::ifstream f(path, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after.substr(0, 1024), content.substr(0, 1024));  // before the window: untouched
    EXPECT_EQ(after.substr(1024, 1024), std::string(1024, 'w'));
    EXPECT_EQ(after.substr(2048), content.substr(2048));

    ASSERT_EQ(dev.Open(path, true), VEXL_SUCCESS);
    EXPECT_TRUE(dev.IsReadOnly());
    EXPECT_EQ(dev.Write(&b, buf, 1), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(dev.GetSizeInBlocks(), 16u);
    EXPECT_EQ(dev.Open(path, true, 8193), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(dev.Open(path, true, 4096, 4097), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(dev.Open("/dev/zero", true), VEXL_ERR_BAD_DEVICE);
    EXPECT_EQ(dev.Open("/nonexistent/x.img", true), VEXL_ERR_NOT_FOUND);
    unlink(path);
}

// A file the process may not write answers the read-only status, not "not found".
TEST(FileDevice, AFileThatMayNotBeWrittenIsReadOnly) {
    // Kernel settings refuse writing even to root.
    const char* path = "/proc/sys/kernel/osrelease";
    const int probe = ::open(path, O_RDWR);
    if (probe >= 0 || errno != EACCES) {
        if (probe >= 0) ::close(probe);
        GTEST_SKIP() << path << " can be opened for writing here";
    }
    vexlhost::FileDevice dev;
    EXPECT_EQ(dev.Open(path, false), VEXL_ERR_READ_ONLY);
    EXPECT_FALSE(dev.IsOpen());
}

}  // namespace
