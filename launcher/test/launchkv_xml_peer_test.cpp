// Settings.xml after a backup run, read back by Python's XML parser: whatever -spath= holds, the
// document keeps its elements and the script folder comes back as the text given.
#include "installation.h"

namespace {

using namespace launchkv_test;

const char* const python = "/usr/bin/python3";

// Root tag, child element tags, and the script folder as hex UTF-8, from a real XML parser.
const char* const reader = R"(
import sys, xml.dom.minidom
root = xml.dom.minidom.parse(sys.argv[1]).documentElement
children = [n for n in root.childNodes if n.nodeType == n.ELEMENT_NODE]
text = ''.join(c.data for c in children[0].childNodes if c.nodeType == c.TEXT_NODE)
open(sys.argv[2], 'w').write(root.tagName + '|' + ','.join(c.tagName for c in children) + '|' + text.encode('utf-8').hex())
)";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

using LaunchKVXmlPeer = LaunchKVRun;

TEST_F(LaunchKVXmlPeer, ScriptFolderReadsBackAsText) {
  if (!fs::exists(python)) GTEST_SKIP() << "python3 is not installed";
  write_file(root / "KV/_langs/ea/_Settings.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n"
             "  <DefaultScriptDirectory>unset</DefaultScriptDirectory>\n  <Other>kept</Other>\n</Settings>\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/scripts", "/srv/scripts"},
      {"/a&b</DefaultScriptDirectory><Run>x</Run><DefaultScriptDirectory>",
       "/a&b</DefaultScriptDirectory><Run>x</Run><DefaultScriptDirectory>"},
      {"/p]]>&amp;&#60;<!--", "/p]]>&amp;&#60;<!--"},
      {"/x\ny\rz\tw", "/x\ny\rz\tw"},
      {"/bell\x07\x1b end", "/bell end"},
      {"/bad\xff\xc0\xaf", "/bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"/Gr\xc3\xbc\xc3\x9f\xe2\x82\xac\xf0\x9f\x98\x80", "/Gr\xc3\xbc\xc3\x9f\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& [spath, text] : cases) {
    EXPECT_EQ(run({"-jobtype=bkp", "-spath=" + spath}), 0);
    std::string answer = scratch / "answer";
    pid_t pid = winsys::start_program(python, {"-c", reader, root / "KV/program/Settings.xml", answer}, scratch.path());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(winsys::wait_program(pid), 0) << hex(spath);
    EXPECT_EQ(read_file(answer), "Settings|DefaultScriptDirectory,Other|" + hex(text + "/KV/")) << hex(spath);
  }
}

}  // namespace
