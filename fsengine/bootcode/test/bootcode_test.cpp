// Layout checks on the assembled tables: what the formatters and the flash path rely on when they
// copy them into sectors. Booting them is boot_qemu_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "vexl/BootCode.h"

namespace Vexl::bootcode {
namespace {

TEST(MasterBootCode, EndsWithDiskSignatureAndCarriesItsTexts) {
  static_assert(kMasterBootCode.size() == 446);
  const std::uint8_t tail[6] = {0xE6, 0xA2, 0x8C, 0x43, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(kMasterBootCode.data() + 440, tail, sizeof tail));
  for (std::string_view text : {kMbrInvalidTable, kMbrLoadError, kMbrMissingOs}) {
    // Each text is stored zero-terminated, so it is shown as it stands and nothing more.
    std::string terminated(text);
    terminated.push_back('\0');
    EXPECT_TRUE(ContainsText(kMasterBootCode, terminated)) << text;
  }
  // The relocation copy starts the program: cli, then the stack at 0:7C00.
  EXPECT_EQ(0xFA, kMasterBootCode[0]);
}

TEST(NtfsBootCode, VariantsPlaceTheirPartsAndNameTheirLoader) {
  struct Case {
    std::uint32_t variant;
    std::size_t loader_size;
    std::string_view name;
  };
  for (const Case& c : {Case{5, 2772, "NTLDR"}, Case{6, 3624, "BOOTMGR"}, Case{0, 2772, "NTLDR"}}) {
    SCOPED_TRACE(c.variant);
    auto code = NtfsBootCode(c.variant);
    auto loader = NtfsLoader(c.variant);
    ASSERT_EQ(428u, code.size());
    ASSERT_EQ(c.loader_size, loader.size());
    // The code block ends in the boot-sector mark at 0x1FE.
    EXPECT_EQ(0x55, code[426]);
    EXPECT_EQ(0xAA, code[427]);
    // The boot sector checks the mark at the loader's start before it enters the loader.
    EXPECT_EQ(0, std::memcmp(loader.data(), "VXLD", 4));
    EXPECT_TRUE(ContainsText(loader, std::string(c.name) + " is missing"));
    EXPECT_TRUE(ContainsText(loader, std::string(c.name) + " cannot be loaded"));
  }
  EXPECT_NE(0, std::memcmp(kNtfsLoader5.data(), kNtfsLoader6.data(), kNtfsLoader5.size()));
  static_assert(kNtfsBootTail.size() == 59);
  EXPECT_TRUE(ContainsText(kNtfsBootTail, "VexlBoot"));
}

TEST(FatBootCode, SizesMarksAndLoaderName) {
  static_assert(kFat16BootCode.size() == 448 && kFat32BootCode.size() == 420);
  static_assert(kFat32BootSector12.size() == 512);
  // The short jumps the formatter writes (EB 3C / EB 58) land on the first code byte.
  EXPECT_EQ(kFat16BootCodeOffset, 2u + 0x3C);
  EXPECT_EQ(kFat32BootCodeOffset, 2u + 0x58);
  EXPECT_TRUE(ContainsText(kFat16BootCode, "BOOTMGR    "));
  EXPECT_TRUE(ContainsText(kFat32BootSector12, "BOOTMGR    "));
  EXPECT_TRUE(ContainsText(kFat32BootSector12, "BOOTMGR is missing"));
  EXPECT_EQ(0, std::memcmp(kFat32BootSector12.data(), "VXF2", 4));
  EXPECT_EQ(0x55, kFat32BootSector12[510]);
  EXPECT_EQ(0xAA, kFat32BootSector12[511]);
}

TEST(ContainsText, FindsExactBytesOnly) {
  const std::uint8_t bytes[] = {'a', 'b', 'c', 0, 'A', 'B'};
  struct Case {
    std::string_view text;
    bool found;
  } cases[] = {{"", true},   {"abc", true}, {"AB", true},       {"ABC", false},
               {"bcd", false}, {"ab", true},  {"abcxAByz", false}, {"B", true}};
  for (const Case& c : cases) EXPECT_EQ(c.found, ContainsText(bytes, c.text)) << c.text;
}

}  // namespace
}  // namespace Vexl::bootcode
