// FileDevice over a temporary image file: the byte window, sector size, read-only use and refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>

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

// What a path names is looked at before anything is opened: only a regular file (or a link to one) is
// opened; a folder, a device node, a FIFO or a socket is refused by what it is, and a failing open
// carries the system's reason. Each case runs read-only and for writing.
struct PathCase {
    const char* name;
    const char* path;  // inside the scratch folder unless it starts with "/"
    VexlStatus status;
    const char* reason;  // words the failure must hold; empty for success
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class FileDevicePaths : public ::testing::TestWithParam<std::tuple<PathCase, bool>> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexlkit-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string image = dir_ + "/image.img";
        std::ofstream(image, std::ios::binary) << std::string(4096, 'i');
        ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink(image.c_str(), (dir_ + "/link.img").c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/fifo").c_str(), (dir_ + "/link-to-fifo").c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/gone").c_str(), (dir_ + "/dangling").c_str()), 0);
        ASSERT_EQ(symlink("/dev/null", (dir_ + "/link-to-null").c_str()), 0);
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_;
};

TEST_P(FileDevicePaths, OpensOnlyRegularFiles) {
    const PathCase& c = std::get<0>(GetParam());
    const bool readOnly = std::get<1>(GetParam());
    const std::string path = c.path[0] == '/' ? c.path : dir_ + "/" + c.path;
    vexlhost::FileDevice dev;
    VexlStatus st = VEXL_SUCCESS;
    std::string failure;
    std::atomic<bool> done{false};
    // Run apart: an open that waits (a FIFO without a writer) is released after a while and fails the case.
    std::thread opener([&] {
        st = dev.Open(path, readOnly);
        failure = dev.Failure();
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool waited = !done;
    if (waited) {
        const int writer = ::open((dir_ + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    opener.join();
    ASSERT_FALSE(waited) << path << ": the open waited";
    EXPECT_EQ(st, c.status) << path;
    EXPECT_EQ(dev.IsOpen(), c.status == VEXL_SUCCESS);
    if (c.reason[0] != 0) {
        EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    }
    if (c.status == VEXL_SUCCESS) {
        EXPECT_EQ(dev.GetSizeInBlocks(), 8u);
    }
}

const PathCase kPathCases[] = {
    {"RegularFile", "image.img", VEXL_SUCCESS, ""},
    {"LinkToFile", "link.img", VEXL_SUCCESS, ""},
    {"Folder", "folder", VEXL_ERR_BAD_DEVICE, "a folder, not an image file"},
    {"Fifo", "fifo", VEXL_ERR_BAD_DEVICE, "a FIFO, not an image file"},
    {"LinkToFifo", "link-to-fifo", VEXL_ERR_BAD_DEVICE, "a FIFO, not an image file"},
    {"DeviceNode", "/dev/null", VEXL_ERR_BAD_DEVICE, "a character device node, not an image file"},
    {"LinkToDeviceNode", "link-to-null", VEXL_ERR_BAD_DEVICE, "a character device node"},
    {"Missing", "missing.img", VEXL_ERR_NOT_FOUND, "No such file or directory"},
    {"DanglingLink", "dangling", VEXL_ERR_NOT_FOUND, "No such file or directory"},
    {"UnderAFile", "image.img/x", VEXL_ERR_NOT_FOUND, "Not a directory"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FileDevicePaths, ::testing::Combine(::testing::ValuesIn(kPathCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<FileDevicePaths::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ReadOnly" : "ForWriting");
                         });

// A window outside the file says where it lies and how long the file is.
TEST(FileDevice, WindowOutsideTheFileIsSaid) {
    char path[] = "/tmp/vexlkit-window-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    close(fd);
    vexlhost::FileDevice dev;
    EXPECT_EQ(dev.Open(path, true, 8193), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_NE(dev.Failure().find("byte 8193 lies past the end of the file (8192 bytes)"), std::string::npos)
        << dev.Failure();
    EXPECT_EQ(dev.Open(path, true, 4096), VEXL_SUCCESS);
    EXPECT_TRUE(dev.Failure().empty());
    unlink(path);
}

}  // namespace
