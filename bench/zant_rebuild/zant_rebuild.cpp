// Rebuilding a rescue image with added files: `zant /a SOURCE.iso LIST.xml OUT.iso` against
// `xorriso -as mkisofs` and `genisoimage` building an image of the same content (the source's files
// and the added folder, with the same El Torito floppy), whole process against whole process,
// alternated, medians. Then the wizard runs the same job in this process and the longest stretch its
// GUI thread does not get back to its event loop is reported.
//
//   zant_rebuild [WORK_DIR]
//   ZANT_BENCH_MB (700): size of the source image's files; ZANT_BENCH_FILES (10000): added files;
//   ZANT_BENCH_ROUNDS (5): timed runs of each program.
#include <QApplication>
#include <QElapsedTimer>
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

#include "bench_spawn.h"
#include "orv_layer.h"
#include "settings.h"
#include "wizard.h"
#include "wizard_factory.h"

extern char** environ;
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double timed(const std::vector<std::string>& args) {
    const auto t = std::chrono::steady_clock::now();
    if (benchkit::SpawnQuiet(args) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

uint64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The wizard in this process, unattended: the longest gap between two turns of its event loop, the
// build that runs inside show() counted as one.
double longest_gui_block(int argc, char** argv, const std::string& iso, const std::string& list,
                         const std::string& out) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    set_app_folder(QString::fromUtf8(fs::path(ZANT_EXE).parent_path().c_str()));
    reset_settings();
    parse_command_line({"zant", "/a", QString::fromStdString(iso), QString::fromStdString(list),
                        QString::fromStdString(out)});
    orv_init();
    double longest = 0;
    {
        wizard w;
        build_wizard(w, resource_path("wizard.ui"));
        QElapsedTimer clock;
        clock.start();
        w.show();  // the unattended pages run from here up to the start of the work
        longest = clock.nsecsElapsed() / 1e9;
        qint64 last = clock.nsecsElapsed();
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, (now - last) / 1e9);
            last = now;
        });
        tick.start(1);
        QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
        app.exec();
    }
    orv_shutdown();
    return longest;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string work = (argc > 1 ? std::string(argv[1]) : fs::temp_directory_path().string()) + "/zant_rebuild";
    const int mb = env_int("ZANT_BENCH_MB", 700), files = env_int("ZANT_BENCH_FILES", 10000),
              rounds = env_int("ZANT_BENCH_ROUNDS", 5);
    fs::remove_all(work);
    const std::string src = work + "/src", added = work + "/added", iso = work + "/source.iso";
    fs::create_directories(src);
    // The rescue image: a boot floppy and files of mb MB in all.
    write_file(src + "/DOS.IMG", 1474560, 1);
    const int big = std::max(1, mb / 100);
    for (int i = 0; i < big; ++i) write_file(src + "/part" + std::to_string(i) + ".bin", size_t(mb) * 1048576 / big, i + 2);
    for (int d = 0; d < 100; ++d) fs::create_directories(added + "/d" + std::to_string(d));
    for (int i = 0; i < files; ++i)
        write_file(added + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt", 512 + (i * 37) % 3500, i);
    if (benchkit::SpawnQuiet({"genisoimage", "-quiet", "-R", "-V", "RESCUE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o",
                              iso, src}) != 0) {
        std::fprintf(stderr, "genisoimage could not make the source image\n");
        return 1;
    }
    { std::ofstream(work + "/list.xml") << "<zant_list><path>" << added << "</path></zant_list>"; }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    struct contender {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::vector<double> times;
    };
    std::vector<contender> all = {
        {"zant /a", {ZANT_EXE, "/a", iso, work + "/list.xml", work + "/zant.iso"}, work + "/zant.iso", {}},
        {"xorriso -as mkisofs",
         {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "RESCUE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o",
          work + "/xorriso.iso", "-graft-points", "/=" + src, "/added=" + added},
         work + "/xorriso.iso", {}},
        {"genisoimage",
         {"genisoimage", "-quiet", "-R", "-V", "RESCUE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o",
          work + "/genisoimage.iso", "-graft-points", "/=" + src, "/added=" + added},
         work + "/genisoimage.iso", {}},
    };
    // One untimed run each: every input in the page cache for all of them.
    for (auto& c : all) {
        if (timed(c.args) < 0) {
            std::fprintf(stderr, "%s failed\n", c.name);
            return 1;
        }
    }
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < all.size(); ++k) {
            auto& c = all[(k + r) % all.size()];  // alternated: each leads in turn
            fs::remove(c.out);
            c.times.push_back(timed(c.args));
        }
    std::printf("rebuild of a %d MB rescue image with %d added files, %d rounds, medians:\n", mb, files, rounds);
    for (const auto& c : all) {
        const double t = median(c.times);
        const double size = double(file_size(c.out)) / 1048576;
        std::printf("  %-22s %8.3f s  %8.1f MB/s  (%.1f MB image)\n", c.name, t, t > 0 ? size / t : 0, size);
    }
    const double block = longest_gui_block(argc, argv, iso, work + "/list.xml", work + "/inproc.iso");
    std::printf("  longest GUI-thread block of the wizard: %.3f s\n", block);
    fs::remove_all(work);
    return 0;
}
