// The bootable flash drive on disk images: the plain path and the boot-manager path judged by
// sfdisk, blkid, ntfsfix, ntfscat and sleuthkit; the worker's cancel, progress and error page.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <vexl/BootCode.h>
#include <base/ByteOrder.h>
#include <vexlkit/Expect.h>
#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTreeWidget>

#include "flash_errors.h"
#include "flash_maker.h"
#include "flash_progress.h"
#include "flash_source.h"
#include "kelpisoflash.h"
#include "settings.h"
#include "wizard_event.h"
#include "peer_run.h"
#include "zant_fixture.h"

namespace fs = std::filesystem;

namespace {

// Collects the events a worker posts.
class recorder : public QObject {
public:
    // Each cast relies on the type number having been matched to its event class by the case.
    // Error, declined and done each set ended, so a wait on ended finishes whichever way the job
    // goes.
    bool event(QEvent* e) override {
        switch (int(e->type())) {
            case wizard_event::progress: values.push_back(static_cast<value_event*>(e)->value()); return true;
            case wizard_event::status_text: texts.push_back(static_cast<text_event*>(e)->text()); return true;
            case wizard_event::error_text: errors.push_back(static_cast<text_event*>(e)->text()); ended = true; return true;
            case wizard_event::declined_or_cancelled: declined = true; ended = true; return true;
            case wizard_event::work_done: done = true; ended = true; return true;
            default: return QObject::event(e);
        }
    }
    // A second job on the same recorder needs this first: with ended still true from the last run,
    // a wait on it would return at once and the old texts would be judged.
    void clear() {
        values.clear();
        texts.clear();
        errors.clear();
        done = declined = ended = false;
    }
    std::vector<int> values;
    QStringList texts, errors;
    bool done = false, declined = false, ended = false;
};

// Passes transfers on; a hook sees every write first and may fail it.
class hooked_device final : public Vexl::CRWBlock {
public:
    // The hook gets the data pointer and the length in bytes. The inner device is borrowed, so it
    // must outlive this wrapper.
    hooked_device(Vexl::CRWBlock* inner, std::function<bool(const void*, uint64_t)> hook) : in_(inner), hook_(std::move(hook)) {}
    VexlStatus Read(const uint64_t* f, void* b, uint32_t c) noexcept override { return in_->Read(f, b, c); }
    VexlStatus Write(const uint64_t* f, const void* b, uint32_t c) noexcept override {
        // The count arrives in blocks and is widened before the multiplication, so the byte length
        // cannot wrap at 32 bits. A false answer stops the write here and the inner device never
        // sees it.
        if (!hook_(b, uint64_t(c) * in_->GetBlockSize())) return VEXL_ERR_BAD_DEVICE;
        return in_->Write(f, b, c);
    }
    uint32_t GetBlockSize() noexcept override { return in_->GetBlockSize(); }
    void SetBlockSize(uint32_t b) noexcept override { in_->SetBlockSize(b); }
    uint64_t GetSizeInBlocks() noexcept override { return in_->GetSizeInBlocks(); }
    VexlStatus Flush() noexcept override { return in_->Flush(); }
    bool IsReadOnly() noexcept override { return false; }
    uint32_t GetSectorSize() noexcept override { return in_->GetSectorSize(); }
    uint32_t Verify(const uint64_t* f, uint32_t c) noexcept override { return in_->Verify(f, c); }

private:
    Vexl::CRWBlock* in_;
    std::function<bool(const void*, uint64_t)> hook_;
};

struct source_file {
    std::string path;  // below the tree
    std::string data;
};

// Gives each test its own 64 MiB image as disk 1, named through the KIT_DISK_IMAGES environment
// variable. The variable, the device wrapper and the app folder outlive a fixture object, so
// TearDown puts all three back before the next test.
class Flash : public ::testing::Test {
protected:
    void SetUp() override {
        zanttest::ensure_application();
        ASSERT_TRUE(tmp_.Ok());
        stick_ = tmp_.Image("stick.img", 64 << 20);
        ::setenv("KIT_DISK_IMAGES", ("1=" + stick_).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KIT_DISK_IMAGES");
        // The wrappers set by the tests capture locals of the test body by reference, and that
        // body has returned by now.
        set_flash_device_wrapper({});
        set_app_folder(ZANT_FOLDER);
    }
    // An ISO of the files (Rock Ridge names) made by genisoimage.
    std::string make_source(const std::vector<source_file>& files) {
        const std::string tree = tmp_ / "tree";
        fs::create_directories(tree);
        // This function returns a value, and the ASSERT macros of gtest need a void function, so
        // the checks here are EXPECTs and the path is returned even after a failure.
        for (const auto& f : files) EXPECT_TRUE(vexlkit::WriteHostFile(tree + "/" + f.path, f.data));
        const std::string iso = tmp_ / "source.iso";
        auto r = vexlkit::Run({"genisoimage", "-quiet", "-R", "-o", iso, tree}, zanttest::merged());
        EXPECT_EQ(r.code, 0) << r.out;
        return iso;
    }
    // The job holds pointers to the fixture's recorder and cancel flag, so it must not outlive the
    // test. The drive is the first one listed at the moment of the call, so KIT_DISK_IMAGES has to
    // name the wanted image before that.
    flash_job job(flash_source* source) {
        flash_job j;
        j.receiver = &events_;
        j.drive = kit::disk::ListDisks().at(0);
        j.source = source;
        j.open_iso = &open_iso;
        j.lasterr = &lasterr;
        j.cancel = &cancel_;
        return j;
    }
    // The bytes of a file of an NTFS volume by ntfscat, and by sleuthkit (icat of ifind's inode).
    void expect_file(const std::string& volume, const std::string& path, const std::string& data,
                     const char* sector_offset = "0") {
        // ntfscat gets no offset, so it needs a volume that begins at byte 0 of its file. That is
        // why the partitioned tests cut part.img out of the stick first.
        auto c = vexlkit::Run({"ntfscat", "-f", volume, path});
        EXPECT_EQ(c.code, 0) << path << c.err;
        EXPECT_TRUE(c.out == data) << "ntfscat " << path << ": " << c.out.size() << " bytes of " << data.size();
        // For part_ the sleuthkit tools read the whole stick at sector_offset instead of the cut
        // copy, so the same file is checked through the real partition start. A volume on the
        // whole disk is read as it is, at offset 0.
        auto i = vexlkit::Run({"ifind", "-o", sector_offset, "-n", path, volume == part_ ? stick_ : volume});
        // A failure here leaves only this helper, not the calling test. Without the return, the
        // lines below would take error output for an inode.
        ASSERT_EQ(i.code, 0) << path << i.out << i.err;
        std::string inode = i.out.substr(0, i.out.find('\n'));
        auto k = vexlkit::Run({"icat", "-o", sector_offset, volume == part_ ? stick_ : volume, inode});
        EXPECT_TRUE(k.out == data) << "icat " << path;
    }
    // sfdisk -J: one active partition of type 7 from the second track to the end of the 64 MiB disk.
    static void expect_one_active_ntfs_partition(const std::string& disk) {
        auto t = vexlkit::Run({"sfdisk", "-J", disk});
        std::string json;
        // Blanks and line breaks are dropped so that the search below does not depend on how
        // sfdisk lays out its JSON.
        for (char c : t.out)
            if (c != ' ' && c != '\n') json += c;
        // 64 << 11 is 131072 sectors of 512 bytes; less the 63 before the partition that leaves a
        // size of 131009.
        EXPECT_NE(json.find("\"start\":63,\"size\":" + std::to_string((64 << 11) - 63) + ",\"type\":\"7\",\"bootable\":true"),
                  std::string::npos)
            << t.out;
        // The search starts one character after the first match, so it can only find the start of
        // a second partition.
        EXPECT_EQ(json.find("\"start\"", json.find("\"start\"") + 1), std::string::npos) << "one partition";
    }
    // True when the values never fall and stay within 0 to 100. The range 0 to 100 has 101
    // different values, so the limit of 102 also catches a worker that posts the same value over
    // and over. An empty list passes, so a caller that expects progress must check for that
    // itself.
    bool progress_monotonic(int from, int to) const {
        int last = -1, count = 0;
        for (int v : events_.values) {
            if (v < last || v < 0 || v > 100) return false;
            if (v >= from && v <= to) ++count;
            last = v;
        }
        return count <= 102;
    }

    vexlkit::TempDir tmp_{"flash"};
    // stick_ is the whole disk and part_ the copy of its partition. expect_file compares against
    // part_ to choose its offsets, so a test sets part_ before it calls that.
    std::string stick_, part_;
    recorder events_;
    std::atomic<bool> cancel_{false};
};

// One byte more than 16 MiB, so a copy in chunks of any even size ends on a short one. The cancel
// test also recognises the start of this file by its first 4096 bytes.
const std::string kBig = vexlkit::Pattern((16u << 20) + 1, 7);

// The set covers the awkward cases: a deep folder, a length one past 4096, a file of many chunks,
// an empty file, and a name with a space and letters outside ASCII.
std::vector<source_file> plain_files() {
    return {{"readme.txt", "rescue\n"},
            {"boot/kernel.bin", vexlkit::Pattern(300000, 3)},
            {"boot/deep/a/b/c.dat", vexlkit::Pattern(4097, 4)},
            {"big.bin", kBig},
            {"empty.txt", ""},
            {"Ünïcode näme.txt", "utf8"}};
}

TEST_F(Flash, ThePlainPathMakesAStickThePeersAccept) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "sfdisk", "blkid", "ntfsfix", "ntfscat", "ifind", "icat");
    const auto files = plain_files();
    flash_file_source source(QString::fromStdString(make_source(files)));
    // Runs on the test's own thread, so the progress it posts reaches the recorder only when the
    // event queue is pumped afterwards.
    make_bootable_flash(job(&source));
    zanttest::pump();

