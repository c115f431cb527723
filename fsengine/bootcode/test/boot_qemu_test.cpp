// Boots small disk images in qemu (TCG, SeaBIOS): our master boot record, a partition made by a peer
// tool (mkntfs, mkfs.fat) with our boot code put over the peer's, and a payload put on the volume by
// ntfscp / mcopy under the loader's name. The payload writes a line to COM1 and leaves qemu through
// the debug-exit port; failure texts are read back from VGA text memory through the qemu monitor.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "base/ByteOrder.h"
#include "vexlboot/FormattedBoot.h"
#include "vexlkit/Expect.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace Vexl::bootcode::testdata {
extern const std::uint8_t kMbrChs[446];
extern const std::uint8_t kNtfsCode6Chs[428];
extern const std::uint8_t kNtfsLoader6Chs[3624];
extern const std::uint8_t kFat32CodeChs[420];
extern const std::uint8_t kFat32Sector12Chs[512];
extern const std::uint8_t kFat16CodeChs[448];
extern const std::uint8_t kPrefill[446];
}  // namespace Vexl::bootcode::testdata

namespace Vexl::bootcode {
namespace {

namespace fs = std::filesystem;
namespace td = testdata;
using namespace std::chrono_literals;

constexpr std::uint32_t kPartLba = 2048;
constexpr std::uint16_t kHeads = 16;  // SeaBIOS geometry of a small IDE disk
constexpr std::uint16_t kSpt = 63;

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

// Connects to qemu's monitor socket as soon as qemu has made it; -1 when qemu ended first or the
// socket never came.
int ConnectMonitor(const std::string& path, const std::atomic<bool>& ended) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 400 && !ended; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(25ms);
  }
  return -1;
}

// Sends a monitor command and drops what the monitor has said so far (its echo and prompts).
void MonitorCommand(int monitor, const std::string& command) {
  if (monitor < 0) return;
  (void)!write(monitor, command.data(), command.size());
  char buf[4096];
  while (read(monitor, buf, sizeof buf) > 0) {
  }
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
    VEXLKIT_SKIP_WITHOUT("qemu-system-i386", "mkntfs", "ntfscp", "ntfsinfo", "mkfs.fat", "mcopy", "mdel",
                         "timeout");
    // qemu may leave between a look at it and a monitor command: a write to its closed socket
    // must fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(dir_.Ok());
  }

  // Runs a tool, which must succeed, and answers what it printed (errors included).
  std::string Run(const std::vector<std::string>& argv) {
    vexlkit::RunOptions options;
    options.mergeErrors = true;
    const vexlkit::RunResult r = vexlkit::Run(argv, options);
    EXPECT_EQ(0, r.code) << argv[0] << " failed:\n" << r.out;
    return r.out;
  }

  // Whether ntfsinfo shows the file's unnamed $DATA resident.
  bool NtfsDataResident(const fs::path& part, const std::string& name) {
    std::string info = Run({"ntfsinfo", "-F", "/" + name, part.string()});
    std::size_t data = info.find("Dumping attribute $DATA");
    std::size_t res = info.find("Resident:", data);
    return data != std::string::npos && res != std::string::npos &&
           info.compare(info.find_first_not_of(" \t", res + 9), 3, "Yes") == 0;
  }

  fs::path Blank(const std::string& name, std::uint64_t bytes) {
    const std::string p = dir_ / name;
    EXPECT_TRUE(vexlkit::MakeSparseFile(p, bytes)) << p;
    return p;
  }

  // The payload under test: our stand-in loader padded with the checked pattern to `total` bytes;
  // it also checks that the bytes from there to `zero_end` (when larger) are zeros.
  fs::path Payload(const std::string& tag, std::uint32_t total, std::uint32_t zero_end = 0) {
    const std::string p = dir_ / ("payload-" + tag);
    vexlboot::WriteTaggedPayload(p, tag, total, zero_end);
    return p;
  }

  fs::path Filler(const std::string& name, std::size_t bytes) {
    const std::string p = dir_ / name;
    EXPECT_TRUE(vexlkit::WriteHostFile(p, std::string(bytes, 'f'))) << p;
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
      StoreLe32(e + 8, table[i].lba);
      StoreLe32(e + 12, table[i].sectors);
    }
    s0[510] = 0x55, s0[511] = 0xAA;
    std::memcpy(s0, mbr.data(), 446);
    WriteAt(disk, 512, s0, 512);
    std::memcpy(s0, td::kPrefill, 446);
    WriteAt(disk, 0, s0, 512);
    if (!part.empty()) {
      // Only the blocks that hold data: the disk stays as sparse as the partition.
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
    std::stringstream list(Run({"ntfsls", "-i", part.string()}));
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
    const std::string serial = dir_ / "serial.txt";
    const std::string vga = dir_ / "vga.bin";
    const std::string monitor = dir_ / "monitor.sock";
    for (const std::string& stale : {serial, vga, monitor}) fs::remove(stale);
    // The hard bound behind the 60 s below, should qemu not heed "quit".
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "90"};
    for (std::string& a : vexlboot::QemuArgs(disk.string(), serial, "unix:" + monitor + ",server=on,wait=off"))
      argv.push_back(std::move(a));
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::atomic<bool> ended{false};
    std::thread qemu([&argv, &ended] {
      vexlkit::Run(argv);
      ended = true;
    });
    const int mon = ConnectMonitor(monitor, ended);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!r.matched && !ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(150ms);
      r.serial = vexlkit::Slurp(serial);
      if (!want_serial.empty() && r.serial.find(want_serial) != std::string::npos)
        r.matched = true;
      // SeaBIOS mirrors the text screen to the serial port under -nographic.
      if (!want_screen.empty() && r.serial.find(want_screen) != std::string::npos)
        r.matched = true;
      if (!ended && !r.matched && !want_screen.empty() && mon >= 0) {
        MonitorCommand(mon, "pmemsave 0xb8000 4000 \"" + vga + "\"\n");
        std::this_thread::sleep_for(100ms);
        r.screen = ScreenText(vexlkit::Slurp(vga));
        if (r.screen.find(want_screen) != std::string::npos) r.matched = true;
      }
    }
    if (!ended) MonitorCommand(mon, "quit\n");
    qemu.join();
    if (mon >= 0) close(mon);
    // qemu may end (the payload powers off) between two looks: judge what it wrote last too.
    r.serial = vexlkit::Slurp(serial);
    if (!want_serial.empty() && r.serial.find(want_serial) != std::string::npos) r.matched = true;
    if (!want_screen.empty() && r.serial.find(want_screen) != std::string::npos) r.matched = true;
    return r;
  }

  void ExpectPayload(const fs::path& disk, const std::string& tag,
                     const std::vector<std::string>& extra = {}, const char* more = "") {
    std::string line = vexlboot::SuccessLine(tag) + more;
    BootResult r = Boot(disk, line, "", extra);
    EXPECT_TRUE(r.matched) << "serial:\n" << r.serial;
  }

  void ExpectScreen(const fs::path& disk, const std::string& text) {
    BootResult r = Boot(disk, "", text);
    EXPECT_TRUE(r.matched) << "serial:\n" << r.serial << "\nscreen:\n" << r.screen;
    EXPECT_EQ(std::string::npos, r.serial.find("VEXLBOOT")) << r.serial;
  }

  vexlkit::TempDir dir_{"vexl-boot"};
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
                Run({"ntfsinfo", "-i", "5", part.string()}).find("$INDEX_ALLOCATION"));
    }
    ExpectPayload(Disk(kMasterBootCode, {Active(0x07, part)}, part), tag);
  }
}

