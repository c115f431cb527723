// vexltool on Ext volumes made by mke2fs whose state keeps them read-only: info prints that state and a
// refused write names what would lift it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../vexltool_kit.h"

namespace {

using vexltooltest::Result;
using vexltooltest::Slurp;

class VexlToolExt : public vexltooltest::ToolTest {
protected:
    VexlToolExt() : ToolTest("vexltool-ext") {}
    void SetUp() override {
        if (!vexlkit::HaveProgram("mke2fs")) GTEST_SKIP() << "mke2fs is not installed";
        ToolTest::SetUp();
    }
    // A fresh Ext3 (with its journal) or Ext2 volume, one super block byte or'ed with bits.
    std::string Make(const char* type, std::size_t at, char bits) {
        const std::string img = dir + "/" + type + ".img";
        EXPECT_EQ(Exec("mke2fs", {"-q", "-F", "-t", type, img, "8M"}).code, 0);
        std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
        char b = 0;
        f.seekg(static_cast<std::streamoff>(at));
        f.get(b);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(b | bits));
        return img;
    }
};

// The journal awaits replay (the needs-recovery feature): this engine does not replay an Ext3 journal.
TEST_F(VexlToolExt, JournalAwaitingReplayIsTheState) {
    const std::string img = Make("ext3", 1024 + 96, 0x4);
    const std::string before = Slurp(img);
    Result r = Tool({img, "info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("type: EXT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("state: journal-not-replayed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("does not replay an Ext3 journal"), std::string::npos) << r.err;
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{img, "mkdir", "/x"},
          std::vector<std::string>{"--write-unclean", "--replay-journal", img, "mkdir", "/x"}}) {
        r = Tool(line);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("VEXL_ERR_READ_ONLY"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("journal awaits replay, which this engine does not do"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Slurp(img), before);
}

// Errors recorded in the super block's state: the write names --write-unclean, which lifts it.
TEST_F(VexlToolExt, RecordedErrorsNameWriteUnclean) {
    const std::string img = Make("ext2", 1024 + 58, 0x2);
    Result r = Tool({img, "info"});
    EXPECT_NE(r.out.find("state: dirty"), std::string::npos) << r.out;
    r = Tool({img, "mkdir", "/x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--write-unclean"), std::string::npos) << r.err;
    r = Tool({"--write-unclean", img, "mkdir", "/x"});
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