    expect_one_active_ntfs_partition(stick_);

    const std::string mbr = vexlkit::Slurp(stick_).substr(0, 512);
    // Only the first 440 bytes are compared, because the four-byte disk signature follows there
    // and differs from the one in the stock code.
    EXPECT_EQ(0, std::memcmp(mbr.data(), Vexl::bootcode::kMasterBootCode.data(), 440)) << "our master boot code";
    const uint32_t signature = Vexl::LoadLe32(reinterpret_cast<const uint8_t*>(mbr.data()) + 440);
    EXPECT_NE(signature, 0u);
    EXPECT_NE(signature, Vexl::bootcode::kMasterBootDiskSignature) << "each stick its own signature";

    // The partition starts at sector 63, which is byte 32256; blkid probes from there and not from
    // the partition table.
    auto b = vexlkit::Run({"blkid", "-p", "-O", std::to_string(63 * 512), stick_});
    EXPECT_NE(b.out.find("TYPE=\"ntfs\""), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("LABEL=\"ZantBootStick\""), std::string::npos) << b.out;

    part_ = tmp_ / "part.img";
    // Cuts everything from byte 32256 to the end of the disk, so the file system starts at byte 0
    // of the copy.
    ASSERT_TRUE(vexlkit::WriteHostFile(part_, vexlkit::Slurp(stick_).substr(63 * 512)));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", part_}));
    for (const auto& f : files) expect_file(part_, "/" + f.path, f.data, "63");

