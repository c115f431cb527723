// The SCSI transport: SG_IO marshalling with an injected ioctl, sense conversion, the address map and the
// simulated recorder's own state rules.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kit/aspi.h"
#include "kit/sim_recorder.h"

namespace {

using namespace kit::aspi;

// Keeps what the scripted ioctl was handed, so a test can check the request after Execute returns.
// The pointers inside the copied header still refer to the caller's memory, so they are only good
// for comparing, as with dxferp below.
struct SgCall {
    sg_io_hdr_t header{};
    std::vector<uint8_t> cdb;
    int calls = 0;
};

// An ioctl that records the header and answers as the script says.
IoctlFunction Scripted(SgCall& seen, std::function<int(sg_io_hdr_t&)> answer) {
    // The SgCall is captured by reference and must outlive the unit that holds this function. The
    // answer is captured by value, so passing a temporary lambda is fine.
    return [&seen, answer](int fd, unsigned long request, void* arg) {
        EXPECT_EQ(request, static_cast<unsigned long>(SG_IO));
        auto* h = static_cast<sg_io_hdr_t*>(arg);
        // Copied before the answer runs, because the answer writes status and sense fields into
        // the same header. The test therefore sees the request as it was marshalled.
        seen.header = *h;
        // The header holds only a pointer to the command, so the bytes are copied out while that
        // pointer is certain to be valid.
        seen.cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
        seen.calls++;
        return answer(*h);
    };
}

// Sets only the opcode byte of the command; the tests rely on the other bytes being zero. The
// buffer is borrowed, and a direction flag is set even when there is no data.
ExecRequest Request(uint8_t opcode, uint8_t cdbLength, uint8_t* buffer, uint32_t length, bool out) {
    ExecRequest r;
    r.cdbLength = cdbLength;
    r.cdb[0] = opcode;
    r.buffer = buffer;
    r.bufferLength = length;
    r.flags = static_cast<uint8_t>((out ? kFlagDataOut : kFlagDataIn) | kFlagEventNotify);
    return r;
}

TEST(SgUnit, MarshalsDirectionLengthsAndTimeouts) {
    SgCall seen;
    // The descriptor can be -1 because the scripted function ignores it, so no device is needed.
    SgUnit unit(-1, "test", Scripted(seen, [](sg_io_hdr_t& h) {
                    if (h.dxfer_direction == SG_DXFER_FROM_DEV) std::memset(h.dxferp, 0xAB, h.dxfer_len);
                    return 0;
                }));
    uint8_t data[36];
    ExecRequest r = Request(0x12, 6, data, sizeof data, false);
    r.cdb[4] = 36;
    EXPECT_EQ(unit.Execute(r), kStatusComplete);
    EXPECT_EQ(seen.header.interface_id, 'S');
    EXPECT_EQ(seen.header.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(seen.header.dxfer_len, 36u);
    EXPECT_EQ(seen.header.cmd_len, 6);
    EXPECT_EQ(seen.cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}));
    EXPECT_GE(seen.header.mx_sb_len, 18);
    EXPECT_EQ(data[0], 0xAB);

    uint8_t page[60];
    r = Request(0x55, 10, page, sizeof page, true);
    unit.Execute(r);
    EXPECT_EQ(seen.header.dxfer_direction, SG_DXFER_TO_DEV);

    // The request still carries the data-in flag, but with a zero length and no buffer it must go
    // out as no transfer at all.
    r = Request(0x00, 6, nullptr, 0, false);
    unit.Execute(r);
    EXPECT_EQ(seen.header.dxfer_direction, SG_DXFER_NONE);
    EXPECT_EQ(seen.header.dxferp, nullptr);

    struct {
        uint8_t opcode;
        bool longTimeout;
    } timeouts[] = {{0xA1, true}, {0x04, true}, {0x35, true}, {0x5B, true}, {0x2A, false}, {0x00, false}};
    for (auto t : timeouts) {
        r = Request(t.opcode, 10, nullptr, 0, false);
        unit.Execute(r);
        // The sg timeout is in milliseconds, so the long group needs at least 1,800,000 and the
        // others at most 300,000. Checking bounds instead of exact values leaves room to tune the
        // timeouts between them.
        if (t.longTimeout)
            EXPECT_GE(seen.header.timeout, 30u * 60 * 1000) << int(t.opcode);
        else
            EXPECT_LE(seen.header.timeout, 5u * 60 * 1000) << int(t.opcode);
    }
}

