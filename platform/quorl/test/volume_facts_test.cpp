// Labels and used space of the file systems that keep them in their own metadata (NTFS, Ext) are
// read through the engine's drivers: a peer formats the partition with a label, the partition
// record answers it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "quorl/abi.h"
#include "base/ByteOrder.h"
#include "vexlkit/Tools.h"

namespace quorl {
namespace {

struct PeerFormat {
  const char* name;
  uint8_t type;                     // partition type byte
  std::vector<std::string> format;  // the peer's command; the slice's path is added
  std::string label;                // what the peer writes
  uint8_t code;                     // the file-system code the engine answers
};

class VolumeFacts : public EngineTest, public ::testing::WithParamInterface<PeerFormat> {};

TEST_P(VolumeFacts, LabelAndUsedSpaceComeFromTheDriver) {
  const PeerFormat& p = GetParam();
  VEXLKIT_SKIP_WITHOUT("sfdisk", p.format[0].c_str());
  char type[8];
  std::snprintf(type, sizeof type, "%x", p.type);
  std::string img = image("d.img", 48, std::string("label: dos\nstart=2048, size=81920, type=") + type + "\n");
  std::string slice = tmp.Image("slice.img", uint64_t(81920) * 512);
  std::vector<std::string> cmd = p.format;
  cmd.push_back(slice);
  ASSERT_EQ(vexlkit::Run(cmd).code, 0);
  ASSERT_EQ(vexlkit::Run({"dd", "if=" + slice, "of=" + img, "bs=512", "seek=2048", "conv=notrunc", "status=none"}).code, 0);
  configure("disk " + img + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  std::vector<uint32_t> disks = diskIds();
  ASSERT_EQ(disks.size(), 1u);
  std::vector<uint32_t> parts = entries(disks[0], 1);
  ASSERT_FALSE(parts.empty());
  auto r = info(parts[0]);
  EXPECT_EQ(r[part::kFsCode], p.code);
  std::string label(reinterpret_cast<const char*>(r.data() + part::kLabel), 11);
  EXPECT_EQ(label, (p.label + std::string(11, ' ')).substr(0, 11));
  uint32_t used = Vexl::LoadLe32(r.data() + part::kUsed);
  EXPECT_GT(used, 0u) << "the metadata takes room";
  EXPECT_LT(used, 81920u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, VolumeFacts,
    ::testing::Values(PeerFormat{"Ntfs", 0x07, {"mkntfs", "-q", "-Q", "-F", "-L", "Mixed Case"}, "Mixed Case", 4},
                      PeerFormat{"NtfsLongLabel", 0x07, {"mkntfs", "-q", "-Q", "-F", "-L", "ALONGERLABELTHAN11"},
                                 "ALONGERLABE", 4},
                      PeerFormat{"Ext2", 0x83, {"mkfs.ext2", "-q", "-F", "-b", "1024", "-I", "128", "-L", "linuxdata"},
                                 "linuxdata", 5}),
    [](const ::testing::TestParamInfo<PeerFormat>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quorl
