// XFIND over a host tree and over the same tree on a FAT16 partition (laid there by mcopy): what
// it finds is what `find` finds on the host tree, with every option; the order follows the
// recursion order and the search kind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "disk_images.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

// A small tree: files and directories at three depths, a directory with a dot, a capital name.
void makeTree(const std::string& root) {
  for (const char* d : {"", "/d1", "/d1/d11", "/d2", "/d2.txt"}) ::mkdir((root + d).c_str(), 0755);
  for (const char* f : {"/a.txt", "/b.dat", "/readme", "/d1/c.txt", "/d1/d11/e.txt", "/d1/d11/f.bin", "/d2/g.TXT",
                        "/d2.txt/h.txt"})
    vexlkit::WriteHostFile(root + f, f);
}

struct Tree {
  DiskImages d;
  std::string host;
  bool ok = false;
  Tree() {
    host = d.path("tree");
    makeTree(host);
    unsigned long start = 0, sectors = 0;
    ok = d.add(32, "label: dos;,24M,6") && d.fat(0, 1, "TREE") && d.partition(0, 1, start, sectors) &&
         vexlkit::Run({"mcopy", "-s", "-i", d.images()[0] + "@@" + std::to_string(start * 512), host, "::/"}).code == 0;
    d.configure();
  }
};

struct Options {
  const char* text;     // the options between OPTIONS and ENDOPTIONS, RESULT and START aside
  int maxdepth;         // find's -maxdepth, 0 none
  const char* type;     // "f", "d" or "" for both
  const char* glob;     // find's -iname
};

void PrintTo(const Options& o, std::ostream* os) { *os << o.text; }

