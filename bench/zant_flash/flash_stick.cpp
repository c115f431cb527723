// One stick as a whole process: the wizard's flash work (plain path) from an ISO onto a disk image.
// Usage: bench_flash_stick SOURCE.iso STICK.img   (exit 0 when the stick was made)
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench_cli.h"
#include "flash_maker.h"
#include "flash_source.h"

int main(int argc, char** argv) {
    std::string iso, stick;
    benchkit::Cli cli("bench_flash_stick",
                      "One stick as a whole process: the wizard's flash work from an ISO onto a disk image\n"
                      "(exit 0 when the stick was made).");
    cli.Argument("SOURCE.iso", "the image whose files go onto the stick", &iso);
    cli.Argument("STICK.img", "the disk image made into the stick (its contents are replaced)", &stick);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    if (stick.empty()) return cli.Fail("SOURCE.iso and STICK.img are both needed");
    QCoreApplication app(argc, argv);
    ::setenv("KIT_DISK_IMAGES", ("1=" + stick).c_str(), 1);
    try {
        QObject receiver;
        flash_file_source source(QString::fromLocal8Bit(iso.c_str()));
        flash_job job;
        job.receiver = &receiver;
        job.drive = kit::disk::ListDisks().at(0);
        job.source = &source;
        job.open_iso = &open_iso;
        job.lasterr = &lasterr;
        make_bootable_flash(job);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_flash_stick: %s\n", e.what());
        return 1;
    }
    return 0;
}