    EXPECT_TRUE(progress_monotonic(0, 100));
    ASSERT_FALSE(events_.values.empty());
    EXPECT_EQ(events_.values.back(), 100);
    EXPECT_TRUE(events_.texts.contains("Copying files..."));

    // Again on the prepared stick: the layout stays, and so does the stick's signature.
    make_bootable_flash(job(&source));
    // The signature at byte 440 was not the stock one after the first run, so finding the same
    // value again shows that the second run did not write a new one.
    const std::string again = vexlkit::Slurp(stick_).substr(0, 512);
    EXPECT_EQ(Vexl::LoadLe32(reinterpret_cast<const uint8_t*>(again.data()) + 440), signature);
}

// The real back end on a loop device this test made itself (losetup needs root).
TEST_F(Flash, ThePlainPathOnALoopDevice) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "losetup", "sfdisk", "ntfsfix", "ntfscat");
    auto l = vexlkit::Run({"losetup", "-fP", "--show", stick_});
    // Attaching a loop device needs rights the test run may not have, so a refusal skips the test
    // and does not fail it.
    if (l.code != 0) GTEST_SKIP() << "losetup is not allowed here: " << l.err;
    const std::string loop = l.out.substr(0, l.out.find('\n'));
    // Detaches the device when the body ends, also when an ASSERT returns early. That happens
    // before the fixture's temporary folder with the backing file goes away.
    struct detach {
        std::string dev;
        ~detach() { vexlkit::Run({"losetup", "-d", dev}); }
    } guard{loop};
    ::setenv("KIT_DISK_IMAGES", ("1=" + loop).c_str(), 1);
    auto disks = kit::disk::ListDisks();
    ASSERT_EQ(disks.size(), 1u) << kit::disk::BlockRefusal(loop);
    EXPECT_TRUE(disks[0].blockDevice);
    const auto files = plain_files();
    flash_file_source source(QString::fromStdString(make_source(files)));
    make_bootable_flash(job(&source));
    expect_one_active_ntfs_partition(loop);
    part_ = tmp_ / "part.img";
    // The partition is cut from the backing file and not from the loop device, so this also shows
    // that the writes arrived there.
    ASSERT_TRUE(vexlkit::WriteHostFile(part_, vexlkit::Slurp(stick_).substr(63 * 512)));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", part_}));
    for (const auto& f : files) expect_file(part_, "/" + f.path, f.data, "63");
}

// The boot-manager files of the program folder, with bytes of their own.
// The boot sector of the boot manager carries a jump and the 0x55AA mark, as a real one does.
std::string boot_sector_pattern() {
    std::string s = vexlkit::Pattern(512, 11);
    s[0] = char(0xEB);
    s[1] = 0x5A;
    s[2] = char(0x90);
    // Bytes 510 and 511 hold 0x55 and 0xAA in that order, the end mark of a PC boot sector.
    s[510] = 0x55;
    s[511] = char(0xAA);
    return s;
}

// Every member has its own pattern seed or text, so bytes found on the disk tell which file they
// came from. mbr and stat are longer than the space they get, 600 bytes for one sector and 1500
// for 1024, which shows where the writer cuts them.
struct bm_folder {
    std::string fshboot = boot_sector_pattern(), mbr = vexlkit::Pattern(600, 12), bm = vexlkit::Pattern(31744, 13),
                hide = vexlkit::Pattern(1024, 14), stat = vexlkit::Pattern(1500, 15), bmp = vexlkit::Pattern(5000, 16),
                cfg = "colour=1\n", bin = vexlkit::Pattern(70000, 17);
    void write(const std::string& folder) const {
        const std::pair<const char*, const std::string*> files[] = {
            {"fshboot.bin", &fshboot}, {"mbr.bin", &mbr}, {"bm.bin", &bm}, {"bm_hide", &hide}, {"bm_stat", &stat},
            {"WREN2005/plug_in.bmp", &bmp}, {"WREN2005/plug_in.cfg", &cfg}, {"WREN2005/plug_in.bin", &bin}};
        for (auto [name, data] : files) ASSERT_TRUE(vexlkit::WriteHostFile(folder + "/bm/" + name, *data));
    }
};

