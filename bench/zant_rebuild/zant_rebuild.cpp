// Rebuilding a rescue image with added files: `zant /a SOURCE.iso LIST.xml OUT.iso` against
// `xorriso -as mkisofs` and `genisoimage` building an image of the same content (the source's files
// and the added folder, with the same El Torito floppy), whole process against whole process,
// alternated, medians; after each one's last run, untimed, isoinfo must list every added file in
// the image it made (FAILED otherwise); the peak resident memory of each process (GNU time, one
// untimed run each) is printed beside genisoimage's. Then the wizard, walked through its pages, runs the same job
// in this process and the longest stretch its GUI thread does not get back to its event loop is
// reported.
//
//   zant_rebuild [WORK_DIR]   (a fresh folder is made in WORK_DIR and removed at the end)
//   ZANT_BENCH_MB (700): size of the source image's files; ZANT_BENCH_FILES (10000): added files;
//   ZANT_BENCH_ROUNDS (5): timed runs of each program.
#include <QApplication>
#include <QElapsedTimer>
#include <QRadioButton>
#include <QTreeWidget>
#include <QTimer>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "content_items.h"
#include "destination_item.h"
#include "orv_layer.h"
#include "settings.h"
#include "wizard.h"
#include "wizard_factory.h"

namespace fs = std::filesystem;

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

void write_file(const std::string& path, size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(seed * 131 + i * 7 + i / 4093);
    for (size_t done = 0; done < size;) {
        size_t n = std::min(chunk.size(), size - done);
        out.write(chunk.data(), std::streamsize(n));
        done += n;
    }
}

