/*
 * Drives a wizard of twelve pages that writes a rescue image to a disc, to floppy disks or to a
 * flash drive. The choices stay in the widgets: decide_next reads them before a page is left,
 * opens the sources and marks which pages apply, and enter_page prepares a page once it is shown.
 * Entering the work page starts one of three workers, whose progress, questions and results come
 * back through event(). wizard_init has to run before the page logic, since it finds the widgets
 * the other methods use.
 */
#include "wizard.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <cstdio>
#include <dlfcn.h>
#include <stdexcept>
#include <unistd.h>

#include "composed_image.h"
#include "content_items.h"
#include "destination_item.h"
#include "iso_root.h"
#include "orv_layer.h"
#include "rebuild_job.h"
#include "reasons.h"
#include "settings.h"
#include "ui_seam.h"
#include "wizard_event.h"

// Takes one pair of quotes off a path: "/tmp/a.iso" in quotes gives /tmp/a.iso. Spaces after the
// closing quote go with it. Text that does not begin with a quote, or lacks the closing one, comes
// back unchanged, its spaces included.
QString strip_quotes(const QString& text) {
    if (text.size() > 1 && text[0] == '"') {
        QString t = text.trimmed();
        if (t.endsWith('"')) return t.mid(1, t.size() - 2);
    }
    return text;
}

wizard::wizard() {
    setObjectName("wizard");
    connect(this, &wizard_frame::selected, this, [this] { on_selected(); });
}

wizard::~wizard() {
    // The lists go after the members: their last changes must not reach this wizard.
    if (disc_files_) disc_files_->model()->disconnect(this);
    // The workers end before the sources they read go.
    burner_.wait();
    floppy_writer_.wait();
    flash_maker_.wait();
    // The library goes after the wait for the flash worker, which was handed open_iso and lasterr
    // from it: unloading it earlier would take away code that may still run.
    if (flash_library_) dlclose(flash_library_);
}

// Looks the widget up by object name and type together, so a widget of the right name but another
// class counts as missing too.
template <typename T>
T* wizard::widget(const char* name) {
    T* w = findChild<T*>(QString::fromLatin1(name));
    if (!w) fail_with(QObject::tr("The form has no widget %1.").arg(QString::fromLatin1(name)));
    return w;
}

// Runs a step and turns a standard exception into the error page. The steps are called from Qt's
// signals and events, through which an exception must not pass.
template <typename F>
void wizard::guarded(F&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        show_error(QObject::tr("Unable to perform the operation.") + "\n" + QString::fromStdString(e.what()));
    }
}

