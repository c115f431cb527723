// The program's window: the pages of "wizard.ui" in a wizard frame, with the page logic, the
// destination lists, the workers and their events.
#pragma once
#include <QPixmap>
#include <QStringList>
#include <memory>
#include <vector>

#include "burner.h"
#include "flash_maker.h"
#include "flash_source.h"
#include "floppy_writer.h"
#include "reader.h"
#include "rebuild_job.h"
#include "translations.h"
#include "wizard_frame.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTreeWidget;

// Page indexes of the form.
namespace page_index {
enum : int {
    welcome = 0, medium, disc_source, floppy_source, added_content, destination, recorder, insert_disc, floppy_disk,
    work, error, complete
};
}

// The ids of the source buttons (bgrp_type).
namespace source_choice {
enum : int { default_image = 0, with_added_content, image_file, recorder_disc };
}

class wizard : public wizard_frame {
    Q_OBJECT
public:
    wizard();
    ~wizard() override;

    // After the form is built: finds the form's widgets (a missing one throws) and applies the presets.
    void wizard_init();

    bool event(QEvent* e) override;
    void reject() override;
    void showPage(QWidget* page) override;
    QWidget* page_at(int index) const { return page(index); }
    void show_index(int index) { showPage(page(index)); }

    int current_destination_id() const;
    uint16_t burn_speed() const;
    bool flash_available() const { return open_iso_ != nullptr; }
    const reader_ptr& disc_source() const { return disc_source_; }
    const reader_ptr& floppy_source() const { return floppy_source_; }
    int floppy_index() const { return floppy_index_; }
    // The paths of the added-content list, in its order.
    QStringList disc_content() const;
    // The rebuild the pages describe: the image path, the label, the added content and the
    // "Emulator" file as its output.
    rebuild_job rebuild_from_pages() const;
    // Stops the workers (the Cancel of the work page).
    void stop_workers();

public slots:
    void next() override;
    void on_selected();
    void on_type_specified(bool on);
    void on_type_d_toggled(bool on);
    void on_enablenext();
    void on_enablenext_d();
    void on_browse();
    void on_browse_d();
    void on_add_files();
    void on_del_files();
    void on_save_list();
    void on_load_list();
    void on_drive_changed();

protected:
    void layOutTitleRow(QHBoxLayout* layout, const QString& title) override;
    void layOutButtonRow(QHBoxLayout* layout) override;

private:
    enum class medium { cd, floppy, flash };
    medium current_medium() const;
    void apply_presets();
    void enter_page(int index);
    bool decide_next(int index);
    bool prepare_disc_source();
    bool prepare_floppy_source();
    void start_work();
    void show_error(const QString& text);
    QString error_page_text(const QString& text) const;
    void load_flash_library();
    void close_cancel_question();
    void tell_empty_destinations();
    void show_content_total();
    // Runs a step of the GUI thread; a standard exception ends on the error page, never in the loop.
    template <typename F>
    void guarded(F&& step);

    template <typename T>
    T* widget(const char* name);

    QLabel* welcome_label_ = nullptr;
    QRadioButton *type_cd_ = nullptr, *type_d_ = nullptr, *radio_flash_ = nullptr, *type_custom_ = nullptr;
    QWidget *spacer_flash_ = nullptr, *label_flash_ = nullptr, *floppy_label_ = nullptr, *type_custom_frame_ = nullptr;
    QComboBox* existing_drive_ = nullptr;
    QButtonGroup* bgrp_type_ = nullptr;
    QLineEdit *iso_path_ = nullptr, *img_path_ = nullptr, *custom_label_ = nullptr;
    QPushButton *browse_ = nullptr, *browse_d_ = nullptr, *add_ = nullptr, *del_ = nullptr;
    QRadioButton *type_typical_d_ = nullptr, *type_specified_d_ = nullptr;
    QTreeWidget *disc_files_ = nullptr, *comp_files_ = nullptr, *destinations_ = nullptr;
    QComboBox* burn_speeds_ = nullptr;
    QCheckBox* eject_ = nullptr;
    QLabel* state_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel *error_label_ = nullptr, *cannot_label_ = nullptr, *complete_label_ = nullptr, *complete_text_ = nullptr;
    QLabel* d_num_ = nullptr;
    QLabel* no_destination_ = nullptr;
    QLabel* content_total_ = nullptr;

    QPixmap watermark_;
    QString saved_iso_path_;
    QString cannot_text_;  // the form's error text with its "%s"
    reader_ptr floppy_source_;
    reader_ptr disc_source_;
    // At most one holds the flash work's source.
    std::unique_ptr<flash_file_source> flash_file_;
    std::unique_ptr<flash_disc_source> flash_disc_;
    flash_maker flash_maker_;
    floppy_writer floppy_writer_;
    burner burner_;
    std::vector<uint8_t> recorder_ids_;
    int destination_kind_ = 0;
    int floppy_index_ = 0;
    bool existing_drive_filled_ = false;
    void* flash_library_ = nullptr;
    void* open_iso_ = nullptr;
    void* lasterr_ = nullptr;
};

// A path typed with a double quote at each end loses them.
QString strip_quotes(const QString& text);
