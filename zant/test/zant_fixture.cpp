/*
 * Gives each wizard test a controlled world and takes it down again. SetUp swaps the program
 * folder, settings, clock, recorder bus and dialog handlers for test ones. The test may then
 * attach simulated recorders before the optical library starts, and build() starts that library if
 * needed, wires the recording of pages and progress, and shows the wizard. Tests move on by
 * pumping events, and TearDown dismantles everything with the wizard first. Free helpers make the
 * application, an ISO image and a scratch program folder.
 */
#include "zant_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QElapsedTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orv.h"
#include "destination_item.h"
#include "orv_layer.h"
#include "settings.h"
#include "wizard_event.h"
#include "wizard_factory.h"

namespace zanttest {

namespace {
// The application lives until the test program ends; then it goes with everything it holds.
class application_environment : public ::testing::Environment {
public:
    void TearDown() override { app.reset(); }
    std::unique_ptr<QApplication> app;
};
// Doubles as the "already made" flag. GoogleTest owns and deletes the environment once it is
// registered, so nothing here deletes it.
application_environment* g_environment = nullptr;
}  // namespace

void ensure_application() {
    if (g_environment) return;
    // Qt picks its platform plugin while QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they must outlive this call, hence
    // static.
    static int argc = 1;
    static char name[] = "zant_test";
    static char* argv[] = {name, nullptr};
    g_environment = new application_environment;
    g_environment->app = std::make_unique<QApplication>(argc, argv);
    ::testing::AddGlobalTestEnvironment(g_environment);
}

void pump(int rounds) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The condition is tested before the clock, so one that already holds returns true without
// processing events. The guard is checked only between rounds, so a slow event handler can overrun
// it.
bool pump_until(const std::function<bool()>& done, int guard_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > guard_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool make_iso(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
              const char* volume_id) {
    try {
        auto image = orv_fs_create();
        ORV_HANDLE root = orv_fs_root(*image);
        orv_check(orvPutFSVolumeIdentifier(image->handle(), volume_id));
        std::vector<std::string> host;
        for (size_t i = 0; i < files.size(); ++i) {
            // The tree node takes a host path, not bytes, so each content is first written beside
            // the image: two files become path.part0 and path.part1. They are removed only after
            // the image has been read.
            std::string p = path + ".part" + std::to_string(i);
            if (!vexlkit::WriteHostFile(p, files[i].second)) return false;
            host.push_back(p);
            ORV_HANDLE node = 0;
            orv_check(orvAddRockRidgeTreeNode(root, 0, 0, p.c_str(), image->date().data(), files[i].first.c_str(),
                                              files[i].first.c_str(), 0, nullptr, nullptr, &node));
        }
        orv_fs_build(*image);
        std::vector<char> data(image->size());
        image->read(0, data.data(), static_cast<uint32_t>(data.size()));
        for (auto& p : host) std::remove(p.c_str());
        return vexlkit::WriteHostFile(path, std::string(data.begin(), data.end()));
    } catch (const std::exception&) {
        return false;
    }
}

std::string program_folder_without_flash(const vexlkit::TempDir& tmp) {
    const std::string folder = tmp / "bin";
    std::filesystem::create_directories(folder);
    for (const char* sub : {"ui", "img", "lang"})
        if (!std::filesystem::exists(folder + "/" + sub))
            std::filesystem::create_directory_symlink(std::string(ZANT_FOLDER) + "/" + sub, folder + "/" + sub);
    return folder;
}

void WizardTest::SetUp() {
    ensure_application();
    tmp = std::make_unique<vexlkit::TempDir>("zant");
    // A failure here leaves SetUp and skips the test body, but TearDown still runs, so it must
    // cope with a wizard and library that were never made.
    ASSERT_TRUE(tmp->Ok());
    // The build tree's program folder holds the flash library; the wizard's tests run without it
    // unless they put one beside the program themselves.
    set_app_folder(QString::fromStdString(program_folder_without_flash(*tmp)));
    reset_settings();
    zant_settings().locale = "en";
    OsWrap_SetClock(&clock);
    kit::aspi::Bus::Instance().Clear();
    kit::aspi::Bus::Instance().UseConfiguration(false);
    // The handler captures this fixture, so TearDown has to remove it. With answers holding just
    // No, the first box gets No and a second question gets Yes.
    ui_seam::set_message_handler([this](const ui_seam::box_request& r) {
        boxes.push_back(r);
        if (!answers.empty()) {
            auto a = answers.front();
            answers.pop_front();
            return a;
        }
        return r.kind == ui_seam::box_kind::question ? QMessageBox::Yes : QMessageBox::Ok;
    });
    ui_seam::set_file_handler([](const ui_seam::file_request&) { return QString(); });
}

void WizardTest::TearDown() {
    if (w) {
        // Workers stop first, then pumping delivers what they had posted while the wizard still
        // exists. The library is shut down only after the wizard is gone.
        w->stop_workers();
        pump();
        w.reset();
    }
    ui_seam::set_message_handler(nullptr);
    ui_seam::set_file_handler(nullptr);
    if (orv_started) orv_shutdown();
    kit::aspi::Bus::Instance().Clear();
    kit::aspi::Bus::Instance().UseConfiguration(true);
    // The clock is a member of this fixture, so the pointer must be withdrawn before the fixture
    // is destroyed.
    OsWrap_SetClock(nullptr);
    unsetenv("KIT_FLOPPY_UNITS");
}

std::shared_ptr<kit::aspi::SimRecorder> WizardTest::attach_recorder(uint32_t index) {
    auto sim = std::make_shared<kit::aspi::SimRecorder>(kit::aspi::SimDriveConfig::DvdWriter());
    kit::aspi::Bus::Instance().Attach(index, sim);
    return sim;
}

void WizardTest::start_orv() {
    orv_init();
    // Set only once orv_init has returned, so a throwing start is not followed by a shutdown.
    orv_started = true;
}

namespace {
// Records the progress events on their way to the wizard.
class progress_recorder : public QObject {
public:
    progress_recorder(QObject* parent, std::vector<int>* values) : QObject(parent), values_(values) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == wizard_event::progress) values_->push_back(static_cast<value_event*>(e)->value());
        // False lets the event travel on to the wizard.
        return false;
    }

private:
    std::vector<int>* values_;
};
}  // namespace

