// A stick made by the plain path boots in qemu: our master boot record, the NTFS boot code and the
// image's loader ("BOOTMGR", the boot tests' payload), which writes its line to the serial port.
#include <gtest/gtest.h>

#include <vexlboot/FormattedBoot.h>
#include <vexlkit/Expect.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include "flash_maker.h"
#include "flash_source.h"
#include "zant_fixture.h"

namespace {

TEST(FlashBoot, ThePlainStickBootsTheImagesLoader) {
    VEXLKIT_SKIP_WITHOUT("qemu-system-i386", "genisoimage", "timeout");
    zanttest::ensure_application();
    vexlkit::TempDir tmp("flashboot");
    ASSERT_TRUE(tmp.Ok());
    const std::string tag = vexlboot::WriteTaggedPayload(tmp / "tree/BOOTMGR", "ZANTSTK", 70000);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "tree/readme.txt", "rescue\n"));
    auto r = vexlkit::Run({"genisoimage", "-quiet", "-R", "-o", tmp / "source.iso", tmp / "tree"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string stick = tmp.Image("stick.img", 64 << 20);
    ::setenv("KIT_DISK_IMAGES", ("1=" + stick).c_str(), 1);
    QObject receiver;
    flash_file_source source(QString::fromStdString(tmp / "source.iso"));
    flash_job job;
    job.receiver = &receiver;
    job.drive = kit::disk::ListDisks().at(0);
    job.source = &source;
    job.open_iso = &open_iso;
    job.lasterr = &lasterr;
    make_bootable_flash(job);
    ::unsetenv("KIT_DISK_IMAGES");
    const std::string serial = vexlboot::BootDisk(stick, tmp / "serial.txt");
    EXPECT_NE(serial.find(vexlboot::SuccessLine(tag)), std::string::npos) << serial;
}

}  // namespace