// Descriptor sense keeps key, code and qualifier in bytes 1, 2 and 3, while fixed sense has them
// in bytes 2, 12 and 13. Here 02/04/07 must move accordingly. The nonzero driver status only
// accompanies the sense and must not be reported as a host failure.
TEST(SgUnit, CheckConditionWithDescriptorSenseBecomesFixed) {
    SgCall seen;
    SgUnit unit(-1, "test", Scripted(seen, [](sg_io_hdr_t& h) {
                    h.status = 0x02;
                    h.masked_status = 0x01;
                    h.driver_status = 0x08;
                    const uint8_t desc[] = {0x72, 0x02, 0x04, 0x07, 0, 0, 0, 12,
                                            0x02, 0x06, 0, 0, 0x80, 0x40, 0x00, 0,  // sense-key specific: progress
                                            0, 0, 0, 0};
                    std::memcpy(h.sbp, desc, sizeof desc);
                    // Tells the unit how many sense bytes are valid: an 8-byte header plus the 12
                    // additional bytes it announces.
                    h.sb_len_wr = sizeof desc;
                    return 0;
                }));
    ExecRequest r = Request(0x00, 6, nullptr, 0, false);
    EXPECT_EQ(unit.Execute(r), kStatusError);
    EXPECT_EQ(r.hostStatus, kHostOk);
    EXPECT_EQ(r.targetStatus, kTargetCheckCondition);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[2], 0x02);
    EXPECT_EQ(r.sense[12], 0x04);
    EXPECT_EQ(r.sense[13], 0x07);
}

TEST(SgUnit, HostFailuresAndBusy) {
    SgCall seen;
    // Captured by reference, so changing it between calls steers one unit through all the cases.
    int mode = 0;
    SgUnit unit(-1, "test", Scripted(seen, [&mode](sg_io_hdr_t& h) {
                    if (mode == 0) {
                        errno = ENODEV;
                        return -1;
                    }
                    if (mode == 1) h.host_status = 0x03;  // timed out
                    if (mode == 2) h.status = 0x08;       // busy
                    if (mode == 3) {
                        // Recovered error: sense present, command succeeded.
                        const uint8_t fixed[18] = {0x70, 0, 0x01, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x17, 0x01};
                        std::memcpy(h.sbp, fixed, sizeof fixed);
                        h.sb_len_wr = sizeof fixed;
                    }
                    return 0;
                }));
    ExecRequest r = Request(0x28, 10, nullptr, 0, false);
    EXPECT_EQ(unit.Execute(r), kStatusError);
    EXPECT_EQ(r.hostStatus, kHostSelectionTimeout);
    mode = 1;
    EXPECT_EQ(unit.Execute(r), kStatusError);
    EXPECT_EQ(r.hostStatus, kHostCommandTimeout);
    // The same request is reused, and the previous case left a timeout in hostStatus. Execute has
    // to reset its result fields for this case to read kHostOk.
    mode = 2;
    EXPECT_EQ(unit.Execute(r), kStatusError);
    EXPECT_EQ(r.targetStatus, kTargetBusy);
    EXPECT_EQ(r.hostStatus, kHostOk);
    mode = 3;
    EXPECT_EQ(unit.Execute(r), kStatusComplete);
    // A buffer length without a buffer never reaches the kernel.
    int before = seen.calls;
    ExecRequest bad = Request(0x28, 10, nullptr, 2048, false);
    EXPECT_EQ(unit.Execute(bad), kStatusError);
    EXPECT_EQ(seen.calls, before);
}

TEST(Sense, DescriptorToFixedKeepsInformation) {
    // The information descriptor holds an 8-byte big-endian value, here 0x00010203. Its low four
    // bytes land in fixed bytes 3 to 6, giving 00 01 02 03, and the valid bit turns 0x70 into
    // 0xF0.
    const uint8_t desc[] = {0x72, 0x05, 0x21, 0x02, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0x00, 0x01, 0x02, 0x03};
    uint8_t fixed[18];
    SenseToFixed(desc, sizeof desc, fixed, sizeof fixed);
    EXPECT_EQ(fixed[0], 0xF0);  // valid information
    EXPECT_EQ(fixed[2], 0x05);
    EXPECT_EQ(fixed[3], 0x00);
    EXPECT_EQ(fixed[6], 0x03);
    EXPECT_EQ(fixed[12], 0x21);
    EXPECT_EQ(fixed[13], 0x02);
    // A descriptor claiming more bytes than given is not read past the end.
    const uint8_t truncated[] = {0x72, 0x05, 0x21, 0x02, 0, 0, 0, 200, 0x00, 0x0A};
    SenseToFixed(truncated, sizeof truncated, fixed, sizeof fixed);
    EXPECT_EQ(fixed[12], 0x21);
    // Only 14 bytes are given for an 18-byte result, so byte 14 is the first one past the input
    // and must come out as zero.
    const uint8_t plain[] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0x00};
    SenseToFixed(plain, sizeof plain, fixed, sizeof fixed);
    EXPECT_EQ(fixed[2], 0x06);
    EXPECT_EQ(fixed[12], 0x28);
    EXPECT_EQ(fixed[14], 0);
}