TEST_F(Flash, TheBootManagerPathFormatsTheWholeDiskAndWritesItsFiles) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "ntfsfix", "ntfscat", "ifind", "icat");
    bm_folder bm;
    bm.write(tmp_ / "program");
    set_app_folder(QString::fromStdString(tmp_ / "program"));
    // A bm.lst in the source is what sets this job apart from the plain one. The second entry has
    // an options file and the third has none, so both forms of a lilo.conf block are produced.
    std::vector<source_file> files = {
        {"bm.lst", "# the boot manager's own entry first\nmanager|bm.bin|bm.bin\n"
                   "Rescue|boot/vmlinuz|boot/initrd.gz|boot/opts.txt\nPlain|boot/vmlinuz|boot/initrd.gz\n"},
        {"bm.bin", "x"},
        {"boot/vmlinuz", vexlkit::Pattern(20000, 21)},
        {"boot/initrd.gz", vexlkit::Pattern(30000, 22)},
        {"boot/opts.txt", "quiet medialable=VANTREL lang=de\n"}};
    flash_file_source source(QString::fromStdString(make_source(files)));
    make_bootable_flash(job(&source));

    const std::string disk = vexlkit::Slurp(stick_);
    const auto* d = reinterpret_cast<const uint8_t*>(disk.data());
    // The NTFS backup boot sector keeps the formatter's own first words.
    const uint64_t sectors = Vexl::LoadLe64(d + 0x28);
    // The count at 0x28 leaves out the backup sector, so the count is also the backup's own sector
    // number. The minimum with 131071, the last sector of the disk, keeps the pointer inside the
    // buffer whatever the field holds.
    const uint8_t* backup = d + std::min<uint64_t>(sectors, (64 << 11) - 1) * 512;
    // Proves that the pointer really stands on a boot sector; the comparisons below would mean
    // nothing otherwise.
    ASSERT_EQ(std::memcmp(backup + 3, "NTFS    ", 8), 0);
    EXPECT_EQ(std::memcmp(d + 3, backup + 3, 77), 0) << "the parameter block stays";
    EXPECT_EQ(Vexl::LoadLe16(d + 0x0B), 512u);
    // 64 sectors of 512 bytes are 32768 bytes.
    EXPECT_EQ(d[0x0D], 64) << "32 KiB clusters";
    EXPECT_EQ(std::memcmp(d, bm.fshboot.data(), 3), 0);
    // The word at 80 is the sum of the words before it, and of those only the first changes, with
    // the new jump. The expected value is therefore the old sum less the old first word plus the
    // new one, modulo 2^32. If the first word went from 0x4E9052EB to 0x4E905AEB, the sum would
    // rise by 0x800.
    EXPECT_EQ(Vexl::LoadLe32(d + 80), Vexl::LoadLe32(backup + 80) - Vexl::LoadLe32(backup) + Vexl::LoadLe32(d));
    EXPECT_EQ(std::memcmp(d + 84, backup + 84, 12), 0);
    EXPECT_EQ(std::memcmp(d + 96, bm.fshboot.data() + 96, 458 - 96), 0);
    // Bytes 458 to 461 do not come from fshboot.bin but hold the sector count of the whole disk,
    // 131072. This is why the comparisons around it stop at 458 and go on at 462.
    EXPECT_EQ(Vexl::LoadLe32(d + 458), uint32_t(64 << 11));
    EXPECT_EQ(std::memcmp(d + 462, bm.fshboot.data() + 462, 50), 0);
    // Sector 1 is patched like sector 0: mbr.bin up to 458, the sector count at 512 + 458 = 970,
    // then the file again from its byte 462. Its bytes past 512 are not written.
    EXPECT_EQ(std::memcmp(d + 512, bm.mbr.data(), 458), 0);
    EXPECT_EQ(Vexl::LoadLe32(d + 970), uint32_t(64 << 11));
    EXPECT_EQ(std::memcmp(d + 974, bm.mbr.data() + 462, 50), 0);
    // bm.bin starts at sector 2 and is interrupted after 28160 bytes. bm_hide and bm_stat take the
    // next 1024 bytes each, in place of bytes 28160 to 30207 of bm.bin, and its last 1536 bytes
    // follow at 1024 + 30208 = 31232.
    EXPECT_EQ(std::memcmp(d + 1024, bm.bm.data(), 28160), 0);
    EXPECT_EQ(std::memcmp(d + 29184, bm.hide.data(), 1024), 0);
    EXPECT_EQ(std::memcmp(d + 30208, bm.stat.data(), 1024), 0);
    EXPECT_EQ(std::memcmp(d + 31232, bm.bm.data() + 30208, 1536), 0) << "bm.bin's tail after bm_stat";

    // The boot manager owns sector 0, so the backup boot sector differs from it, and that is all.
    auto fix = vexlkit::Run({"ntfsfix", "-n", stick_}, zanttest::merged());
    EXPECT_NE(fix.out.find("Processing of $MFT and $MFTMirr completed successfully."), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("Checking the alternate boot sector... BAD"), std::string::npos) << fix.out;
    // The message is 38 characters long up to its BAD, so this says that the first BAD in the
    // output is the one expected here and no earlier check printed one.
    EXPECT_EQ(fix.out.find("BAD"), fix.out.find("Checking the alternate boot sector... BAD") + 38) << fix.out;
    // Paths lose their folder, the value after medialable= is removed, and the manager's own entry
    // gives no block. The options text already ends in a line break, so the one added after it
    // makes the blank line between blocks.
    std::string lilo = "image=/vmlinuz\nlabel=\"Rescue\"\ninitrd=/initrd.gz\nquiet medialable= lang=de\n\n"
                       "image=/vmlinuz\nlabel=\"Plain\"\ninitrd=/initrd.gz\n\n";
    lilo.resize(32768, '\0');
    expect_file(stick_, "/etc/lilo.conf", lilo);
    expect_file(stick_, "/WREN2005/plug_in.bmp", bm.bmp);
    expect_file(stick_, "/WREN2005/plug_in.cfg", bm.cfg);
    expect_file(stick_, "/WREN2005/plug_in.bin", bm.bin);
    // Neither the program folder nor the source holds this file; the flash itself is expected to
    // create it empty.
    expect_file(stick_, "/DOS/flash.bin", "");
    // The kernel and the other source files must also be there under their original paths, besides
    // the names lilo.conf uses.
    for (const auto& f : files) expect_file(stick_, "/" + f.path, f.data);
}

