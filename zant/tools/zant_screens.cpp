// Shows every page of the wizard in one language and saves a picture of each, so that people can
// look at the layout: zant_screens LOCALE OUTDIR [PROGRAM_FOLDER]. Run it under a virtual X server
// (zant/tools/screenshots.sh).
#include <QApplication>
#include <QAbstractButton>
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdio>

#include "burner.h"
#include "content_items.h"
#include "wizard_event.h"
#include "orv_layer.h"
#include "settings.h"
#include "translations.h"
#include "wizard.h"
#include "wizard_factory.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: zant_screens LOCALE OUTDIR [PROGRAM_FOLDER]\n");
        return 2;
    }
    if (argc > 3) set_app_folder(QString::fromLocal8Bit(argv[3]));
    reset_settings();
    zant_settings().locale = QString::fromLocal8Bit(argv[1]);
    zant_settings().img = QStringList{"disk1.img", "disk2.img"};
    zant_settings().emulator_path = QDir::temp().filePath("zant_screens.iso");
    // The source page shows the default image's path greyed: it names a file that is there.
    QTemporaryDir scratch;
    zant_settings().iso = scratch.filePath("bootcd.iso");
    QFile(zant_settings().iso).open(QIODevice::WriteOnly);
    translations catalogues;
    catalogues.install(zant_settings().locale);
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);

    // The recorder lists come from the optical library (KIT_ASPI_UNITS may name simulated ones).
    try {
        orv_init();
    } catch (const std::exception&) {
        std::fprintf(stderr, "zant_screens: the optical library does not start\n");
        return 1;
    }
    struct orv_end {
        ~orv_end() { orv_shutdown(); }
    } end;
    wizard w;
    try {
        build_wizard(w, resource_path("wizard.ui"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zant_screens: %s\n", e.what());
        return 1;
    }
    w.show();
    QList<QPixmap> shots;
    for (int i = 0; i < w.pageCount(); ++i) {
        if (i == page_index::work) {
            // No source chosen from here on: the work page shows without starting anything, while
            // the source page was shown with the form's own choice.
            auto* sources = w.findChild<QButtonGroup*>("bgrp_type");
            sources->setExclusive(false);
            for (auto* b : sources->buttons()) b->setChecked(false);
            sources->setExclusive(true);
        }
        w.show_index(i);
        if (i == page_index::destination) {
            auto* list = w.findChild<QTreeWidget*>("destinations");
            list->clear();
            add_emulator_item(list);
        }
        if (i == page_index::work) {
            w.findChild<QLabel*>("state")->setText(QObject::tr("Writing data to the CD/DVD..."));
            w.findChild<QProgressBar*>("progress")->setValue(42);
        }
        if (i == page_index::added_content) {
            // A file on the list: its size and the total in the language's units.
            const QString added = scratch.filePath("notes.txt");
            QFile f(added);
            if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(1500, 'n'));
            f.close();
            add_disc_item_for_path(w.findChild<QTreeWidget*>("disc_files"), added);
        }
        if (i == page_index::error) {
            // A reason as the rebuild gives it, through the wizard's own error event.
            const QString reason = QObject::tr("Unable to perform the operation.") + "\n" +
                                   QObject::tr("File too large for the image (4 GiB and more): %1")
                                       .arg(scratch.filePath("big.bin"));
            QCoreApplication::postEvent(&w, error_text_event(reason));
        }
        if (i == page_index::complete) {
            // A warning below the completion text, as a rebuild of a Joliet-only source gives it.
            auto* text = w.findChild<QLabel*>("complete_text");
            text->setText(text->text() + "<br><br><br>" +
                          QObject::tr("The source image %1 holds its long names only as Joliet names, which the "
                                      "rebuild does not read: its files keep their short ISO 9660 names.")
                              .arg(zant_settings().iso)
                              .toHtmlEscaped());
        }
        for (int k = 0; k < 5; ++k) app.processEvents();
        QString file = QString("%1/%2_page%3.png").arg(out, zant_settings().locale).arg(i, 2, 10, QChar('0'));
        QPixmap shot = w.grab();
        shots.append(shot);
        if (!shot.save(file)) {
            std::fprintf(stderr, "zant_screens: cannot save %s\n", qPrintable(file));
            return 1;
        }
    }
    w.stop_workers();
    // All pages on one sheet, three a row, for a quick look.
    if (!shots.isEmpty()) {
        const QSize one = shots.first().size();
        QPixmap sheet(one.width() * 3, one.height() * int((shots.size() + 2) / 3));
        sheet.fill(Qt::black);
        QPainter painter(&sheet);
        for (int i = 0; i < shots.size(); ++i) painter.drawPixmap((i % 3) * one.width(), (i / 3) * one.height(), shots[i]);
        painter.end();
        sheet.save(QString("%1/%2_all.png").arg(out, zant_settings().locale));
    }
    return 0;
}
