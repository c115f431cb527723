/*
 * Tests the registry's file format, its refusal of damaged files, and the state folder with its
 * journal. Values are written through one Registry and read through a second on the same file, so
 * they must have passed through the file. The last test points ZANTKIT_STATE_DIR into a temporary
 * folder and compares the stored bytes exactly.
 */
#include "winsys/registry.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "testkit.h"

using namespace winsys;
using namespace winsys::test;

namespace {

TEST(WinsysRegistry, ValuesSurviveInTheFile) {
  temp_folder dir;
  Registry r(dir / "registry.txt");
  RegValue v;
  EXPECT_FALSE(r.read("Software\\A", "x", v));
  // The length is given because the text contains a zero byte, at which a plain literal would end.
  const std::string odd("spaces and %, -\n\0\xff", 18);
  ASSERT_TRUE(r.write("Software\\A\\B", "name with space", {kRegMultiString, odd}));
  // The empty name is a value of its own, and the data "-" must stay distinct from the mark for an
  // empty text.
  ASSERT_TRUE(r.write("Software\\A", "", {kRegString, "-"}));
  Registry again(dir / "registry.txt");
  ASSERT_TRUE(again.read("software\\a\\b", "NAME WITH SPACE", v));
  EXPECT_EQ(v.type, uint32_t(kRegMultiString));
  EXPECT_EQ(v.data, odd);
  ASSERT_TRUE(again.read("\\Software\\\\A\\", "", v));
  EXPECT_EQ(v.data, "-");
  EXPECT_TRUE(again.keyExists("SOFTWARE\\a\\b"));
  EXPECT_TRUE(again.deleteKey("Software\\A"));
  EXPECT_FALSE(again.keyExists("Software\\A\\B"));
  EXPECT_FALSE(again.deleteKey("Software\\A"));
  EXPECT_TRUE(again.keyExists("Software"));
}

TEST(WinsysRegistry, DamagedFileIsNeverOverwritten) {
  temp_folder dir;
  // "zz" is not hexadecimal. One bad token makes the whole load fail, so even a write to another
  // value or key is refused.
  write_file(dir / "registry.txt", "K Software\nV x 1 %zz\n");
  Registry r(dir / "registry.txt");
  RegValue v;
  EXPECT_FALSE(r.read("Software", "x", v));
  EXPECT_FALSE(r.write("Software", "y", {kRegString, "1"}));
  EXPECT_FALSE(r.createKey("Other"));
  EXPECT_EQ(read_file(dir / "registry.txt"), "K Software\nV x 1 %zz\n");
  Registry none("");
  EXPECT_FALSE(none.write("Software", "y", {kRegString, "1"}));
}

TEST(WinsysRegistry, StateFolderAndJournal) {
  temp_folder dir;
  ::setenv("ZANTKIT_STATE_DIR", (dir / "state/deeper").c_str(), 1);
  EXPECT_EQ(state_folder(), dir / "state/deeper");
  EXPECT_TRUE(record_system_action("shutdown", {{"kind", "restart"}, {"note", "a \"b\"\n"}}));
  EXPECT_EQ(read_file(dir / "state/deeper/system.jsonl"),
            "{\"op\":\"shutdown\",\"kind\":\"restart\",\"note\":\"a \\\"b\\\"\\u000a\"}\n");
  ASSERT_TRUE(Registry::machine().write("K", "v", {kRegString, "1"}));
  // The root comes first as "K -", then key K, then its value v with type 1 and data "1".
  EXPECT_EQ(read_file(dir / "state/deeper/registry.txt"), "K -\nK K\nV v 1 1\n");
  ::setenv("ZANTKIT_STATE_DIR", "relative", 1);
  EXPECT_EQ(state_folder(), "");
  ::unsetenv("ZANTKIT_STATE_DIR");
}

}  // namespace