// The order matters: first the widget pointers, then the signals, button ids and defaults, and
// apply_presets last, because it already walks through pages and needs all of them.
void wizard::wizard_init() {
    if (!pages()) attach_pages(widget<QStackedWidget>("pages"));
    // The page logic works with fixed indexes, complete being the last one, 11. A form with
    // another number of pages would make the indexes point at the wrong ones.
    if (pageCount() != page_index::complete + 1) fail_with(QObject::tr("The form needs twelve pages."));
    welcome_label_ = widget<QLabel>("welcome_label");
    type_cd_ = widget<QRadioButton>("type_cd");
    type_d_ = widget<QRadioButton>("type_d");
    radio_flash_ = widget<QRadioButton>("radioFlash");
    spacer_flash_ = widget<QWidget>("spacerFlash");
    label_flash_ = widget<QWidget>("labelFlash");
    floppy_label_ = widget<QWidget>("floppy_label");
    bgrp_type_ = widget<QButtonGroup>("bgrp_type");
    type_custom_ = widget<QRadioButton>("type_custom");
    type_custom_frame_ = widget<QWidget>("type_custom_frame");
    iso_path_ = widget<QLineEdit>("iso_path");
    browse_ = widget<QPushButton>("browse");
    type_typical_d_ = widget<QRadioButton>("type_typical_d");
    type_specified_d_ = widget<QRadioButton>("type_specified_d");
    img_path_ = widget<QLineEdit>("img_path");
    browse_d_ = widget<QPushButton>("browse_d");
    custom_label_ = widget<QLineEdit>("custom_label");
    disc_files_ = widget<QTreeWidget>("disc_files");
    comp_files_ = widget<QTreeWidget>("comp_files");
    add_ = widget<QPushButton>("add");
    del_ = widget<QPushButton>("del");
    destinations_ = widget<QTreeWidget>("destinations");
    burn_speeds_ = widget<QComboBox>("burn_speeds");
    eject_ = widget<QCheckBox>("eject");
    state_ = widget<QLabel>("state");
    progress_ = widget<QProgressBar>("progress");
    error_label_ = widget<QLabel>("error_label");
    cannot_label_ = widget<QLabel>("cannot_label");
    complete_label_ = widget<QLabel>("complete_label");
    complete_text_ = widget<QLabel>("complete_text");
    d_num_ = widget<QLabel>("d_num");
    no_destination_ = widget<QLabel>("no_destination");
    floppy_index_ = 0;
    // The form's text is the template for error messages. It is kept before the label is
    // overwritten, so that error_page_text can fill in each message afresh.
    cannot_text_ = cannot_label_->text();
    // Names take the room; the second column is as wide as its texts.
    for (QTreeWidget* list : {disc_files_, comp_files_, destinations_}) {
        list->header()->setStretchLastSection(false);
        list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < list->columnCount(); ++column)
            list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    content_total_ = widget<QLabel>("content_total");
    // The total follows every change of the added content.
    QAbstractItemModel* content = disc_files_->model();
    connect(content, &QAbstractItemModel::rowsInserted, this, [this] { show_content_total(); });
    connect(content, &QAbstractItemModel::rowsRemoved, this, [this] { show_content_total(); });
    // Clearing the list is reported as a reset and not as removed rows, so on_load_list depends on
    // this connection for an up-to-date total.
    connect(content, &QAbstractItemModel::modelReset, this, [this] { show_content_total(); });

    // Folders of the computer are listed when first opened.
    connect(comp_files_, &QTreeWidget::itemExpanded, this, [](QTreeWidgetItem* item) {
        if (auto* folder = dynamic_cast<comp_tree_item*>(item)) folder->set_open(true);
    });
    connect(comp_files_, &QTreeWidget::itemCollapsed, this, [](QTreeWidgetItem* item) {
        if (auto* folder = dynamic_cast<comp_tree_item*>(item)) folder->set_open(false);
    });
    disc_files_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    comp_files_->setSelectionMode(QAbstractItemView::ExtendedSelection);

    // The source buttons carry the ids the page logic tests.
    bgrp_type_->setId(widget<QRadioButton>("type_typical"), source_choice::default_image);
    bgrp_type_->setId(widget<QRadioButton>("type_custom"), source_choice::with_added_content);
    bgrp_type_->setId(widget<QRadioButton>("type_specified"), source_choice::image_file);
    bgrp_type_->setId(widget<QRadioButton>("type_existing"), source_choice::recorder_disc);

    watermark_ = QPixmap(resource_path("watermark.png"));
    for (QLabel* l : {welcome_label_, error_label_, complete_label_}) l->setPixmap(watermark_);
    headerLabel()->setPixmap(QPixmap(resource_path("header.png")));

    // Tells what the destination list holds: 1 for recorders, 2 for floppy drives, 0 for a list
    // that is to be filled again whichever medium is chosen.
    destination_kind_ = 0;
    iso_path_->setText(QFileInfo(zant_settings().iso).absoluteFilePath());
    for (int i = 0; i < pageCount(); ++i) setHelpEnabled(page(i), false);
    // The user cannot leave the work page by Back or Next while a worker runs. event() moves on by
    // calling next() or back() itself.
    setBackEnabled(page(page_index::work), false);
    setNextEnabled(page(page_index::work), false);
    setBackEnabled(page(page_index::error), false);
    setNextEnabled(page(page_index::error), false);
    setBackEnabled(page(page_index::complete), false);
    setFinishEnabled(page(page_index::complete), true);
    if (zant_options().no_advanced_mode) {
        type_custom_->hide();
        type_custom_frame_->hide();
    }
    apply_presets();
}

// Begins on a later page when an image was given in the options; an ISO image goes before a floppy
// image. The medium page is left by next(), so decide_next marks the pages as it would for the
// user. With hide_pages a second next() opens the source too, and Back is disabled on the page
// reached.
void wizard::apply_presets() {
    const auto& o = zant_options();
    if (!o.preset_iso.isEmpty()) {
        show_index(page_index::medium);
        next();
        if (auto* b = bgrp_type_->button(source_choice::image_file)) b->setChecked(true);
        // The path is written after the button is checked, because on_type_specified(true)
        // replaces the field with the saved path.
        iso_path_->setText(o.preset_iso);
    } else if (!o.preset_image.isEmpty()) {
        type_d_->setChecked(true);
        show_index(page_index::medium);
        next();
        type_specified_d_->setChecked(true);
        img_path_->setText(o.preset_image);
    } else {
        return;
    }
    if (o.hide_pages) {
        next();
        setBackEnabled(currentPage(), false);
    }
    on_selected();
}