uint64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The wizard in this process, walked through its pages to the rebuild into the Emulator file: the
// longest gap between two turns of its event loop from the last Next on (the one that starts the
// work) until the completion or error page.
double longest_gui_block(int argc, char** argv, const std::string& iso, const std::string& list,
                         const std::string& out) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    set_app_folder(QString::fromUtf8(fs::path(ZANT_EXE).parent_path().c_str()));
    reset_settings();
    zant_settings().iso = QString::fromStdString(iso);
    zant_settings().emulator_path = QString::fromStdString(out);
    orv_init();
    double longest = 0;
    {
        wizard w;
        build_wizard(w, resource_path("wizard.ui"));
        w.show();
        w.next();  // the medium: CD/DVD, as the form checks it
        w.next();  // the source
        w.findChild<QRadioButton*>("type_custom")->setChecked(true);
        w.next();  // the added content
        load_file_list(w.findChild<QTreeWidget*>("disc_files"), QString::fromStdString(list));
        w.next();  // the destination
        auto* destinations = w.findChild<QTreeWidget*>("destinations");
        for (int i = 0; i < destinations->topLevelItemCount(); ++i) {
            auto* item = static_cast<destination_item*>(destinations->topLevelItem(i));
            if (item->identity() == emulator_identity) destinations->setCurrentItem(item);
        }
        QElapsedTimer clock;
        clock.start();
        w.next();  // the work starts
        longest = clock.nsecsElapsed() / 1e9;
        qint64 last = clock.nsecsElapsed();
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, (now - last) / 1e9);
            last = now;
            if (w.currentIndex() == page_index::complete || w.currentIndex() == page_index::error) app.quit();
        });
        tick.start(1);
        app.exec();
        if (w.currentIndex() != page_index::complete) std::printf("  the wizard's rebuild FAILED\n");
    }
    orv_shutdown();
    return longest;
}

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("zant_rebuild",
                      "The wizard's rebuilt image (zant /a) against xorriso -as mkisofs and genisoimage,\n"
                      "and the longest time the wizard's GUI thread is blocked while it rebuilds.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    cli.Note("ZANT_BENCH_MB (700): size of the source image's files; ZANT_BENCH_FILES (10000): added files;");
    cli.Note("ZANT_BENCH_ROUNDS (5): timed runs of each program.");
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const int mb = env_int("ZANT_BENCH_MB", 700), files = env_int("ZANT_BENCH_FILES", 10000),
              rounds = env_int("ZANT_BENCH_ROUNDS", 5);
    if (mb < 1 || files < 1 || rounds < 1)
        return cli.Fail("ZANT_BENCH_MB, ZANT_BENCH_FILES and ZANT_BENCH_ROUNDS are whole numbers from 1 up");
    const benchkit::WorkDir folder(parent, "zant_rebuild");
    if (!folder.Ok()) return 1;
    const std::string work = folder.Path();
    const std::string src = work + "/src", added = work + "/added", iso = work + "/source.iso";
    fs::create_directories(src);
    // The rescue image: a boot floppy and files of mb MB in all.
    write_file(src + "/DOS.IMG", 1474560, 1);
    const int big = std::max(1, mb / 100);
    for (int i = 0; i < big; ++i) write_file(src + "/part" + std::to_string(i) + ".bin", size_t(mb) * 1048576 / big, i + 2);
    for (int d = 0; d < 100; ++d) fs::create_directories(added + "/d" + std::to_string(d));
    for (int i = 0; i < files; ++i)
        write_file(added + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt", 512 + (i * 37) % 3500, i);
    if (benchkit::Spawn({{"genisoimage", "-quiet", "-R", "-V", "RESCUE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o",
                          iso, src}}) != 0) {
        std::fprintf(stderr, "genisoimage could not make the source image\n");
        return 1;
    }
    { std::ofstream(work + "/list.xml") << "<zant_list><path>" << added << "</path></zant_list>"; }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // Every image goes to the same file, removed untimed before each run.
    const std::string out = work + "/out.iso", clear = "rm -f '" + out + "'";
    const std::string listed = "test $(isoinfo -R -f -i '" + out + "' | grep -c '/f[0-9]*\\.txt$') -eq " +
                               std::to_string(files);
    std::vector<benchkit::Contender> all = {
        {"zant /a", {{ZANT_EXE, "/a", iso, work + "/list.xml", out}}, clear, false, listed},
        {"xorriso -as mkisofs",
         {{"xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "RESCUE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o", out,
           "-graft-points", "/=" + src, "/added=" + added}},
         clear, false, listed},
        {"genisoimage",
         {{"genisoimage", "-quiet", "-R", "-V", "RESCUE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o", out,
           "-graft-points", "/=" + src, "/added=" + added}},
         clear, false, listed},
    };
    // One untimed run each: every input in the page cache for all of them; the image sizes.
    for (auto& c : all) {
        if (benchkit::Shell(clear) != 0 || benchkit::Spawn(c.cmd) != 0) {
            std::fprintf(stderr, "%s failed\n", c.name.c_str());
            return 1;
        }
        std::printf("  %-22s makes a %.1f MB image\n", c.name.c_str(), double(file_size(out)) / 1048576);
    }
    benchkit::RunInTurns(all, rounds);
    const std::string title = "rebuild of a " + std::to_string(mb) + " MB rescue image with " +
                              std::to_string(files) + " added files, " + std::to_string(rounds) + " rounds";
    benchkit::PrintTurns(title.c_str(), all);
    // Peak memory of each side's whole process, one more untimed run each under GNU time: the
    // resident size a spawned child reports itself starts from this (large) program's.
    std::vector<long> peak;
    for (const auto& c : all) {
        benchkit::Command measured = c.cmd;
        measured.args.insert(measured.args.begin(), {"/usr/bin/time", "-f", "%M", "-o", work + "/peak.txt"});
        long kib = -1;
        if (benchkit::Shell(clear) == 0 && benchkit::Spawn(measured) == 0) std::ifstream(work + "/peak.txt") >> kib;
        peak.push_back(kib);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        if (peak[i] <= 0 || peak.back() <= 0) {
            std::printf("  %-36s peak memory FAILED (no /usr/bin/time?)\n", all[i].name.c_str());
            continue;
        }
        std::printf("  %-36s peak %.1f MiB (%.2f x %s)\n", all[i].name.c_str(), peak[i] / 1024.0,
                    double(peak[i]) / double(peak.back()), all.back().name.c_str());
    }
    const double block = longest_gui_block(argc, argv, iso, work + "/list.xml", work + "/inproc.iso");
    std::printf("  longest GUI-thread block of the wizard: %.3f s\n", block);
    return 0;
}
