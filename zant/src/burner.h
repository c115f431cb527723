// The worker that writes an image onto a disc in a recorder, or into the emulator's ISO file; and the
// recorder lists of the wizard.
#pragma once
#include <QString>
#include <atomic>
#include <optional>
#include <vector>

#include "orv.h"
#include "reader.h"
#include "rebuild_job.h"
#include "worker.h"

class QComboBox;
class QTreeWidget;

class burner : public worker {
public:
    void start_job(QObject* receiver, uint8_t drive, uint16_t speed, bool eject, reader_ptr image);
    // The rebuilt image into its output file (the "Emulator" destination with added content).
    void start_rebuild(QObject* receiver, rebuild_job job);
    // Posts a progress value from the library: only values that move forward within 0..100.
    void post_forward(int percent);

protected:
    void work() override;

private:
    void write_emulator_file();
    void report(const job_result& result);
    bool progress(int percent);
    void record_disc();
    bool erase_disc();

    uint8_t drive_ = 0;
    uint16_t speed_ = 0xFFFF;
    bool eject_ = false;
    reader_ptr image_;
    std::optional<rebuild_job> rebuild_;
    QString emulator_path_;
    ORV_MEDIA_INFO media_{};
    std::atomic<int> last_percent_{-1};
};

int orv_critical_callback(ORV_STATUS status, void* context);
int orv_statistic_callback(int32_t percent, void* context);

QString media_type_names(const ORV_BURNER_INFO& info);
QString recorder_name(const ORV_BURNER_INFO& info);
void fill_destination_recorders(QTreeWidget* list);
void fill_existing_drive_combo(QComboBox* combo, std::vector<uint8_t>& ids);
void add_emulator_item(QTreeWidget* list);