// Flash is what remains when neither the CD nor the floppy button is checked, so it is also the
// answer when no button is.
wizard::medium wizard::current_medium() const {
    if (type_cd_->isChecked()) return medium::cd;
    if (type_d_->isChecked()) return medium::floppy;
    return medium::flash;
}

// Updates are held back while the frame changes pages, so the steps in between are not painted.
void wizard::showPage(QWidget* p) {
    QWidget* stack = pages();
    if (stack) stack->setUpdatesEnabled(false);
    wizard_frame::showPage(p);
    if (stack) stack->setUpdatesEnabled(true);
}

// Runs when the frame reports a new page, and apply_presets calls it as well. The frame may report
// one before wizard_init has found the widgets, and then there is nothing to prepare.
void wizard::on_selected() {
    if (!welcome_label_) return;  // not initialised yet
    const int index = currentIndex();
    guarded([&] { enter_page(index); });
}

// A loaded library is kept until the destructor. After a failure the handle stays null, and
// enter_page then takes the flash choice off the medium page.
void wizard::load_flash_library() {
    if (flash_library_) return;
    // Only the copy beside the program: a bare name would let the loader's search path choose.
    QString path = app_folder() + "/libkelpisoflash.so";
    flash_library_ = dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    if (flash_library_) {
        open_iso_ = dlsym(flash_library_, "open_iso");
        lasterr_ = dlsym(flash_library_, "lasterr");
    }
}

// Prepares a page each time it is shown, also after Back, so the cases must bear repetition. Work
// to be done once is held back by existing_drive_filled_, by the number of listed drives or by
// destination_kind_.
void wizard::enter_page(int index) {
    const auto& s = zant_settings();
    // The error and completion pages end the run: both offer Finish alone.
    nextButton()->setVisible(index != page_index::error && index != page_index::complete);
    switch (index) {
        case page_index::welcome:
            load_flash_library();
            if (!flash_library_) {
                // The choice is moved to CD before the flash button disappears, so that a hidden
                // button does not stay checked.
                type_cd_->setChecked(true);
                radio_flash_->hide();
                spacer_flash_->hide();
                label_flash_->hide();
            }
            return;
        case page_index::medium:
            if (s.img.isEmpty()) {
                type_d_->hide();
                floppy_label_->hide();
            }
            // Filled once, so that the rows and recorder_ids_ stay in step: prepare_disc_source
            // uses the current row as an index into the ids.
            if (!existing_drive_filled_) {
                existing_drive_filled_ = true;
                existing_drive_ = widget<QComboBox>("existing_drive");
                fill_existing_drive_combo(existing_drive_, recorder_ids_);
            }
            return;
        case page_index::added_content:
            if (disc_source_) custom_label_->setText(iso_volume_id(*disc_source_));
            show_content_total();
            if (comp_files_->topLevelItemCount() == 0) {
                comp_files_->sortByColumn(1, Qt::AscendingOrder);
                for (const QFileInfo& drive : QDir::drives()) new comp_tree_item(comp_files_, drive.absoluteFilePath());
            }
            return;
        case page_index::destination:
            if (current_medium() == medium::cd) {
                // A list of recorders is kept when the user comes back with the same medium. The
                // kind is noted after the filling, so an exception on the way leaves the old value
                // and the next visit fills the list again.
                if (destination_kind_ != 1) {
                    destinations_->clear();
                    destinations_->setSortingEnabled(false);
                    fill_destination_recorders(destinations_);
                    if (!s.emulator_path.isNull()) add_emulator_item(destinations_);
                    destination_kind_ = 1;
                }
            } else if (current_medium() == medium::floppy) {
                // Each pass through this page begins again with the first floppy image; event()
                // raises the index after a finished disk.
                floppy_index_ = 0;
                if (destination_kind_ != 2) {
                    destinations_->clear();
                    list_floppy_drives(destinations_);
                    destination_kind_ = 2;
                }
            } else {
                // Flash drives come and go, so they are listed on every visit. The hint of
                // tell_empty_destinations to go Back and Next relies on this. Kind 0 makes the
                // other two media fill the list again later.
                destinations_->clear();
                fill_flash_drives(destinations_);
                destination_kind_ = 0;
            }
            tell_empty_destinations();
            on_drive_changed();
            destinations_->setFocus();
            return;
        case page_index::floppy_disk:
            // The index counts from 0 and the text from 1: with three images and index 1 the page
            // says 2 of 3. An image chosen by the user is a single disk.
            d_num_->setText(wizard_tr("Floppy disk %1 of %2")
                                .arg(floppy_index_ + 1)
                                .arg(type_specified_d_->isChecked() ? 1 : int(s.img.size())));
            return;
        case page_index::work:
            start_work();
            return;
        case page_index::error:
            close_cancel_question();
            setFinishEnabled(currentPage(), true);
            cancelButton()->setEnabled(false);
            return;
        case page_index::complete:
            close_cancel_question();
            finishButton()->setDefault(true);
            cancelButton()->setEnabled(false);
            return;
        default:
            return;
    }
}