// A loader whose end lies past its initialised size, in a sparse run: those bytes arrive as zeros.
TEST_F(BootTest, NtfsSparseTailPastInitialisedSize) {
  VEXLKIT_SKIP_WITHOUT("ntfstruncate", "ntfsls");
  fs::path part = Ntfs(4096, 16, {kNtfsBootCode6, kNtfsLoader6});
  NtfsPut(part, Payload("SPARSE", 20000, 90000), "BOOTMGR");
  NtfsPut(part, Filler("garbage", 1 << 20), "GARBAGE");
  Run({"ntfstruncate", part.string(), NtfsInode(part, "GARBAGE"), "0"});
  Run({"ntfstruncate", part.string(), NtfsInode(part, "BOOTMGR"), "90000"});
  std::string info = Run({"ntfsinfo", "-F", "/BOOTMGR", part.string()});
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
  const std::uint64_t mft_lcn = LoadLe64(BootSector(part).data() + 0x30);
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
  const std::string bpb = BootSector(part);
  const std::uint16_t reserved = LoadLe16(bpb.data() + 14);
  const std::uint32_t spf = LoadLe32(bpb.data() + 36);
  std::uint8_t flags[2];
  StoreLe16(flags, 0x81);
  WriteAt(part, 40, flags, 2);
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
  const std::string bpb = BootSector(looped);
  const std::uint16_t reserved = LoadLe16(bpb.data() + 14);
  const std::uint32_t spf = LoadLe32(bpb.data() + 36);
  std::uint8_t self[4];
  StoreLe32(self, 2);
  WriteAt(looped, reserved * 512ull + 2 * 4, self, 4);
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
  VEXLKIT_SKIP_WITHOUT("swtpm");
  fs::path part = Fat(16, 16, 4);
  FatCode16(part);
  FatPut(part, Payload("TPM", 20000), "BOOTMGR");
  fs::path disk = Disk(kMasterBootCode, {Active(0x06, part)}, part);
  fs::path state = dir_ / "tpm";
  fs::create_directories(state);
  std::string sock = (state / "sock").string();
  const std::string pid_file = (state / "pid").string();
  // In the background; it ends when qemu lets go of its socket (--terminate).
  Run({"swtpm", "socket", "--tpmstate", "dir=" + state.string(), "--ctrl", "type=unixio,path=" + sock,
       "--terminate", "--daemon", "--pid", "file=" + pid_file});
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(20ms);
  ExpectPayload(disk, "TPM",
                {"-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev",
                 "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"},
                " TCPA");
  // One that qemu never reached is still there: end it, if that pid is still our swtpm.
  const pid_t tpm = std::atoi(vexlkit::Slurp(pid_file).c_str());
  if (tpm > 0 && vexlkit::Slurp("/proc/" + std::to_string(tpm) + "/comm").rfind("swtpm", 0) == 0)
    kill(tpm, SIGTERM);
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