TEST(Bus, ConfigurationAndSystemDevices) {
    // Entries end at a newline or a semicolon and blanks around them are dropped. Address 95 is
    // accepted, while 96, a key that is not a number and an empty path are skipped, which leaves
    // three.
    auto map = Bus::ParseConfiguration("0=/dev/sr1 # first\n 9 = sim:dvd+rw ;95=/x;96=/y;x=/z;3=\n");
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0], "/dev/sr1");
    EXPECT_EQ(map[9], "sim:dvd+rw");
    EXPECT_EQ(map[95], "/x");

    char tmpl[] = "/tmp/aspidevXXXXXX";
    // mkdtemp replaces the X characters in place, so the directory name can be read from the array
    // only after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Created out of order on purpose. The result must follow the number, since a plain text sort
    // would put sr10 before sr2; sda and srx must not appear.
    for (const char* n : {"sr10", "sr2", "sr0", "sda", "srx"}) std::ofstream(dir + "/" + n).put('x');
    auto sys = Bus::SystemDevices(dir);
    ASSERT_EQ(sys.size(), 3u);
    EXPECT_EQ(sys[0], dir + "/sr0");
    EXPECT_EQ(sys[1], dir + "/sr2");
    EXPECT_EQ(sys[2], dir + "/sr10");
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

TEST(Bus, AttachedUnitsHideTheConfiguration) {
    Bus& bus = Bus::Instance();
    // The bus is one shared instance, so units attached earlier have to go before the
    // configuration can be seen.
    bus.Clear();
    setenv("KIT_ASPI_UNITS", "2=sim:cdr", 1);
    auto configured = bus.Open(2);
    ASSERT_TRUE(configured);
    EXPECT_NE(configured->Describe().find("sim:"), std::string::npos);
    EXPECT_FALSE(bus.Open(3));
    auto sim = std::make_shared<SimRecorder>();
    // One attached unit hides the whole configuration, not just its own address: address 2 stops
    // opening although the variable still names it.
    bus.Attach(7, sim);
    EXPECT_EQ(bus.Open(7), sim);
    EXPECT_FALSE(bus.Open(2));
    bus.Clear();
    // With nothing attached the configuration would count again, so it has to be switched off
    // explicitly. It is switched back on below because the instance is shared.
    bus.UseConfiguration(false);
    EXPECT_FALSE(bus.Open(2));
    bus.UseConfiguration(true);
    unsetenv("KIT_ASPI_UNITS");
    EXPECT_FALSE(SimRecorder::FromEntry("floppy"));
    EXPECT_FALSE(SimRecorder::FromEntry("dvdrom"));  // a pressed disc needs its image
}

// ---- Simulated recorder state ----

uint8_t Send(SimRecorder& sim, std::initializer_list<uint8_t> cdb, uint8_t* data = nullptr, uint32_t length = 0,
            bool out = false) {
    ExecRequest r;
    // The command length is the length of the list, so callers write out every byte, trailing
    // zeros included.
    r.cdbLength = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), r.cdb);
    r.buffer = data;
    r.bufferLength = length;
    r.flags = out ? kFlagDataOut : kFlagDataIn;
    // The request is local and its sense is lost on return. Tests read the reason for a failure
    // from the log or ask for sense with a separate command.
    return sim.Execute(r);
}