// Starts the worker of the chosen medium from what the earlier pages left in the widgets and
// sources. It runs on each entry to the work page, so once for every floppy disk of a set. What it
// throws reaches the error page through on_selected.
void wizard::start_work() {
    progress_->setValue(0);
    switch (current_medium()) {
        case medium::cd: {
            int id = bgrp_type_->checkedId();
            if (id < 0) return;
            const int destination = current_destination_id();
            reader_ptr image = disc_source_;
            if (id == source_choice::with_added_content) {
                // The emulator gets the rebuild job itself, and nothing is burnt. For a recorder
                // the image is composed by rebuilt_image and then burnt like a source without
                // additions.
                if (destination == emulator_identity) {
                    burner_.start_rebuild(this, rebuild_from_pages());
                    return;
                }
                image = rebuilt_image(rebuild_from_pages());
            }
            burner_.start_job(this, static_cast<uint8_t>(destination), burn_speed(), eject_->isChecked(), image);
            return;
        }
        case medium::floppy: {
            char letter = static_cast<char>(current_destination_id());
            if (type_specified_d_->isChecked()) {
                floppy_writer_.start_job(this, letter, floppy_source_);
                return;
            }
            const auto& list = zant_settings().img;
            if (floppy_index_ >= list.size()) throw error_bad_format();
            // Here floppy_source_ is the whole ISO image, and the settings name the floppy images
            // inside it. With three names the indexes 0 to 2 are looked up, and 3 is refused by
            // the check above.
            floppy_writer_.start_job(this, letter, iso_find_entry(floppy_source_, list[floppy_index_]));
            return;
        }
        case medium::flash: {
            const int number = current_destination_id();
            // The drives are listed anew and matched by number, since the chosen one may have been
            // unplugged in the meantime.
            for (const kit::disk::DiskInfo& drive : kit::disk::ListDisks()) {
                if (int(drive.number) != number) continue;
                // prepare_disc_source leaves one of the two flash sources set: the file is taken
                // if there is one, otherwise the disc. The worker gets a plain pointer and the
                // wizard stays the owner, so the source must outlive the work.
                flash_maker_.start_job(this, drive, flash_file_ ? static_cast<flash_source*>(flash_file_.get()) : flash_disc_.get(), reinterpret_cast<open_iso_fn>(open_iso_),
                                       reinterpret_cast<lasterr_fn>(lasterr_));
                return;
            }
            fail_with(QObject::tr("The flash drive is gone."));
        }
    }
}

// Leaves the page only when decide_next answers true. An exception on the way leads to the error
// page instead of the following one.
void wizard::next() {
    guarded([&] {
        if (decide_next(currentIndex())) wizard_frame::next();
    });
}

// Takes the fields as they stand when the work begins. The values are given by position, so their
// order has to follow that of rebuild_job.
rebuild_job wizard::rebuild_from_pages() const {
    return {strip_quotes(iso_path_->text()), custom_label_->text(), disc_content(), zant_settings().emulator_path};
}

