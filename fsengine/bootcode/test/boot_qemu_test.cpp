// Boots small disk images in qemu (TCG, SeaBIOS): our master boot record, a partition made by a peer
// tool (mkntfs, mkfs.fat) with our boot code put over the peer's, and a payload put on the volume by
// ntfscp / mcopy under the loader's name. The payload writes a line to COM1 and leaves qemu through
// the debug-exit port; failure texts are read back from VGA text memory through the qemu monitor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexl/BootCode.h"

extern "C" char** environ;

namespace Vexl::bootcode::testdata {
extern const std::uint8_t kMbrChs[446];
extern const std::uint8_t kNtfsCode6Chs[428];
extern const std::uint8_t kNtfsLoader6Chs[3624];
extern const std::uint8_t kFat32CodeChs[420];
extern const std::uint8_t kFat32Sector12Chs[512];
extern const std::uint8_t kFat16CodeChs[448];
extern const std::uint8_t kPrefill[446];
extern const std::uint8_t kPayload[];
extern const unsigned kPayloadSize;
}  // namespace Vexl::bootcode::testdata

namespace Vexl::bootcode {
namespace {

namespace fs = std::filesystem;
namespace td = testdata;
using namespace std::chrono_literals;

constexpr std::uint32_t kPartLba = 2048;
constexpr std::uint16_t kHeads = 16;  // SeaBIOS geometry of a small IDE disk
constexpr std::uint16_t kSpt = 63;

std::string FindTool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Starts argv[0] (looked up like FindTool) with stdin from in_fd (or /dev/null) and both outputs
// appended to log. Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, int in_fd = -1) {
  std::string exe = FindTool(argv[0]);
  if (exe.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The boot sector of a volume image.
std::string BootSector(const fs::path& p) {
  std::string s(512, '\0');
  std::ifstream(p, std::ios::binary).read(s.data(), 512);
  return s;
}

void WriteAt(const fs::path& p, std::uint64_t offset, const void* data, std::size_t size) {
  int fd = open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(static_cast<ssize_t>(size), pwrite(fd, data, size, static_cast<off_t>(offset)));
  close(fd);
}

struct Entry {
  std::uint8_t flag = 0;
  std::uint8_t type = 0;
  std::uint32_t lba = 0;
  std::uint32_t sectors = 0;
};

struct BootResult {
  bool matched = false;
  std::string serial;
  std::string screen;
};

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"qemu-system-i386", "mkntfs", "ntfscp", "ntfsinfo", "mkfs.fat", "mcopy", "mdel"})
      if (FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    // qemu may leave between a look at it and a monitor command: a write to its closed pipe
    // must fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "vexl-boot-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir_ = tmpl;
    log_ = (dir_ / "tools.log").string();
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  void Run(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv, log_);
    ASSERT_GT(pid, 0) << argv[0];
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << argv[0] << " failed:\n" << ReadFile(log_);
  }

  // Runs a tool and answers what it printed.
  std::string Output(const std::vector<std::string>& argv) {
    fs::remove(log_);
    Run(argv);
    return ReadFile(log_);
  }

  // Whether ntfsinfo shows the file's unnamed $DATA resident.
  bool NtfsDataResident(const fs::path& part, const std::string& name) {
    std::string info = Output({"ntfsinfo", "-F", "/" + name, part.string()});
    std::size_t data = info.find("Dumping attribute $DATA");
    std::size_t res = info.find("Resident:", data);
    return data != std::string::npos && res != std::string::npos &&
           info.compare(info.find_first_not_of(" \t", res + 9), 3, "Yes") == 0;
  }

