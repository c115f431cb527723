// What the wizard's tests share: one offscreen application, the optical library over simulated
// recorders only, a scratch folder, the wizard built from the program's own form, answered message
// boxes and an event pump with a generous guard.
#pragma once
#include <gtest/gtest.h>

#include <kit/sim_recorder.h>
#include <vexlkit/Expect.h>
#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <QMessageBox>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orv_clock.h"
#include "ui_seam.h"
#include "wizard.h"

namespace zanttest {

// Makes the application once for the test binary.
void ensure_application();

// Processes events until done() holds; false when it never did (the guard is long: no timing here).
bool pump_until(const std::function<bool()>& done, int guard_ms = 60000);
void pump(int rounds = 10);

// A file of an ISO 9660 image made by our image builder: files name -> bytes in its root.
bool make_iso(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
              const char* volume_id = "RESCUE");

// A program folder in tmp with the form, pictures and translations of the build tree's one, but no
// flash library.
std::string program_folder_without_flash(const vexlkit::TempDir& tmp);

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Simulated recorder at bus index `index` (drive index + 1); call before start_orv.
    std::shared_ptr<kit::aspi::SimRecorder> attach_recorder(uint32_t index = 0);
    void start_orv();
    // Builds the wizard from the form and shows it; settings and options must be set before.
    void build();
    // The work page with no source chosen, so that no work starts.
    void show_idle_work_page();
    // Clicks Next (the wizard's own next, as the button does).
    void next() { w->next(); }
    int page() const { return w->currentIndex(); }
    template <typename T>
    T* find(const char* name) const { return w->findChild<T*>(QString::fromLatin1(name)); }
    // Selects the destination item whose identity is id; false when there is none.
    bool choose_destination(int id);
    // Answers of the next message boxes (default: Yes for questions, Ok otherwise).
    std::deque<QMessageBox::StandardButton> answers;
    std::vector<ui_seam::box_request> boxes;
    std::vector<int> visited;  // pages in the order they became current
    std::vector<int> progress;  // values of the progress events the wizard received
    // True when the progress values only grow, stay within 0..100 and end at 100.
    bool progress_sound() const;

    std::unique_ptr<vexlkit::TempDir> tmp;
    std::unique_ptr<wizard> w;
    OsWrap_VirtualClock clock;
    bool orv_started = false;
};

}  // namespace zanttest