// Opens the chosen source and answers whether the page may be left. A failure is told in a box and
// keeps the page, so that the user can choose again. The three image choices read the same path
// field, which on_type_specified fills with the default image while no file of the user's own is
// wanted.
bool wizard::prepare_disc_source() {
    int id = bgrp_type_->checkedId();
    if (id == source_choice::default_image || id == source_choice::with_added_content || id == source_choice::image_file) {
        QString path = strip_quotes(iso_path_->text());
        try {
            disc_source_ = std::make_shared<file_reader>(path);
            // Both flash sources go before a new one is made. Otherwise a file chosen earlier
            // would remain beside a disc chosen now, and start_work would take the file.
            flash_file_.reset();
            flash_disc_.reset();
            if (current_medium() == medium::flash) flash_file_ = std::make_unique<flash_file_source>(path);
        } catch (const std::exception& e) {
            ui_seam::message({ui_seam::box_kind::critical, this, wizard_tr("Zantara"),
                              wizard_tr("Cannot open file:\n") + path + "\n" + QString::fromStdString(e.what()),
                              QMessageBox::Ok});
            return false;
        }
    } else if (id == source_choice::recorder_disc) {
        int entry = existing_drive_ ? existing_drive_->currentIndex() : -1;
        try {
            // Without a combo box or a chosen row the entry is -1. The exception leads to the same
            // message as a drive that cannot be read.
            if (entry < 0 || size_t(entry) >= recorder_ids_.size()) throw std::out_of_range(QObject::tr("No recorder is chosen.").toStdString());
            disc_source_ = std::make_shared<disc_reader>(recorder_ids_[entry]);
            flash_file_.reset();
            flash_disc_.reset();
            if (current_medium() == medium::flash) flash_disc_ = std::make_unique<flash_disc_source>(recorder_ids_[entry]);
        } catch (const std::exception&) {
            ui_seam::message({ui_seam::box_kind::critical, this, wizard_tr("Zantara"),
                              wizard_tr("Cannot read media CD/DVD drive."), QMessageBox::Ok});
            return false;
        }
    }
    // Replaces the mark set on the medium page, which knew the medium but not yet the source.
    setAppropriate(page(page_index::added_content), id == source_choice::with_added_content);
    return true;
}

// Opens either the user's own floppy image or the default ISO image with the standard floppy
// images inside. start_work tells the two apart by the same button, so the choice must not change
// in between.
bool wizard::prepare_floppy_source() {
    QString path = type_specified_d_->isChecked() ? strip_quotes(img_path_->text())
                                                  : QFileInfo(zant_settings().iso).absoluteFilePath();
    try {
        floppy_source_ = std::make_shared<file_reader>(path);
    } catch (const std::exception& e) {
        ui_seam::message({ui_seam::box_kind::critical, this, wizard_tr("Zantara"),
                          wizard_tr("Cannot open file:\n") + path + "\n" + QString::fromStdString(e.what()),
                          QMessageBox::Ok});
        return false;
    }
    setAppropriate(page(page_index::added_content), false);
    return true;
}