TEST(SimRecorder, SequentialWritesFollowTheNextWritableAddress) {
    SimRecorder sim;
    sim.InsertBlank(profile::kDvdR, 100000);
    std::vector<uint8_t> data(2048 * 16, 0x11);
    EXPECT_EQ(Send(sim, {0x2A, 0, 0, 0, 0, 16, 0, 0, 16, 0}, data.data(), data.size(), true), kStatusError);
    EXPECT_EQ(sim.Log().back().asc, 0x21);  // LBA 16 is not the NWA
    EXPECT_EQ(Send(sim, {0x2A, 0, 0, 0, 0, 0, 0, 0, 16, 0}, data.data(), data.size(), true), kStatusComplete);
    // The same command that was refused above now succeeds, because the first 16 sectors moved the
    // next writable address from 0 to 16.
    EXPECT_EQ(Send(sim, {0x2A, 0, 0, 0, 0, 16, 0, 0, 16, 0}, data.data(), data.size(), true), kStatusComplete);
    ASSERT_EQ(sim.Disc().tracks.size(), 1u);
    EXPECT_EQ(sim.Disc().tracks[0].recorded, 32u);
    uint8_t back[2048];
    // Two writes of 16 sectors fill 0 to 31, so this is the last recorded sector.
    ASSERT_TRUE(sim.Peek(31, back, sizeof back));
    EXPECT_EQ(back[2047], 0x11);
    // Close track and session: the disc becomes finished (no multisession in the write parameters).
    EXPECT_EQ(Send(sim, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}), kStatusComplete);
    EXPECT_EQ(Send(sim, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}), kStatusComplete);
    EXPECT_TRUE(sim.Disc().finalized);
    // Sector 32 directly follows the recorded data, so the address is not what makes this write
    // fail; the finished disc is.
    EXPECT_EQ(Send(sim, {0x2A, 0, 0, 0, 0, 32, 0, 0, 16, 0}, data.data(), data.size(), true), kStatusError);
    // Blank only rewritable media; DVD-R refuses.
    EXPECT_EQ(Send(sim, {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kStatusError);
}

TEST(SimRecorder, ImmediateBlankReportsProgressByPolls) {
    SimDriveConfig cfg;
    cfg.progressPolls = 3;
    SimRecorder sim(cfg);
    sim.InsertBlank(profile::kCdRw);
    // Gives the blank command something to erase, so the empty track list below proves that it
    // acted.
    sim.Disc().tracks.push_back(SimTrack{0, 100, 100, 1, true, false});
    // The 0x10 bit asks for an immediate return. The command completes and the tracks are gone at
    // once, yet the drive goes on reporting itself busy for the configured polls.
    EXPECT_EQ(Send(sim, {0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kStatusComplete);
    EXPECT_TRUE(sim.Disc().tracks.empty());
    uint8_t sense[18];
    EXPECT_EQ(Send(sim, {0x03, 0, 0, 0, 18, 0}, sense, sizeof sense), kStatusComplete);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x07);
    // This bit marks the two bytes after it as valid; they hold the progress as a big-endian
    // number.
    EXPECT_EQ(sense[15], 0x80);
    uint16_t first = static_cast<uint16_t>((sense[16] << 8) | sense[17]);
    EXPECT_EQ(Send(sim, {0x00, 0, 0, 0, 0, 0}), kStatusError);  // still blanking
    EXPECT_EQ(Send(sim, {0x03, 0, 0, 0, 18, 0}, sense, sizeof sense), kStatusComplete);
    EXPECT_EQ(sense[2], 0);  // done
    EXPECT_GT(first, 0);
    EXPECT_EQ(Send(sim, {0x00, 0, 0, 0, 0, 0}), kStatusComplete);
}

TEST(SimRecorder, EjectRespectsPreventAndReloadsTheDisc) {
    SimRecorder sim;
    sim.InsertBlank(profile::kDvdPlusRw);
    EXPECT_EQ(Send(sim, {0x1E, 0, 0, 0, 1, 0}), kStatusComplete);
    // The eject is refused while removal is prevented, and the tray must stay shut. The same
    // command works once the prevention is lifted.
    EXPECT_EQ(Send(sim, {0x1B, 0, 0, 0, 0x02, 0}), kStatusError);
    EXPECT_FALSE(sim.TrayOpen());
    EXPECT_EQ(Send(sim, {0x1E, 0, 0, 0, 0, 0}), kStatusComplete);
    EXPECT_EQ(Send(sim, {0x1B, 0, 0, 0, 0x02, 0}), kStatusComplete);
    EXPECT_TRUE(sim.TrayOpen());
    EXPECT_EQ(Send(sim, {0x00, 0, 0, 0, 0, 0}), kStatusError);
    EXPECT_EQ(sim.Log().back().asc, 0x3A);
    // Loading brings back the disc that was ejected, so the unit is ready again without another
    // insert.
    EXPECT_EQ(Send(sim, {0x1B, 0, 0, 0, 0x03, 0}), kStatusComplete);
    EXPECT_EQ(Send(sim, {0x00, 0, 0, 0, 0, 0}), kStatusComplete);
}

}  // namespace