TEST_F(Flash, AMissingBootManagerFileFailsBeforeTheCopy) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    // This folder is never created, so none of the boot manager's files can be found, while the
    // two entries of bm.lst ask for them.
    set_app_folder(QString::fromStdString(tmp_ / "nothing"));
    flash_file_source source(QString::fromStdString(
        make_source({{"bm.lst", "a|k|k\nb|k|k\n"}, {"k", "kernel"}})));
    EXPECT_THROW(make_bootable_flash(job(&source)), std::runtime_error);
}

// Cancelling during the format and during the copy ends with `cancelled`; the stick is left
// unlocked, and the partly copied volume still passes the checker.
TEST_F(Flash, CancelDuringFormatAndDuringCopy) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "ntfsfix");
    flash_file_source source(QString::fromStdString(make_source(plain_files())));
    int writes = 0;
    set_flash_device_wrapper([&](Vexl::CRWBlock* in) -> Vexl::CRWBlock* {
        // The wrapper hands back a bare pointer, so the static keeps the device alive after the
        // call. The next call on the same thread replaces it.
        static thread_local std::unique_ptr<hooked_device> d;
        d = std::make_unique<hooked_device>(in, [&](const void*, uint64_t) {
            // The third write only raises the flag and still succeeds, so the job has to notice
            // the cancel itself and does not end on a device error.
            if (++writes == 3) cancel_ = true;
            return true;
        });
        return d.get();
    });
    EXPECT_THROW(make_bootable_flash(job(&source)), cancelled);
    std::string error;
    EXPECT_NE(kit::disk::Disk::Open(1, &error), nullptr) << "unlocked after the cancel: " << error;

    // The flag stays raised after the first job, and the second would be cancelled before it
    // reached the copy.
    cancel_ = false;
    set_flash_device_wrapper([&](Vexl::CRWBlock* in) -> Vexl::CRWBlock* {
        static thread_local std::unique_ptr<hooked_device> d;
        d = std::make_unique<hooked_device>(in, [&](const void* b, uint64_t n) {
            // The start of big.bin passing by shows that the copy is under way. The length is
            // tested first so that the comparison does not read past a shorter buffer.
            if (n >= 4096 && std::memcmp(b, kBig.data(), 4096) == 0) cancel_ = true;
            return true;
        });
        return d.get();
    });
    EXPECT_THROW(make_bootable_flash(job(&source)), cancelled);
    part_ = tmp_ / "part.img";
    ASSERT_TRUE(vexlkit::WriteHostFile(part_, vexlkit::Slurp(stick_).substr(63 * 512)));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", part_}));
    EXPECT_TRUE(progress_monotonic(0, 100));
}

// The worker: a write error ends on the error text, a cancel on the declined event.
TEST_F(Flash, TheWorkerReportsFailureAndCancel) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    flash_file_source source(QString::fromStdString(make_source(plain_files())));
    flash_maker maker;
    int writes = 0;
    set_flash_device_wrapper([&](Vexl::CRWBlock* in) -> Vexl::CRWBlock* {
        static thread_local std::unique_ptr<hooked_device> d;
        // Lets four writes through and fails the fifth and every later one.
        d = std::make_unique<hooked_device>(in, [&](const void*, uint64_t) { return ++writes < 5; });
        return d.get();
    });
    maker.start_job(&events_, kit::disk::ListDisks().at(0), &source, &open_iso, &lasterr);
    // start_job returns while the work goes on, so the test pumps events until one of the final
    // ones arrives.
    ASSERT_TRUE(zanttest::pump_until([&] { return events_.ended; }));
    ASSERT_EQ(events_.errors.size(), 1);
    // The text is put together from a fixed sentence, the path of the stick, and the message of
    // the very status the hooked device returned.
    EXPECT_EQ(events_.errors[0], "Bootable flash creation has failed.\n" + QString::fromStdString(stick_) + ": " +
                                     QString::fromUtf8(error_vexl(VEXL_ERR_BAD_DEVICE).what()));
    EXPECT_TRUE(events_.texts.contains("Creating a bootable flash memory media..."));
    // The arrival of the last event does not say that the worker has finished. The wait comes
    // before the recorder is cleared and the wrapper replaced, as the worker uses both.
    maker.wait();

    events_.clear();
    set_flash_device_wrapper([&](Vexl::CRWBlock* in) -> Vexl::CRWBlock* {
        static thread_local std::unique_ptr<hooked_device> d;
        d = std::make_unique<hooked_device>(in, [&](const void*, uint64_t) {
            // The stop is asked for from inside the first write, on the worker's own path, so it
            // cannot come before the work has started or after it has ended.
            maker.request_stop();
            return true;
        });
        return d.get();
    });
    maker.start_job(&events_, kit::disk::ListDisks().at(0), &source, &open_iso, &lasterr);
    ASSERT_TRUE(zanttest::pump_until([&] { return events_.ended; }));
    EXPECT_TRUE(events_.declined);
    EXPECT_TRUE(events_.errors.isEmpty());
    maker.wait();

    events_.clear();
    // The stick image serves as the source here because it is no ISO image.
    flash_file_source not_iso(QString::fromStdString(stick_));
    // With the last wrapper still in place a write would ask for a stop, and the job could end as
    // declined and not with the error wanted here.
    set_flash_device_wrapper({});
    maker.start_job(&events_, kit::disk::ListDisks().at(0), &not_iso, &open_iso, &lasterr);
    ASSERT_TRUE(zanttest::pump_until([&] { return events_.ended; }));
    ASSERT_EQ(events_.errors.size(), 1) << "an image the library cannot open";
    maker.wait();
}

