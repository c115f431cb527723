// An independent MMC implementation as the recorder: Debian's tgt daemon on loopback serves a CD/DVD
// logical unit backed by a file, reached through the iSCSI back end. A DVD+R image recorded through the
// library must leave exactly its bytes in tgt's backing file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <kit/aspi.h>

#include "../record_fixture.h"
#include "../sim_fixture.h"
#include "OsWrap.h"
#include "orv.h"
#include "peer_kit.h"

namespace {

using orvpeer::ReadFile;
using orvpeer::RunTool;

// Records a disc image onto a tgtd child process over iSCSI and compares the file behind it with
// what was sent. SetUp forks the daemon, retries tgtadm until it answers, adds a CD unit on an
// empty file and admits the loopback address. The test then opens Url(), attaches the unit to the
// bus and burns through the flat API. Admin, Url and TearDown depend on the port, control number
// and directory SetUp chose, and TearDown copes with a SetUp that stopped part way. The second
// test needs no daemon and covers URL redaction, sense bytes and failed opens.
class TgtPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/tgtd", X_OK) != 0 || access("/usr/sbin/tgtadm", X_OK) != 0)
            GTEST_SKIP() << "tgt is not installed";
        char tmpl[] = "/tmp/orvtgtXXXXXX";
        // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
        // dir is set only after success, so TearDown never removes a path that was not created.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        backing = dir + "/disc.img";
        std::ofstream(backing).close();  // an empty backing file: tgt offers a blank DVD+R
        // Ports of our own, so a system tgtd (3260, control socket 0) is never touched.
        unsigned base = 20000 + static_cast<unsigned>(getpid() % 20000);
        port = std::to_string(base);
        // With base 25678 the control number is 25679; with base 35000 it wraps to 2234. The + 1
        // keeps it off 0.
        control = std::to_string(base % 32767 + 1);  // tgtd takes control numbers up to 32767
        daemon = fork();
        // The child leaves through _exit, so it never runs the test program's exit handlers or the
        // remaining tests.
        if (daemon == 0) {
            std::string out = dir + "/tgtd.log";
            // The first open truncates the log and the second appends to it, so both streams end
            // up in one file that SetUp can quote.
            if (freopen(out.c_str(), "w", stdout) == nullptr || freopen(out.c_str(), "a", stderr) == nullptr) _exit(126);
            // -f keeps tgtd in the foreground, so the forked pid is the daemon's own and TearDown
            // can signal and reap it.
            execl("/usr/sbin/tgtd", "tgtd", "-f", "-C", control.c_str(), "--iscsi",
                  ("portal=127.0.0.1:" + port).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(daemon, 0);
        bool up = false;
        // Creating the target doubles as the readiness probe: it fails until the control socket
        // answers. Fifty tries with 100 ms sleeps give the daemon about five seconds.
        for (int i = 0; i < 50 && !up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            up = Admin({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", target}) == 0;
        }
        if (!up) {
            std::ifstream in(dir + "/tgtd.log");
            std::string why((std::istreambuf_iterator<char>(in)), {});
            GTEST_SKIP() << "tgtd could not be started here: " << why;
        }
        // Set before the next assertions, so TearDown still deletes the target when adding the
        // unit or binding fails.
        haveTarget = true;
        // The unit is LUN 1 because tgt keeps LUN 0 for its controller; Url() ends in the same
        // number.
        ASSERT_EQ(Admin({"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "--backing-store", backing,
                         "--device-type", "cd"}),
                  0);
        ASSERT_EQ(Admin({"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "127.0.0.1"}), 0);
        orvtest::IsolateBus(&clock);
    }
    void TearDown() override {
        orvtest::ReleaseBus();
        if (haveTarget) Admin({"--mode", "target", "--op", "delete", "--force", "--tid", "1"});
        if (daemon > 0) {
            // tgtd may keep running on SIGTERM; it gets two seconds, then it is killed.
            kill(daemon, SIGTERM);
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 20 && !ended; ++i) {
                // With WNOHANG waitpid gives 0 while the child runs and its pid once it is reaped,
                // so ended also means that no zombie is left.
                ended = waitpid(daemon, &status, WNOHANG) == daemon;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!ended) {
                kill(daemon, SIGKILL);
                waitpid(daemon, &status, 0);
            }
            // A killed tgtd leaves its control socket behind.
            unlink(("/var/run/tgtd/socket." + control).c_str());
            unlink(("/var/run/tgtd/socket." + control + ".lock").c_str());
        }
        if (!dir.empty()) RunTool({"rm", "-rf", dir});
    }
    int Admin(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/sbin/tgtadm", "-C", control, "--lld", "iscsi"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv);
    }
    std::string Url() const { return "iscsi://127.0.0.1:" + port + "/" + target + "/1"; }

    std::string dir, backing, port, control;
    const std::string target = "iqn.2026-12.kit.test:orvdisc";
    // Stays negative until fork succeeds. TearDown must test for > 0, since kill with -1 would
    // signal every process this user may signal.
    pid_t daemon = -1;
    bool haveTarget = false;
    OsWrap_VirtualClock clock;
};

TEST_F(TgtPeerTest, DvdPlusRImageLandsInTheBackingFile) {
    std::string error;
    auto unit = kit::aspi::IscsiUnit::Open(Url(), &error);
    ASSERT_NE(unit, nullptr) << error;
    EXPECT_EQ(unit->Describe(), Url());
    kit::aspi::Bus::Instance().Attach(0, unit);
    ASSERT_EQ(orvInit(16, 1, nullptr), 0u);
    uint8_t count = 1, drives[1] = {};
    ASSERT_EQ(orvGetDrives(drives, &count), 0u);
    ASSERT_EQ(count, 1);
    ORV_MEDIA_INFO media;
    ASSERT_EQ(orvGetMediaInfo(1, &media), 0u);
    EXPECT_EQ(media.DiscType, ORV_DISC_DVDPLUSR);
    EXPECT_EQ(media.Blank, 1u);

    const uint32_t blocks = 700;  // more than the cache holds
    auto data = orvtest::NumberedImage(blocks, 11);
    auto r = orvtest::Burn(1, 0x80, data, blocks);
    EXPECT_EQ(r.open, 0u);
    EXPECT_EQ(r.firstWriteFailure, 0u);
    EXPECT_EQ(r.close, 0u);
    EXPECT_TRUE(r.critical.empty());
    // The vectors compare by length too, so padding written after the 1,433,600 image bytes would
    // also fail here.
    EXPECT_EQ(ReadFile(backing), data);
}

TEST(IscsiUnitTest, CredentialsNeverShownAndUnreachableTargetsRefused) {
    EXPECT_EQ(kit::aspi::IscsiUnit::Redact("iscsi://user%secret@127.0.0.1:3260/iqn.x:y/1"),
              "iscsi://127.0.0.1:3260/iqn.x:y/1");
    EXPECT_EQ(kit::aspi::IscsiUnit::Redact("iscsi://127.0.0.1/iqn.x:y/1"), "iscsi://127.0.0.1/iqn.x:y/1");
    uint8_t sense[16];
    // 0x2100 is split into 0x21 at byte 12 and 0x00 at byte 13. The array starts uninitialised, so
    // that zero has to be written by the call.
    kit::aspi::IscsiUnit::FixedSense(sense, 0x05, 0x2100);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x05);
    EXPECT_EQ(sense[12], 0x21);
    EXPECT_EQ(sense[13], 0x00);
    std::string error;
    EXPECT_EQ(kit::aspi::IscsiUnit::Open("not a url", &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(kit::aspi::IscsiUnit::Open("iscsi://127.0.0.1:1/iqn.2026-12.kit.test:none/1", &error), nullptr);
}

}  // namespace