bool WizardTest::progress_sound() const {
    // Repeats are allowed: 0, 40, 40, 100 passes, while 0, 50, 40 fails at 40. With no events at
    // all, last stays -1 and the result is false.
    int last = -1;
    for (int v : progress) {
        if (v < last || v < 0 || v > 100) return false;
        last = v;
    }
    return last == 100;
}

void WizardTest::build() {
    if (!orv_started) start_orv();
    w = std::make_unique<wizard>();
    // The filter and the connection are in place before the form is built, so events and page
    // changes during building are recorded too.
    w->installEventFilter(new progress_recorder(w.get(), &progress));
    QObject::connect(w.get(), &wizard_frame::selected, [this] { visited.push_back(w->currentIndex()); });
    build_wizard(*w, resource_path("wizard.ui"));
    w->show();
    pump();
}

void WizardTest::show_idle_work_page() {
    auto* sources = find<QButtonGroup>("bgrp_type");
    // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while all
    // are cleared.
    sources->setExclusive(false);
    for (auto* b : sources->buttons()) b->setChecked(false);
    sources->setExclusive(true);
    w->show_index(page_index::work);
}

bool WizardTest::choose_destination(int id) {
    auto* list = find<QTreeWidget>("destinations");
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        auto* item = dynamic_cast<destination_item*>(list->topLevelItem(i));
        if (item && item->identity() == id) {
            list->setCurrentItem(item);
            item->setSelected(true);
            return true;
        }
    }
    return false;
}

}  // namespace zanttest