// Answers whether the page may be left and marks, with setAppropriate, the pages that apply from
// here on. It runs before the move, so the marks already count for it. Where the answer is false
// the wizard stays on the page.
bool wizard::decide_next(int index) {
    const auto& o = zant_options();
    switch (index) {
        case page_index::medium: {
            // The first marks follow from the medium alone, and later pages correct them. For
            // floppy disks, of these four pages only floppy_source remains.
            setAppropriate(page(page_index::disc_source), !type_d_->isChecked());
            setAppropriate(page(page_index::added_content), type_cd_->isChecked());
            setAppropriate(page(page_index::recorder), type_cd_->isChecked());
            setAppropriate(page(page_index::floppy_source), type_d_->isChecked());
            switch (current_medium()) {
                case medium::cd:
                    floppy_source_.reset();
                    // With only_typical the source page is skipped, so its own step in decide_next
                    // is not reached. The source has to be opened here, or the work page would
                    // have none.
                    if (o.only_typical) {
                        setAppropriate(page(page_index::disc_source), false);
                        return prepare_disc_source();
                    }
                    // Brings back what the flash choice below has hidden, unless no_advanced_mode
                    // keeps it hidden for the whole run.
                    if (type_custom_->isHidden() && !o.no_advanced_mode) {
                        type_custom_->show();
                        type_custom_frame_->show();
                    }
                    return true;
                case medium::floppy:
                    disc_source_.reset();
                    if (o.only_typical) {
                        setAppropriate(page(page_index::floppy_source), false);
                        return prepare_floppy_source();
                    }
                    return true;
                case medium::flash:
                    floppy_source_.reset();
                    // Added content is not offered for flash drives. An earlier choice of it falls
                    // back to the default image before its button is hidden, or the hidden button
                    // would still decide the source.
                    if (bgrp_type_->checkedId() == source_choice::with_added_content)
                        if (auto* b = bgrp_type_->button(source_choice::default_image)) b->setChecked(true);
                    type_custom_->hide();
                    type_custom_frame_->hide();
                    return true;
            }
            return true;
        }
        case page_index::disc_source:
            return prepare_disc_source();
        case page_index::floppy_source:
            return prepare_floppy_source();
        case page_index::destination: {
            const bool cd = current_medium() == medium::cd;
            // The emulator needs no disc, no floppy disk and no recorder settings, so these three
            // pages drop out.
            if (cd && current_destination_id() == emulator_identity) {
                setAppropriate(page(page_index::insert_disc), false);
                setAppropriate(page(page_index::floppy_disk), false);
                setAppropriate(page(page_index::recorder), false);
            } else {
                // The page asking for a disc appears only when the recorder holds no usable one.
                // Its own Next tests again and stays until there is one.
                setAppropriate(page(page_index::insert_disc),
                               cd && !media_usable(static_cast<uint8_t>(current_destination_id())));
                setAppropriate(page(page_index::floppy_disk), type_d_->isChecked());
                // Takes back the mark of the emulator branch when the user returns and picks a
                // recorder. For the other media the mark from the medium page stands.
                if (cd) setAppropriate(page(page_index::recorder), true);
            }
            if (current_medium() != medium::flash) return true;
            for (const kit::disk::DiskInfo& drive : kit::disk::ListDisks()) {
                // The real disks need root; say so before anything else happens.
                if (int(drive.number) == current_destination_id() && drive.blockDevice && ::geteuid() != 0) {
                    ui_seam::message({ui_seam::box_kind::critical, this, wizard_tr("Zantara"),
                                      wizard_tr("Writing to a flash drive needs root rights. Start the program as root."),
                                      QMessageBox::Ok});
                    return false;
                }
            }
            // Only OK leads on. Any other answer keeps the destination page, and the work has not
            // begun by then.
            return ui_seam::message({ui_seam::box_kind::warning, this, wizard_tr("Zantara"),
                                     wizard_tr("WARNING: As a result of this operation ALL DATA on the flash memory media "
                                               "will be ERASED.\nClick 'OK' if you agree or 'Cancel' if you do not."),
                                     QMessageBox::Ok | QMessageBox::Cancel}) == QMessageBox::Ok;
        }
        case page_index::insert_disc:
            return media_usable(static_cast<uint8_t>(current_destination_id()));
        default:
            return true;
    }
}

// Answers 0 when no row is current or the row is no destination_item. The number means a recorder,
// a drive letter or a disk depending on the medium, so callers look at current_medium() first.
int wizard::current_destination_id() const {
    auto* item = dynamic_cast<destination_item*>(destinations_ ? destinations_->currentItem() : nullptr);
    return item ? item->identity() : 0;
}

uint16_t wizard::burn_speed() const { return burn_speeds_->currentIndex() == 0 ? 0xFFFF : 1; }

QString wizard::error_page_text(const QString& text) const {
    // The page is rich text: names are shown as they are, each line of the reason on its own line.
    QString shown = cannot_text_;
    // The text is escaped before the line breaks are put in; the other way round the breaks would
    // be escaped too and shown as characters. The template itself is copied and stays as it was.
    shown.replace("%s", text.toHtmlEscaped().replace("\n", "<br>"));
    return shown;
}

// Ends the run from whatever page is open. The workers are stopped first, then the error page is
// shown directly, past next() and decide_next, which could refuse the move. The tests of the label
// and of the page count allow a call before the form is complete.
void wizard::show_error(const QString& text) {
    stop_workers();
    if (cannot_label_) cannot_label_->setText(error_page_text(text));
    if (pageCount() > page_index::error) {
        setAppropriate(page(page_index::complete), false);
        setAppropriate(page(page_index::error), true);
        wizard_frame::showPage(page(page_index::error));
    }
}

