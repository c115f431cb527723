// One stick as a whole process: the wizard's flash work (plain path) from an ISO onto a disk image.
// Usage: bench_flash_stick SOURCE.iso STICK.img   (exit 0 when the stick was made)
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "flash_maker.h"
#include "flash_source.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_flash_stick SOURCE.iso STICK.img\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    ::setenv("KIT_DISK_IMAGES", (std::string("1=") + argv[2]).c_str(), 1);
    try {
        QObject receiver;
        flash_file_source source(QString::fromLocal8Bit(argv[1]));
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