// A stick too small for the image: the failure names the stick and why, after the fixed text.
struct small_stick {
    int stick_mib;
    int file_mib;
    const char* reason;
};
// SetUp still makes the 64 MiB stick; the test then points KIT_DISK_IMAGES at an image of its own
// size, and TearDown clears the variable as usual.
class SmallStick : public Flash, public ::testing::WithParamInterface<small_stick> {};

TEST_P(SmallStick, IsNamedWithTheReason) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    const std::string small = tmp_.Image("small.img", uint64_t(GetParam().stick_mib) << 20);
    ::setenv("KIT_DISK_IMAGES", ("1=" + small).c_str(), 1);
    flash_file_source source(QString::fromStdString(make_source({{"big.bin", vexlkit::Pattern(size_t(GetParam().file_mib) << 20, 1)}})));
    flash_maker maker;
    maker.start_job(&events_, kit::disk::ListDisks().at(0), &source, &open_iso, &lasterr);
    ASSERT_TRUE(zanttest::pump_until([&] { return events_.ended; }));
    maker.wait();
    ASSERT_EQ(events_.errors.size(), 1);
    EXPECT_EQ(events_.errors[0].toStdString(),
              "Bootable flash creation has failed.\n" + small + ": " + GetParam().reason);
}

// The two cases fail at different points. The 4 MiB stick is refused as a volume although the file
// is only 1 MiB; the 64 MiB stick takes a volume, but 72 MiB of data cannot fit on it.
INSTANTIATE_TEST_SUITE_P(Flash, SmallStick,
                         ::testing::Values(small_stick{4, 1, "The disk cannot take an NTFS volume."},
                                           small_stick{64, 72, "The image does not fit on the disk (engine error 0xA0000123)."}));

// The disc source over a pressed disc in a simulated recorder: head, runs of 16 blocks and tail.
class FlashDisc : public zanttest::WizardTest {};

TEST_F(FlashDisc, ReadsAnyRangeInWholeBlocks) {
    const std::string bytes = vexlkit::Pattern(100 * 2048, 9);
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "disc.iso", bytes));
    auto sim = attach_recorder();
    ASSERT_TRUE(sim->InsertPressed(kit::aspi::profile::kDvdRom, (*tmp) / "disc.iso"));
    start_orv();
    flash_disc_source disc(1);
    ASSERT_EQ(disc.size(), bytes.size());
    // The expected block counts follow from the split into head, whole blocks and tail. Offset
    // 10247 with 40960 bytes starts 7 bytes into block 5, so the head gives 2041 bytes; the other
    // 38919 are 19 whole blocks, read as 16 and 3, and a tail of 7 bytes. That makes 1, 16, 3, 1.
    struct range {
        uint64_t offset;
        uint32_t count;
        std::vector<uint32_t> blocks;  // block counts of the READ(10) commands
    } cases[] = {{2047, 1, {1}},
                 {0, 40 * 1024, {16, 4}},
                 {100, 50, {1}},
                 {1000, 3 * 2048 + 500, {1, 2, 1}},
                 {2048 * 5 + 7, 2048 * 20, {1, 16, 3, 1}},
                 {2048 * 99, 2048, {1}}};
    for (const range& c : cases) {
        // The log must hold the commands of this range alone, as they are compared as a full list
        // below.
        sim->ClearLog();
        // The 16 extra marks behind the requested bytes show whether a whole block was read
        // straight into a buffer with less room than that.
        std::string got(c.count + 16, '#');
        ASSERT_TRUE(disc.read(c.offset, got.data(), c.count)) << c.offset;
        EXPECT_EQ(got.substr(0, c.count), bytes.substr(c.offset, c.count)) << c.offset;
        EXPECT_EQ(got.substr(c.count), std::string(16, '#')) << "nothing past the caller's buffer";
        std::vector<uint32_t> reads;
        // Opcode 0x28 is READ(10), whose bytes 7 and 8 give the block count with the high byte
        // first: 0x00 and 0x10 are 16 blocks.
        for (const auto& cmd : sim->Log())
            if (cmd.Opcode() == 0x28) reads.push_back(uint32_t(cmd.cdb[7]) << 8 | cmd.cdb[8]);
        EXPECT_EQ(reads, c.blocks) << c.offset;
    }
    char b[2];
    // The first byte asked for is the last of the disc and the second lies beyond it; the read is
    // refused and not shortened.
    EXPECT_FALSE(disc.read(bytes.size() - 1, b, 2)) << "past the end";
}

// The wizard's flash flow: the library beside the program, the stick in the destination list, the
// warning, and the work up to the completion page.
class FlashWizard : public zanttest::WizardTest {};