// The workers report by events, so the widgets are changed in the wizard's own thread. To finish,
// one of the two closing pages is marked as not applying, and the same next() then reaches the
// other.
bool wizard::event(QEvent* e) {
    switch (static_cast<int>(e->type())) {
        case wizard_event::error_text: {
            cannot_label_->setText(error_page_text(static_cast<text_event*>(e)->text()));
            setAppropriate(page(page_index::complete), false);
            next();
            return true;
        }
        case wizard_event::progress:
            progress_->setValue(static_cast<value_event*>(e)->value());
            return true;
        case wizard_event::status_text:
            state_->setText(static_cast<text_event*>(e)->text());
            return true;
        case wizard_event::question:
            // The question is asked while the event is handled, so the box opens in the thread of
            // the windows and not in the worker's.
            static_cast<question_event*>(e)->ask();
            return true;
        case wizard_event::declined_or_cancelled:
            // Returns to the page asking for a disc; going on from there enters the work page
            // again and starts the job anew.
            show_index(page_index::insert_disc);
            return true;
        case wizard_event::work_done: {
            const QString& text = static_cast<text_event*>(e)->text();
            // With three images, after index 0 and 1 the index goes up and back() shows the page
            // for the next disk, whose Next starts the work again. After index 2 the sum 3 is no
            // longer below 3, and the run is complete. An image chosen by the user is written
            // once.
            if (current_medium() == medium::floppy && !type_specified_d_->isChecked() &&
                floppy_index_ + 1 < zant_settings().img.size()) {
                ++floppy_index_;
                progress_->setValue(0);
                back();
                return true;
            }
            setAppropriate(page(page_index::error), false);
            if (!text.isEmpty()) complete_text_->setText(complete_text_->text() + "<br><br><br>" + text);
            next();
            return true;
        }
        default:
            return wizard_frame::event(e);
    }
}

// All three are told to stop, because nothing records which of them start_work has started.
void wizard::stop_workers() {
    flash_maker_.stop();
    burner_.stop();
    floppy_writer_.stop();
}

void wizard::reject() {
    if (currentIndex() == page_index::work) {
        auto a = ui_seam::message({ui_seam::box_kind::question, this, wizard_tr("Zantara"),
                                   wizard_tr("Are you sure you want to cancel?"), QMessageBox::Yes | QMessageBox::No});
        // The question runs an event loop of its own, so the work may end while it is open. The
        // second look at the page keeps a late Yes from closing the wizard over the result.
        if (a != QMessageBox::Yes || currentIndex() != page_index::work) return;
        stop_workers();
    }
    QDialog::reject();
}

// Called after each visit's listing, so the hint for one medium is replaced or hidden when another
// is chosen.
void wizard::tell_empty_destinations() {
    // An empty list alone leaves the user guessing why Next stays disabled.
    QString text;
    if (destinations_->topLevelItemCount() == 0) {
        switch (current_medium()) {
            case medium::cd:
                text = wizard_tr("No CD/DVD recorder was found: the list shows the drives that can write CD or DVD discs.");
                break;
            case medium::floppy:
                text = wizard_tr("No floppy disk drive was found: the list shows the drives that take 1.44 MB floppy disks.");
                break;
            case medium::flash:
                text = wizard_tr("No USB flash drive was found: the list shows the removable disks that may be written. "
                                 "Plug the drive in, then go Back and Next to look again.");
                break;
        }
    }
    no_destination_->setText(text);
    no_destination_->setVisible(!text.isEmpty());
}

void wizard::show_content_total() {
    // Whether the content will fit the medium is the user's question on this page.
    const uint64_t image = disc_source_ ? disc_source_->size() : 0;
    // The shift gives 734003200 bytes for 700 MB of 1024 * 1024 bytes, while the DVD is counted in
    // decimal. Without an opened source the image counts as 0, since changes of the list can call
    // this at any time.
    constexpr uint64_t kCd = uint64_t(700) << 20, kDvd = 4700000000;
    content_total_->setText(wizard_tr("Rescue image with the added content: about %1 (a CD holds %2, a DVD %3).")
                                .arg(size_text(image + disc_content_size(disc_files_)), size_text(kCd, 0),
                                     size_text(kDvd)));
}

// reject() names the wizard as the parent of its question, which is why the box is found among the
// children. Without an open box nothing happens.
void wizard::close_cancel_question() {
    // The work it asked about has ended: the question no longer applies and must not hide the result.
    for (QMessageBox* box : findChildren<QMessageBox*>()) box->reject();
}