std::vector<std::string> xfind(const Tree& t, const std::string& start, const std::string& options) {
  std::string script = "XFIND OPTIONS RESULT = found START = \"" + start + "\" " + options +
                       " ENDOPTIONS BEGIN\nPRINT STRING(found) + \"|\"\nENDXFIND\n";
  RunResult r = runOnDisks(t.d, script, {"-Wno"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> names;
  std::istringstream in(r.out);
  for (std::string item; std::getline(in, item, '|');) {
    size_t nl = item.rfind('\n');
    if (nl != std::string::npos) item = item.substr(nl + 1);
    if (!item.empty()) names.push_back(item);
  }
  return names;
}

std::vector<std::string> find(const std::string& root, const Options& o) {
  std::vector<std::string> args = {"find", root, "-mindepth", "1"};
  if (o.maxdepth) args.insert(args.end(), {"-maxdepth", std::to_string(o.maxdepth)});
  if (*o.type) args.insert(args.end(), {"-type", o.type});
  std::string glob = o.glob;
  if (glob[0] == '!') {  // names that do not match
    args.push_back("!");
    glob = glob.substr(1);
  }
  args.insert(args.end(), {"-iname", glob, "-printf", "%P\\n"});
  std::vector<std::string> names;
  std::istringstream in(vexlkit::Run(args).out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

class XfindOptions : public ::testing::TestWithParam<Options> {};

TEST_P(XfindOptions, FindsWhatFindFinds) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "find");
  Tree t;
  ASSERT_TRUE(t.ok);
  std::vector<std::string> want = find(t.host, GetParam());
  std::sort(want.begin(), want.end());
  if (std::string(GetParam().glob) != "nothing without a mask") ASSERT_FALSE(want.empty());
  for (const std::string& start : {t.host, std::string("vexl://hard0/primary0/tree")}) {
    SCOPED_TRACE(start);
    std::vector<std::string> got = xfind(t, start, GetParam().text);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

// *.* is every name; * only names without a dot.
INSTANTIATE_TEST_SUITE_P(
    EveryOption, XfindOptions,
    ::testing::Values(
        Options{"MASK = \"*.*\" FILES = ON DIRECTORIES = ON", 0, "", "*"},
        Options{"MASK = \"*.*\" FILES = ON DIRECTORIES = OFF SEARCH = DEEP", 0, "f", "*"},
        Options{"MASK = \"*.*\" FILES = OFF DIRECTORIES = ON SEARCH = WIDE", 0, "d", "*"},
        Options{"MASK = \"*.txt\" FILES = ON DIRECTORIES = ON RECURSIVE = DIRECTORIES FIRST", 0, "", "*.txt"},
        Options{"MASK = \"*.txt\" FILES = ON RECURSIVE = DIRECTORIES LAST SEARCH = WIDE", 0, "f", "*.txt"},
        Options{"MASK = \"*.*\" FILES = ON DIRECTORIES = ON RECURSIVE = OFF", 1, "", "*"},
        Options{"MASK = \"*.*\" FILES = ON DIRECTORIES = ON RECURSIVE = FILES FIRST RECURSIVE LEVEL = 1", 1, "", "*"},
        Options{"MASK = \"*.*\" FILES = ON RECURSIVE = FILES LAST RECURSIVE LEVEL = 2 SEARCH = DEEP", 2, "f", "*"},
        Options{"MASK = \"*.*\" DIRECTORIES = ON RECURSIVE LEVEL = 2 SEARCH = WIDE", 2, "d", "*"},
        Options{"MASK = \"*\" FILES = ON DIRECTORIES = ON", 0, "", "!*.*"},
        Options{"MASK = \"?.txt\" FILES = ON", 0, "f", "?.txt"},
        Options{"MASK = \"D*.*\" DIRECTORIES = ON FILES = ON", 0, "", "d*"},
        Options{"FILES = ON DIRECTORIES = ON", 0, "", "nothing without a mask"}));

// The order: pre-order for DEEP, level by level for WIDE; directories or files first in a listing.
TEST(XfindOrder, FollowsTheRecursionOrderAndTheSearch) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy");
  Tree t;
  ASSERT_TRUE(t.ok);
  struct {
    const char* options;
    std::vector<std::string> order;
  } cases[] = {
      {"RECURSIVE = DIRECTORIES FIRST SEARCH = DEEP",
       {"d1", "d1/d11", "d1/d11/e.txt", "d1/d11/f.bin", "d1/c.txt", "d2", "d2/g.TXT", "d2.txt", "d2.txt/h.txt",
        "a.txt", "b.dat", "readme"}},
      {"RECURSIVE = FILES LAST SEARCH = WIDE",
       {"d1", "d2", "d2.txt", "a.txt", "b.dat", "readme", "d1/d11", "d1/c.txt", "d2/g.TXT", "d2.txt/h.txt",
        "d1/d11/e.txt", "d1/d11/f.bin"}},
      {"RECURSIVE = FILES FIRST SEARCH = DEEP",
       {"a.txt", "b.dat", "readme", "d1", "d1/c.txt", "d1/d11", "d1/d11/e.txt", "d1/d11/f.bin", "d2", "d2/g.TXT",
        "d2.txt", "d2.txt/h.txt"}},
  };
  for (const auto& c : cases)
    for (const std::string& start : {t.host, std::string("vexl://hard0/primary0/tree")}) {
      SCOPED_TRACE(std::string(c.options) + " " + start);
      EXPECT_EQ(xfind(t, start, std::string("MASK = \"*.*\" FILES = ON DIRECTORIES = ON ") + c.options), c.order);
    }
}

// BREAK ends the loop; a nested XFIND runs whole for each match of the outer one; a start that
// is no directory finds nothing.
TEST(XfindLoop, BreakNestingAndAMissingStart) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy");
  Tree t;
  ASSERT_TRUE(t.ok);
  std::string script =
      "XFIND OPTIONS RESULT = top START = \"" + t.host + "\" MASK = \"d*.*\" DIRECTORIES = ON RECURSIVE = OFF "
      "ENDOPTIONS BEGIN\n"
      "  PRINT STRING(top) + \":\"\n"
      "  XFIND OPTIONS RESULT = inner START = \"" + t.host + "\" MASK = \"*.txt\" FILES = ON ENDOPTIONS BEGIN\n"
      "    PRINT STRING(inner) + \",\"\n"
      "  ENDXFIND\n"
      "  PRINT \";\"\n"
      "ENDXFIND\n"
      "XFIND OPTIONS RESULT = one START = \"" + t.host + "\" MASK = \"*.*\" FILES = ON ENDOPTIONS BEGIN\n"
      "  PRINT \"first:\" + STRING(one) + \";\"\n"
      "  BREAK\n"
      "  PRINT \"never\"\n"
      "ENDXFIND\n"
      "XFIND OPTIONS RESULT = none START = \"" + t.host + "/readme\" MASK = \"*.*\" FILES = ON ENDOPTIONS BEGIN\n"
      "  PRINT \"nothing\"\n"
      "ENDXFIND\n"
      "PRINT \"end\"\n";
  RunResult r = runOnDisks(t.d, script, {"-Wno"});
  EXPECT_EQ(r.status, 0) << r.err;
  // no order given: files first, level by level
  std::string inner = "a.txt,d1/c.txt,d2/g.TXT,d2.txt/h.txt,d1/d11/e.txt,";
  std::string want = "d1:" + inner + ";d2:" + inner + ";d2.txt:" + inner + ";first:a.txt;end";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("never"), std::string::npos);
  EXPECT_EQ(r.out.find("nothing"), std::string::npos);
}

}  // namespace
}  // namespace scripts::testing