TEST_F(FlashWizard, MakesTheStickFromThePages) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    const std::string folder = (*tmp) / "program";
    fs::create_directories(folder);
    for (const char* sub : {"ui", "img", "lang"})
        fs::create_directory_symlink(std::string(ZANT_FOLDER) + "/" + sub, folder + "/" + sub);
    // The wizard looks for the library in the app folder, so this copy is what makes the flash
    // choice available at the check after build().
    fs::copy_file(KELPISOFLASH_LIBRARY, folder + "/libkelpisoflash.so");
    set_app_folder(QString::fromStdString(folder));
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "tree/readme.txt", "rescue\n"));
    const std::string iso = (*tmp) / "bootcd.iso";
    ASSERT_EQ(vexlkit::Run({"genisoimage", "-quiet", "-R", "-o", iso, (*tmp) / "tree"}).code, 0);
    zant_settings().iso = QString::fromStdString(iso);
    const std::string stick = tmp->Image("stick.img", 64 << 20);
    ::setenv("KIT_DISK_IMAGES", ("1=" + stick).c_str(), 1);
    build();
    ASSERT_TRUE(w->flash_available());
    next();
    find<QRadioButton>("radioFlash")->setChecked(true);
    next();
    ASSERT_EQ(page(), page_index::disc_source);
    next();
    ASSERT_EQ(page(), page_index::destination);
    auto* list = find<QTreeWidget>("destinations");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "drive #1 (64 MB)");
    EXPECT_FALSE(list->topLevelItem(0)->icon(0).isNull()) << "an icon as recorders and floppies have";
    ASSERT_TRUE(choose_destination(1));
    // The answer is queued before next(), because the warning comes up within that call.
    answers.push_back(QMessageBox::Cancel);
    next();
    EXPECT_EQ(page(), page_index::destination) << "the warning declined";
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes.back().text.startsWith("WARNING: As a result of this operation ALL DATA"));
    next();
    // Waiting for either page lets a failed job end the wait at once, and the next check then
    // prints the text of the error page.
    ASSERT_TRUE(zanttest::pump_until([&] { return page() == page_index::error || page() == page_index::complete; }));
    EXPECT_EQ(page(), page_index::complete) << find<QLabel>("cannot_label")->text().toStdString();
    EXPECT_EQ(find<QProgressBar>("progress")->value(), 100);
    EXPECT_TRUE(progress_sound()) << ::testing::PrintToString(progress);
    ::unsetenv("KIT_DISK_IMAGES");
    // The wizard goes before the app folder is put back, so it never runs with a folder other than
    // the one it was built with.
    w.reset();
    set_app_folder(ZANT_FOLDER);
    auto b = vexlkit::Run({"blkid", "-p", "-O", std::to_string(63 * 512), stick});
    EXPECT_NE(b.out.find("LABEL=\"ZantBootStick\""), std::string::npos) << b.out;
}

// A boot-manager list in memory, for the loader configuration alone.
class fake_node final : public kelpiso_node, public kelpiso_data {
public:
    fake_node(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}
    const char* Name(uint32_t form) override { return form == 1 ? name_.c_str() : nullptr; }
    kelpiso_dir* Dir() override { return nullptr; }
    kelpiso_data* Data() override { return this; }
    uint64_t Size() override { return data_.size(); }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override {
        // The length is compared with what is left after the offset, so a huge offset cannot wrap
        // the sum. With 32 bytes of data, offset 30 and length 4 are refused, as 4 is more than 2.
        if (offset > data_.size() || length > data_.size() - offset) return false;
        std::memcpy(buffer, data_.data() + offset, length);
        return true;
    }

private:
    std::string name_, data_;
};

class fake_list final : public kelpiso_bm_list {
public:
    // The pointer leads into the vector, so a later add() may leave it dangling. An index past the
    // end gives null.
    kelpiso_bm_entry* Item(uint32_t i) override { return i < items.size() ? &items[i] : nullptr; }
    uint32_t Count() override { return uint32_t(items.size()); }
    void add(const char* label, kelpiso_node* kernel, kelpiso_node* options, kelpiso_node* initrd) {
        // The entry starts zeroed and the copy stops one byte short of the label's size, so a
        // label that is too long is cut and still ends in a NUL.
        kelpiso_bm_entry e{};
        std::strncpy(e.label, label, sizeof e.label - 1);
        e.kernel = kernel;
        e.options = options;
        e.initrd = initrd;
        items.push_back(e);
    }
    std::vector<kelpiso_bm_entry> items;
};

TEST(LiloConf, BlocksFromTheSecondEntryOn) {
    // The options of opts are built with an explicit length of 32, which keeps the NUL in the
    // middle. The text after that NUL must not appear in the result.
    fake_node k("vmlinuz", ""), i("initrd.gz", ""), u("k\xC3\xA9rnel", ""), empty("", ""),
        opts("o", std::string("a medialable=VANTREL b\n\0ignored", 32)), nul("o", "x");
    fake_list list;
    EXPECT_EQ(build_lilo_conf(&list, nullptr), std::string(32768, '\0')) << "no entries";
    list.add("own", &k, nullptr, &i);
    EXPECT_EQ(build_lilo_conf(&list, nullptr), std::string(32768, '\0')) << "the first entry is the manager's";
    list.add("Rescue", &k, &opts, &i);
    list.add("Empty options", &u, &empty, &i);
    list.add("Plain", &k, nullptr, &i);
    // An options file without content gives the same block as no options file at all. The two
    // bytes of the accented letter must come out as they went in.
    std::string want = "image=/vmlinuz\nlabel=\"Rescue\"\ninitrd=/initrd.gz\na medialable= b\n\n"
                       "image=/k\xC3\xA9rnel\nlabel=\"Empty options\"\ninitrd=/initrd.gz\n\n"
                       "image=/vmlinuz\nlabel=\"Plain\"\ninitrd=/initrd.gz\n\n";
    want.resize(32768, '\0');
    EXPECT_EQ(build_lilo_conf(&list, nullptr), want) << "every byte of the options, names encoded once";

    // 40000 bytes of options are more than the whole fixed size of 32768, which forces the cut
    // checked below.
    fake_node huge("o", std::string(40000, 'x'));
    fake_list big;
    big.add("own", &k, nullptr, &i);
    big.add("Huge", &k, &huge, &i);
    const std::string text = build_lilo_conf(&big, nullptr);
    ASSERT_EQ(text.size(), 32768u);
    EXPECT_EQ(text[32766], 'x');
    EXPECT_EQ(text[32767], '\0') << "cut to 32767 bytes and a NUL";

    fake_list broken;
    broken.add("own", &k, nullptr, &i);
    // This entry has a kernel but no initrd, and the builder throws instead of writing a block
    // without one.
    broken.add("No kernel", &k, nullptr, nullptr);
    EXPECT_THROW(build_lilo_conf(&broken, nullptr), error_kelpiso);
}