void wizard::layOutTitleRow(QHBoxLayout*, const QString&) {
    int index = currentIndex();
    // The three pages that carry the watermark picture do without the title row.
    bool plain = index == page_index::welcome || index == page_index::error || index == page_index::complete;
    titleRow()->setVisible(!plain);
    titleLabel()->setMinimumHeight(58);
    titleLabel()->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    bool first = true;
    for (QFrame* line : findChildren<QFrame*>("<hr>", Qt::FindDirectChildrenOnly)) {
        if (first) line->hide();
        first = false;
        line->setFixedHeight(3);
    }
}

void wizard::layOutButtonRow(QHBoxLayout* layout) { layout->setContentsMargins(5, 5, 5, 5); }

// prepare_disc_source reads the path field for the default image too, so the field must show that
// path whenever no own file is chosen. What the user typed is saved meanwhile: /tmp/a.iso gives
// way to the default path and returns when the button is checked again.
void wizard::on_type_specified(bool on) {
    iso_path_->setEnabled(on);
    browse_->setEnabled(on);
    if (on) {
        iso_path_->setText(saved_iso_path_);
    } else {
        saved_iso_path_ = iso_path_->text();
        iso_path_->setText(QFileInfo(zant_settings().iso).absoluteFilePath());
    }
}

void wizard::on_type_d_toggled(bool on) {
    img_path_->setEnabled(on);
    browse_d_->setEnabled(on);
}

// Only the choice of an image file needs a path from the user. Whether the file can be opened is
// found out by prepare_disc_source on Next.
void wizard::on_enablenext() {
    setNextEnabled(currentPage(), !(bgrp_type_->checkedId() == source_choice::image_file && iso_path_->text().isEmpty()));
}

// The same rule for floppy disks: the standard images need no path, an own image does.
void wizard::on_enablenext_d() {
    setNextEnabled(currentPage(), !(type_specified_d_->isChecked() && img_path_->text().isEmpty()));
}

void wizard::on_browse() {
    QString f = ui_seam::file_name({false, this, QString(), wizard_tr("CD/DVD Images (*.iso)") + ";;All Files (*.*)"});
    // A cancelled dialog answers an empty name, which must not wipe out the path already entered.
    if (!f.isEmpty()) iso_path_->setText(f);
}

void wizard::on_browse_d() {
    QString f = ui_seam::file_name({false, this, QString(), wizard_tr("Floppy Disk Images (*.img)") + ";;All Files (*.*)"});
    if (!f.isEmpty()) img_path_->setText(f);
}

void wizard::on_add_files() {
    for (QTreeWidgetItem* item : comp_files_->selectedItems()) {
        if (!item->parent()) continue;  // drives themselves are never added
        if (auto* entry = dynamic_cast<comp_item*>(item)) entry->add_to_disc_list(disc_files_);
    }
}

// selectedItems answers a list of its own, so deleting the items, which takes them out of the
// tree, does not disturb the loop. The removed rows also bring the total up to date.
void wizard::on_del_files() { qDeleteAll(disc_files_->selectedItems()); }

namespace {
QString list_filter() { return wizard_tr("XML files (*.xml)") + ";;All Files (*.*)"; }
}  // namespace

void wizard::on_save_list() {
    QString f = ui_seam::file_name({true, this, wizard_tr("Specify a file for the list"), list_filter()});
    if (f.isEmpty()) return;
    // A name without an extension gets one: list becomes list.xml, while list.txt stays. A name
    // ending in a dot is kept as typed.
    if (!f.endsWith('.') && QFileInfo(f).suffix().isEmpty()) f += ".xml";
    save_file_list(disc_files_, f);
}

void wizard::on_load_list() {
    QString f = ui_seam::file_name({false, this, wizard_tr("Open file with the list"), list_filter()});
    if (f.isEmpty()) return;
    // The loaded list replaces the present content and is not added to it. A cancelled dialog has
    // returned before this, so it leaves the content alone.
    disc_files_->clear();
    load_file_list(disc_files_, f);
}

// The top-level rows alone are taken, with the path in their first column; rows below them are not
// passed to the rebuild.
QStringList wizard::disc_content() const {
    QStringList paths;
    for (int i = 0; i < disc_files_->topLevelItemCount(); ++i) paths << disc_files_->topLevelItem(i)->text(0);
    return paths;
}

// Next on the destination page needs a selected row. enter_page calls this after filling the list,
// so the button also fits a list that was just emptied or kept.
void wizard::on_drive_changed() {
    setNextEnabled(page(page_index::destination), !destinations_->selectedItems().isEmpty());
}