  fs::path Blank(const std::string& name, std::uint64_t bytes) {
    fs::path p = dir_ / name;
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, ftruncate(fd, static_cast<off_t>(bytes)));
    close(fd);
    return p;
  }

  // The payload under test: our stand-in loader padded with the checked pattern to `total` bytes;
  // it also checks that the bytes from there to `zero_end` (when larger) are zeros.
  fs::path Payload(const std::string& tag, std::uint32_t total, std::uint32_t zero_end = 0) {
    std::vector<std::uint8_t> b(td::kPayload, td::kPayload + td::kPayloadSize);
    if (b.size() < 512 && total > 512) b.resize(512, 0);
    for (std::uint32_t i = static_cast<std::uint32_t>(b.size()); i < total; ++i)
      b.push_back(static_cast<std::uint8_t>(i + (i >> 9)));
    std::uint32_t len = static_cast<std::uint32_t>(b.size());
    std::memcpy(b.data() + 8, &len, 4);
    std::string t = (tag + "        ").substr(0, 8);
    std::memcpy(b.data() + 12, t.data(), 8);
    std::memcpy(b.data() + 20, &zero_end, 4);
    fs::path p = dir_ / ("payload-" + tag);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
  }

  fs::path Filler(const std::string& name, std::size_t bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'f');
    return p;
  }

  // Disk image: the given table, the partition image at kPartLba, and our master boot code in
  // sector 1, entered from the memory-filling first stage in sector 0.
  fs::path Disk(Bytes mbr, const std::vector<Entry>& table, const fs::path& part,
                std::uint64_t min_bytes = 0) {
    std::uint64_t part_bytes = part.empty() ? 1 << 20 : fs::file_size(part);
    fs::path disk =
        Blank("disk.img", std::max<std::uint64_t>(min_bytes, kPartLba * 512ull + part_bytes));
    std::uint8_t s0[512] = {};
    for (std::size_t i = 0; i < table.size() && i < 4; ++i) {
      std::uint8_t* e = s0 + 446 + 16 * i;
      e[0] = table[i].flag;
      e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;  // CHS fields: "use the LBA"
      e[4] = table[i].type;
      e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
      std::memcpy(e + 8, &table[i].lba, 4);
      std::memcpy(e + 12, &table[i].sectors, 4);
    }
    s0[510] = 0x55, s0[511] = 0xAA;
    std::memcpy(s0, mbr.data(), 446);
    WriteAt(disk, 512, s0, 512);
    std::memcpy(s0, td::kPrefill, 446);
    WriteAt(disk, 0, s0, 512);
    if (!part.empty()) {
      std::ifstream in(part, std::ios::binary);
      std::vector<char> buf(1 << 16);
      for (std::uint64_t off = 0; in; off += buf.size()) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::size_t got = static_cast<std::size_t>(in.gcount());
        bool zero = std::all_of(buf.begin(), buf.begin() + static_cast<long>(got),
                                [](char c) { return c == 0; });
        if (got && !zero) WriteAt(disk, kPartLba * 512ull + off, buf.data(), got);
      }
    }
    return disk;
  }

  static Entry Active(std::uint8_t type, const fs::path& part) {
    return Entry{0x80, type, kPartLba, static_cast<std::uint32_t>(fs::file_size(part) / 512)};
  }

  struct NtfsCode {
    Bytes code, loader;
  };

  fs::path Ntfs(std::uint32_t cluster, std::uint32_t mib, NtfsCode code,
                std::uint32_t hidden = kPartLba) {
    fs::path part = Blank("ntfs.img", std::uint64_t{mib} << 20);
    Run({"mkntfs", "-F", "-q", "-Q", "-T", "-s", "512", "-c", std::to_string(cluster), "-p",
         std::to_string(hidden), "-H", std::to_string(kHeads), "-S", std::to_string(kSpt),
         "-L", "BOOTTEST", part.string()});
    WriteAt(part, kNtfsBootCodeOffset, code.code.data(), code.code.size());
    WriteAt(part, kNtfsLoaderOffset, code.loader.data(), code.loader.size());
    WriteAt(part, 8192 - kNtfsBootTail.size(), kNtfsBootTail.data(), kNtfsBootTail.size());
    return part;
  }

  void NtfsPut(const fs::path& part, const fs::path& file, const std::string& name) {
    Run({"ntfscp", "-q", part.string(), file.string(), name});
  }

  // Record number of a root directory file, from ntfsls.
  std::string NtfsInode(const fs::path& part, const std::string& name) {
    std::stringstream list(Output({"ntfsls", "-i", part.string()}));
    for (std::string inode, entry; list >> inode >> entry;)
      if (entry == name) return inode;
    ADD_FAILURE() << name << " not listed";
    return "0";
  }

  // Many long names in the root: its $I30 index no longer fits the FILE record.
  void NtfsCrowdRoot(const fs::path& part, int count) {
    fs::path small = Filler("small", 10);
    for (int i = 0; i < count; ++i)
      NtfsPut(part, small, "a-rather-long-file-name-to-fill-the-index-" + std::to_string(i));
  }

  fs::path Fat(int bits, std::uint32_t mib, int spc, std::uint32_t hidden = kPartLba) {
    fs::path part = Blank("fat.img", std::uint64_t{mib} << 20);
    Run({"mkfs.fat", "-F", std::to_string(bits), "-s", std::to_string(spc), "-S", "512", "-h",
         std::to_string(hidden), "-g", std::to_string(kHeads) + "/" + std::to_string(kSpt), "-n",
         "BOOTTEST", part.string()});
    return part;
  }

  void FatCode16(const fs::path& part, Bytes code = kFat16BootCode) {
    WriteAt(part, kFat16BootCodeOffset, code.data(), code.size());
  }
  void FatCode32(const fs::path& part, Bytes code, Bytes sector12) {
    WriteAt(part, kFat32BootCodeOffset, code.data(), code.size());
    WriteAt(part, kFat32BootCodeSector * 512ull, sector12.data(), sector12.size());
  }

  void FatPut(const fs::path& part, const fs::path& file, const std::string& name) {
    Run({"mcopy", "-o", "-i", part.string(), file.string(), "::" + name});
  }

  // Root directory entries before the loader and a hole from a deleted file, so the loader's
  // chain is not one straight run.
  void FatCrowdAndFragment(const fs::path& part, int files) {
    fs::path small = Filler("small", 100);
    for (int i = 0; i < files; ++i) FatPut(part, small, "LONGER-NAME-" + std::to_string(i) + ".TXT");
    FatPut(part, Filler("hole", 6000), "HOLE.BIN");
    FatPut(part, Filler("after", 3000), "AFTER.BIN");
    Run({"mdel", "-i", part.string(), "::HOLE.BIN"});
  }

  static std::string ScreenText(const std::string& vga) {
    std::string text;
    for (std::size_t i = 0; i + 1 < vga.size(); i += 2) {
      text.push_back(vga[i] ? vga[i] : ' ');
      if ((i / 2) % 80 == 79) text.push_back('\n');
    }
    return text;
  }

  // Boots the disk until the serial line or the screen text shows up, qemu exits or 60 s pass.
  BootResult Boot(const fs::path& disk, const std::string& want_serial,
                  const std::string& want_screen, const std::vector<std::string>& extra = {}) {
    BootResult r;
    fs::path serial = dir_ / "serial.txt";
    fs::path vga = dir_ / "vga.bin";
    fs::remove(serial);
    int pipefd[2];
    if (pipe(pipefd) != 0) return r;
    fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {
        "qemu-system-i386", "-machine", "pc,accel=tcg", "-m", "32", "-nographic", "-no-reboot",
        "-nic", "none", "-boot", "c", "-drive",
        "file=" + disk.string() + ",format=raw,if=ide,index=0", "-serial",
        "file:" + serial.string(), "-monitor", "stdio", "-device",
        "isa-debug-exit,iobase=0xf4,iosize=0x04"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t pid = Spawn(argv, (dir_ / "qemu.log").string(), pipefd[0]);
    close(pipefd[0]);
    if (pid <= 0) {
      close(pipefd[1]);
      return r;
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool running = true;
    while (!r.matched && running && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(150ms);
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) running = false;
      r.serial = ReadFile(serial);
      if (!want_serial.empty() && r.serial.find(want_serial) != std::string::npos)
        r.matched = true;
      // SeaBIOS mirrors the text screen to the serial port under -nographic.
      if (!want_screen.empty() && r.serial.find(want_screen) != std::string::npos)
        r.matched = true;
      if (running && !r.matched && !want_screen.empty()) {
        std::string cmd = "pmemsave 0xb8000 4000 \"" + vga.string() + "\"\n";
        if (write(pipefd[1], cmd.data(), cmd.size()) < 0) running = false;
        std::this_thread::sleep_for(100ms);
        r.screen = ScreenText(ReadFile(vga));
        if (r.screen.find(want_screen) != std::string::npos) r.matched = true;
      }
    }
    if (running) {
      const char quit[] = "quit\n";
      (void)!write(pipefd[1], quit, sizeof quit - 1);
      for (int i = 0; i < 20 && waitpid(pid, nullptr, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(50ms);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(pipefd[1]);
    r.serial = ReadFile(serial);
    return r;
  }

  void ExpectPayload(const fs::path& disk, const std::string& tag,
                     const std::vector<std::string>& extra = {}, const char* more = "") {
    std::string line = "VEXLBOOT OK " + (tag + "        ").substr(0, 8) + " DL=80" + more;
    BootResult r = Boot(disk, line, "", extra);
    EXPECT_TRUE(r.matched) << "serial:\n" << r.serial;
  }

  void ExpectScreen(const fs::path& disk, const std::string& text) {
    BootResult r = Boot(disk, "", text);
    EXPECT_TRUE(r.matched) << "serial:\n" << r.serial << "\nscreen:\n" << r.screen;
    EXPECT_EQ(std::string::npos, r.serial.find("VEXLBOOT")) << r.serial;
  }

  fs::path dir_;
  std::string log_;
};

TEST_F(BootTest, MasterBootRecordFailures) {
  // A volume boot sector that would boot if the record ever jumped to it.
  struct Case {
    const char* what;
    std::vector<Entry> table;
    bool signature;
    std::string_view text;
    Bytes mbr = kMasterBootCode;
    std::uint64_t disk_bytes = 0;
  };
  const std::uint32_t n = 2048;
  const Bytes chs{td::kMbrChs, 446};
  // 10 GB (sparse): with 255 heads and 63 sectors the partition starts past cylinder 1023.
  const std::uint32_t far = 20000000;
  const Case cases[] = {
      {"no active partition", {{0x00, 0x07, kPartLba, n}}, true, kMbrInvalidTable},
      {"two active partitions", {{0x80, 0x07, kPartLba, 1024}, {0x80, 0x07, kPartLba + 1024, 1024}},
       true, kMbrInvalidTable},
      {"bad boot flag", {{0x81, 0x07, kPartLba, n}}, true, kMbrInvalidTable},
      {"active entry of type 0", {{0x80, 0x00, kPartLba, n}}, true, kMbrInvalidTable},
      {"start beyond the disk", {{0x80, 0x07, 0x7FFFFF00, n}}, true, kMbrLoadError},
      {"no 0x55AA in the boot sector", {{0x80, 0x07, kPartLba, n}}, false, kMbrMissingOs},
      {"CHS: start beyond cylinder 1023", {{0x80, 0x07, far, n}}, true, kMbrLoadError, chs,
       (far + n) * 512ull},
      {"CHS: no 0x55AA", {{0x80, 0x07, kPartLba, n}}, false, kMbrMissingOs, chs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path part = Blank("part.img", n * 512ull);
    // A sector that prints nothing and halts: cli; hlt.
    std::uint8_t vbr[512] = {0xFA, 0xF4, 0xEB, 0xFD};
    if (c.signature) vbr[510] = 0x55, vbr[511] = 0xAA;
    WriteAt(part, 0, vbr, sizeof vbr);
    ExpectScreen(Disk(c.mbr, c.table, part, c.disk_bytes), std::string(c.text));
  }
}

TEST_F(BootTest, NtfsVariantsLoadTheirLoader) {
  struct Case {
    std::uint32_t variant;
    std::uint32_t cluster;
    std::uint32_t payload;  // bytes; small ones stay resident in the FILE record
    int crowd;              // extra root entries, for index blocks
  };
  const Case cases[] = {
      {5, 4096, 0, 0},       // resident $DATA
      {6, 4096, 65536, 0},   // non-resident, root index in the record
      {5, 1024, 150000, 40}, // many clusters, root index in index blocks
      {6, 512, 300000, 40},  // clusters smaller than index blocks and FILE records
      {6, 65536, 200000, 60}, // clusters larger than index blocks: child VCNs in 512-byte units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant " << c.variant << " cluster " << c.cluster
                                    << " payload " << c.payload);
    fs::path part = Ntfs(c.cluster, c.cluster > 4096 ? 48 : 16,
                         {NtfsBootCode(c.variant), NtfsLoader(c.variant)});
    if (c.crowd) NtfsCrowdRoot(part, c.crowd);
    std::string name = c.variant == 6 ? "BOOTMGR" : "NTLDR";
    char tag_buf[16];
    std::snprintf(tag_buf, sizeof tag_buf, "N%u-%u", c.variant, c.cluster);
    const std::string tag = tag_buf;
    NtfsPut(part, Payload(tag, c.payload), name);
    EXPECT_EQ(c.payload == 0, NtfsDataResident(part, name));
    if (c.crowd) {
      EXPECT_NE(std::string::npos,
                Output({"ntfsinfo", "-i", "5", part.string()}).find("$INDEX_ALLOCATION"));
    }
    ExpectPayload(Disk(kMasterBootCode, {Active(0x07, part)}, part), tag);
  }
}

// A loader whose end lies past its initialised size, in a sparse run: those bytes arrive as zeros.
TEST_F(BootTest, NtfsSparseTailPastInitialisedSize) {
  if (FindTool("ntfstruncate").empty() || FindTool("ntfsls").empty()) GTEST_SKIP();
  fs::path part = Ntfs(4096, 16, {kNtfsBootCode6, kNtfsLoader6});
  NtfsPut(part, Payload("SPARSE", 20000, 90000), "BOOTMGR");
  NtfsPut(part, Filler("garbage", 1 << 20), "GARBAGE");
  Run({"ntfstruncate", part.string(), NtfsInode(part, "GARBAGE"), "0"});
  Run({"ntfstruncate", part.string(), NtfsInode(part, "BOOTMGR"), "90000"});
  std::string info = Output({"ntfsinfo", "-F", "/BOOTMGR", part.string()});
  EXPECT_NE(std::string::npos, info.find("Initialized size:\t 20000")) << info;
  ExpectPayload(Disk(kMasterBootCode, {Active(0x07, part)}, part), "SPARSE");
}

TEST_F(BootTest, NtfsFailuresShowTheirText) {
  for (std::uint32_t variant : {5u, 6u}) {
    SCOPED_TRACE(variant);
    std::string name = variant == 6 ? "BOOTMGR" : "NTLDR";
    fs::path part = Ntfs(4096, 16, {NtfsBootCode(variant), NtfsLoader(variant)});
    NtfsCrowdRoot(part, 3);
    ExpectScreen(Disk(kMasterBootCode, {Active(0x07, part)}, part), name + " is missing");
    // Larger than the memory from 2000:0000 to the top of conventional memory.
    NtfsPut(part, Payload("BIG", 600000), name);
    ExpectScreen(Disk(kMasterBootCode, {Active(0x07, part)}, part), name + " cannot be loaded");
  }
  // Boot sector without its loader sectors in $Boot.
  fs::path part = Ntfs(4096, 16, {kNtfsBootCode6, kNtfsLoader6});
  std::vector<std::uint8_t> zeros(kNtfsLoader6.size());
  WriteAt(part, kNtfsLoaderOffset, zeros.data(), zeros.size());
  ExpectScreen(Disk(kMasterBootCode, {Active(0x07, part)}, part), "Boot loader missing");
  // $MFT record 0 damaged.
  part = Ntfs(4096, 16, {kNtfsBootCode6, kNtfsLoader6});
  std::uint64_t mft_lcn = 0;
  std::string boot = BootSector(part);
  std::memcpy(&mft_lcn, boot.data() + 0x30, 8);
  WriteAt(part, mft_lcn * 4096, "XXXX", 4);
  ExpectScreen(Disk(kMasterBootCode, {Active(0x07, part)}, part), "NTFS volume unreadable");
}

TEST_F(BootTest, Fat16LoadsBootmgr) {
  fs::path part = Fat(16, 16, 4);
  FatCode16(part);
  FatCrowdAndFragment(part, 30);
  FatPut(part, Payload("F16", 120000), "BOOTMGR");
  ExpectPayload(Disk(kMasterBootCode, {Active(0x06, part)}, part), "F16");
}

TEST_F(BootTest, Fat32LoadsBootmgr) {
  fs::path part = Fat(32, 72, 2);  // two sectors a cluster
  FatCode32(part, kFat32BootCode, kFat32BootSector12);
  FatCrowdAndFragment(part, 30);
  FatPut(part, Payload("F32", 120000), "BOOTMGR");
  ExpectPayload(Disk(kMasterBootCode, {Active(0x0C, part)}, part), "F32");

  // Mirroring off with the second FAT active: the first one is not looked at.
  std::string bpb = BootSector(part);
  std::uint16_t reserved = 0;
  std::uint32_t spf = 0;
  std::memcpy(&reserved, bpb.data() + 14, 2);
  std::memcpy(&spf, bpb.data() + 36, 4);
  const std::uint16_t flags = 0x81;
  WriteAt(part, 40, &flags, 2);
  std::vector<std::uint8_t> zeros(std::size_t{spf} * 512);
  WriteAt(part, reserved * 512ull, zeros.data(), zeros.size());
  ExpectPayload(Disk(kMasterBootCode, {Active(0x0C, part)}, part), "F32");
}

TEST_F(BootTest, FatFailuresShowTheirText) {
  fs::path part16 = Fat(16, 16, 4);
  FatCode16(part16);
  FatPut(part16, Filler("other", 100), "OTHER.BIN");
  ExpectScreen(Disk(kMasterBootCode, {Active(0x06, part16)}, part16), "No BOOTMGR");
  FatPut(part16, Payload("BIG", 600000), "BOOTMGR");
  ExpectScreen(Disk(kMasterBootCode, {Active(0x06, part16)}, part16), "BOOTMGR bad");

  fs::path part32 = Fat(32, 40, 1);
  FatCode32(part32, kFat32BootCode, kFat32BootSector12);
  FatPut(part32, Filler("other", 100), "OTHER.BIN");
  ExpectScreen(Disk(kMasterBootCode, {Active(0x0C, part32)}, part32), "BOOTMGR is missing");
  FatPut(part32, Payload("BIG", 600000), "BOOTMGR");
  ExpectScreen(Disk(kMasterBootCode, {Active(0x0C, part32)}, part32), "BOOTMGR cannot be loaded");
  // Root directory chain that loops on itself.
  fs::path looped = Fat(32, 40, 1);
  FatCode32(looped, kFat32BootCode, kFat32BootSector12);
  std::string bpb = BootSector(looped);
  std::uint16_t reserved = 0;
  std::memcpy(&reserved, bpb.data() + 14, 2);
  std::uint32_t spf = 0;
  std::memcpy(&spf, bpb.data() + 36, 4);
  const std::uint32_t self = 2;
  WriteAt(looped, reserved * 512ull + 2 * 4, &self, 4);
  // Deleted entries only, so the scan never meets the end mark.
  std::vector<std::uint8_t> deleted(512, 'x');
  for (std::size_t i = 0; i < deleted.size(); i += 32) deleted[i] = 0xE5;
  WriteAt(looped, (reserved + 2ull * spf) * 512, deleted.data(), deleted.size());
  ExpectScreen(Disk(kMasterBootCode, {Active(0x0C, looped)}, looped), "FAT32 volume unreadable");
  // Boot sector whose second sector was never written.
  std::vector<std::uint8_t> zeros(512);
  WriteAt(part32, kFat32BootCodeSector * 512ull, zeros.data(), zeros.size());
  ExpectScreen(Disk(kMasterBootCode, {Active(0x0C, part32)}, part32), "Boot sector 12 missing");
}

// A volume over the whole disk, its boot sector read by the BIOS itself (hidden sectors 0).
TEST_F(BootTest, VolumeWithoutPartitionTable) {
  fs::path ntfs = Ntfs(4096, 16, {kNtfsBootCode5, kNtfsLoader5}, 0);
  NtfsPut(ntfs, Payload("WHOLE-N", 30000), "NTLDR");
  ExpectPayload(ntfs, "WHOLE-N");

  fs::path fat = Fat(32, 40, 1, 0);
  FatCode32(fat, kFat32BootCode, kFat32BootSector12);
  FatPut(fat, Payload("WHOLE-F", 30000), "BOOTMGR");
  ExpectPayload(fat, "WHOLE-F");
}

// With a TPM the master boot record measures the boot sector through the TCG BIOS interface
// before it jumps there; the payload reports that the interface answers.
TEST_F(BootTest, BootsWithTcgBios) {
  if (FindTool("swtpm").empty()) GTEST_SKIP() << "swtpm is not installed";
  fs::path part = Fat(16, 16, 4);
  FatCode16(part);
  FatPut(part, Payload("TPM", 20000), "BOOTMGR");
  fs::path disk = Disk(kMasterBootCode, {Active(0x06, part)}, part);
  fs::path state = dir_ / "tpm";
  fs::create_directories(state);
  std::string sock = (state / "sock").string();
  pid_t tpm = Spawn({"swtpm", "socket", "--tpmstate", "dir=" + state.string(), "--ctrl",
                     "type=unixio,path=" + sock, "--terminate"},
                    log_);
  ASSERT_GT(tpm, 0);
  for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(20ms);
  ExpectPayload(disk, "TPM",
                {"-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev",
                 "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"},
                " TCPA");
  kill(tpm, SIGTERM);
  waitpid(tpm, nullptr, 0);
}

// The same chain with the extended disk services ignored: every read goes through CHS.
TEST_F(BootTest, ChsFallbackBoots) {
  const Bytes mbr{td::kMbrChs, 446};
  fs::path ntfs = Ntfs(4096, 16, {Bytes{td::kNtfsCode6Chs, 428}, Bytes{td::kNtfsLoader6Chs, 3624}});
  NtfsPut(ntfs, Payload("CHS-NTFS", 40000), "BOOTMGR");
  ExpectPayload(Disk(mbr, {Active(0x07, ntfs)}, ntfs), "CHS-NTFS");

  fs::path fat = Fat(32, 40, 1);
  FatCode32(fat, Bytes{td::kFat32CodeChs, 420}, Bytes{td::kFat32Sector12Chs, 512});
  FatPut(fat, Payload("CHS-F32", 40000), "BOOTMGR");
  ExpectPayload(Disk(mbr, {Active(0x0C, fat)}, fat), "CHS-F32");

  fs::path fat16 = Fat(16, 16, 4);
  FatCode16(fat16, Bytes{td::kFat16CodeChs, 448});
  FatPut(fat16, Payload("CHS-F16", 40000), "BOOTMGR");
  ExpectPayload(Disk(mbr, {Active(0x06, fat16)}, fat16), "CHS-F16");
}

}  // namespace
}  // namespace Vexl::bootcode