TEST(FlashProgress, PostsForwardValuesInsideItsRange) {
    zanttest::ensure_application();
    recorder r;
    std::atomic<bool> cancel{false};
    flash_progress p(&r, 0, 50, &cancel);
    // With the range 0 to 50, 5 of 1000 is a quarter of a step and posts 0, and 1000 of 1000 posts
    // 50. One more would make 1001 and is ignored. The new total of 199 is reached in full, which
    // is 50 again, so nothing further is posted.
    uint64_t total = 1000, five = 5, all = 1000, one = 1, t199 = 199;
    p.SetTotal(&total);
    p.SetDone(&five);
    p.SetDone(&all);
    p.Advance(&one);
    EXPECT_EQ(p.GetDone(), 1000u) << "an amount past the total is dropped";
    p.SetTotal(&t199);
    p.SetDone(&t199);
    EXPECT_EQ(p.Percent(), 100u) << "never above 100";
    zanttest::pump();
    EXPECT_EQ(r.values, (std::vector<int>{0, 50}));
    cancel = true;
    EXPECT_TRUE(p.IsCancelled(0));
    EXPECT_EQ(p.Ask(4, "Convert?"), 0);

    p.Message(1, "%s", std::string(511, 'm').c_str());
    // A text of 511 characters is posted, but one of 512 is dropped whole and not cut, so only the
    // first and third messages arrive.
    p.Message(1, "%s", std::string(512, 'm').c_str());
    p.Message(2, "Can't wipe range [0x%x-0x%x), Error 0x%x.", 1, 2, 3);
    zanttest::pump();
    ASSERT_EQ(r.texts.size(), 2);
    EXPECT_EQ(r.texts[0].size(), 511);
    EXPECT_EQ(r.texts[1], "Can't wipe range [0x1-0x2), Error 0x3.");
}

TEST(FlashClusterSize, OneSectorWhereTheRangeAllowsIt) {
    // The first number is the partition of a 64 MiB stick, 131072 less 63 sectors. Clusters of one
    // sector are few enough there to count in 32 bits, so the requested size comes back unchanged.
    EXPECT_EQ(flash_cluster_size(131009, 512, 512), 512u);
    EXPECT_EQ(flash_cluster_size(131072, 512, 32768), 32768u);
    const uint32_t big = flash_cluster_size(1ull << 32, 512, 512);
    EXPECT_GE(big, 1024u) << "2^32 sectors need clusters of two sectors or more";
    // With clusters of 512 bytes there would be 2^32 of them, one more than 32 bits can count; at
    // 1024 bytes there are 2^31.
    EXPECT_LE((1ull << 32) * 512 / big, 0xFFFFFFFFull);
}

TEST(CopyProgress, ImagesBelowTheRangeAreRefused) {
    EXPECT_THROW(copy_progress(nullptr, 49, 50, 100, nullptr), std::invalid_argument);
}

struct name_case {
    const char* utf8;
    bool ok;
    // Counts UTF-16 units, not bytes or characters: the accented word of five bytes has 3 and the
    // four-byte emoji has 2. It is not looked at when ok is false.
    size_t units;
};

class ImageName : public ::testing::TestWithParam<name_case> {};

TEST_P(ImageName, IsOnePathComponentOfAtMost259Units) {
    const name_case& c = GetParam();
    if (c.ok) {
        EXPECT_EQ(utf8_name_to_buffer(c.utf8).size(), c.units);
    } else {
        EXPECT_THROW(utf8_name_to_buffer(c.utf8), std::invalid_argument);
    }
}

// The cases below keep bare pointers into these strings, so they must live as long as the tests
// run. They sit on both sides of the limit, 259 units accepted and 260 refused.
const std::string k259(259, 'a'), k260(260, 'a');
INSTANTIATE_TEST_SUITE_P(Names, ImageName,
                         ::testing::Values(name_case{"a.txt", true, 5}, name_case{"\xC3\xA9t\xC3\xA9", true, 3},
                                           name_case{"\xF0\x9F\x98\x80", true, 2}, name_case{k259.c_str(), true, 259},
                                           name_case{k260.c_str(), false, 0}, name_case{"\xC3", false, 0},
                                           name_case{"..", false, 0}, name_case{".", false, 0},
                                           name_case{"a/b", false, 0}, name_case{"a\\b", false, 0},
                                           name_case{"", false, 0}));

}  // namespace
