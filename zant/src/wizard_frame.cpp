/*
 * Runs a dialog whose pages sit in a stacked widget, with a history of visited pages behind Back.
 * The constructor builds the rows and buttons, attach_pages must then supply the pages, and the
 * first show event presents the current one. Moves forward and back both end in showPage, which
 * updates the history, makes the page current, redoes title and buttons and emits the signal.
 * Per-page flags decide which pages are skipped and which buttons are enabled; changing one
 * refreshes the buttons at once.
 */
#include "wizard_frame.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName("<hr>");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}
}  // namespace

wizard_frame::wizard_frame(QWidget* parent) : QDialog(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    title_row_ = new QWidget(this);
    title_row_->setObjectName("title_row");
    title_row_->setAutoFillBackground(true);
    QPalette pal = title_row_->palette();
    pal.setColor(QPalette::Window, Qt::white);
    title_row_->setPalette(pal);
    title_layout_ = new QHBoxLayout(title_row_);
    title_ = new QLabel(title_row_);
    title_->setObjectName("title_label");
    QFont f = title_->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    title_->setFont(f);
    title_->setWordWrap(true);
    header_ = new QLabel(title_row_);
    header_->setObjectName("header_label");
    title_layout_->addWidget(title_, 1);
    title_layout_->addWidget(header_);
    layout_->addWidget(title_row_);
    layout_->addWidget(separator(this));

    layout_->addWidget(separator(this));
    auto* buttons = new QWidget(this);
    button_layout_ = new QHBoxLayout(buttons);
    help_ = new QPushButton(tr("&Help"), buttons);
    back_ = new QPushButton(tr("< &Back"), buttons);
    next_ = new QPushButton(tr("&Next >"), buttons);
    finish_ = new QPushButton(tr("&Finish"), buttons);
    cancel_ = new QPushButton(tr("Cancel"), buttons);
    help_->setObjectName("help_button");
    back_->setObjectName("back_button");
    next_->setObjectName("next_button");
    finish_->setObjectName("finish_button");
    cancel_->setObjectName("cancel_button");
    button_layout_->addWidget(help_);
    button_layout_->addStretch(1);
    button_layout_->addWidget(back_);
    button_layout_->addWidget(next_);
    button_layout_->addWidget(finish_);
    button_layout_->addSpacing(8);
    button_layout_->addWidget(cancel_);
    layout_->addWidget(buttons);
    next_->setDefault(true);

    // The calls are virtual, so a subclass's override of next or back runs.
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(finish_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void wizard_frame::attach_pages(QStackedWidget* pages) {
    pages_ = pages;
    // The frame's layout holds title row, line, line, buttons; index 2 puts the pages between the
    // two lines, and stretch 1 gives them the spare height.
    layout_->insertWidget(2, pages_, 1);
    history_.clear();
    // The first page becomes current quietly; it is shown (and `selected`) when the frame is shown.
    if (pageCount() > 0) {
        pages_->setCurrentIndex(0);
        history_.append(page(0));
    }
}

void wizard_frame::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only the first show with a page announces it; a later hide and show leaves page and history
    // alone.
    if (!shown_ && currentPage()) {
        shown_ = true;
        showPage(currentPage());
    }
}

int wizard_frame::pageCount() const { return pages_ ? pages_->count() : 0; }
QWidget* wizard_frame::page(int index) const { return pages_ ? pages_->widget(index) : nullptr; }
int wizard_frame::indexOf(QWidget* p) const { return pages_ ? pages_->indexOf(p) : -1; }
QWidget* wizard_frame::currentPage() const { return pages_ ? pages_->currentWidget() : nullptr; }
int wizard_frame::currentIndex() const { return pages_ ? pages_->currentIndex() : -1; }
QString wizard_frame::title(QWidget* p) const { return p ? p->windowTitle() : QString(); }

// The first write for a page creates its entry with the default flags; flags_of reads the same
// defaults without adding an entry.
wizard_frame::page_flags& wizard_frame::flags(QWidget* p) { return flags_[p]; }
wizard_frame::page_flags wizard_frame::flags_of(QWidget* p) const { return flags_.value(p); }

void wizard_frame::setAppropriate(QWidget* p, bool on) {
    flags(p).appropriate = on;
    updateButtons();
}
bool wizard_frame::appropriate(QWidget* p) const { return flags_of(p).appropriate; }
void wizard_frame::setBackEnabled(QWidget* p, bool on) {
    flags(p).back = on;
    updateButtons();
}
void wizard_frame::setNextEnabled(QWidget* p, bool on) {
    flags(p).next = on;
    updateButtons();
}
void wizard_frame::setFinishEnabled(QWidget* p, bool on) {
    flags(p).finish = on;
    updateButtons();
}
void wizard_frame::setHelpEnabled(QWidget* p, bool on) {
    flags(p).help = on;
    updateButtons();
}

void wizard_frame::showPage(QWidget* p) {
    // A null page or one outside the stack is ignored.
    if (!pages_ || indexOf(p) < 0) return;
    // Showing a page of the history again forgets what came after it.
    int i = history_.indexOf(p);
    if (i >= 0) {
        // With history A, B, C, showing B drops B and C, and the append below makes it A, B.
        history_.erase(history_.begin() + i, history_.end());
    }
    history_.append(p);
    pages_->setCurrentWidget(p);
    title_->setText(title(p));
    layOutTitleRow(title_layout_, title(p));
    layOutButtonRow(button_layout_);
    updateButtons();
    emit selected(title(p));
}

void wizard_frame::next() {
    int i = currentIndex();
    // With pages 0 to 4, page 1 current and 2 not appropriate, this stops at 3; with none left,
    // the page stays.
    while (++i < pageCount())
        if (appropriate(page(i))) break;
    if (i < pageCount()) showPage(page(i));
}

void wizard_frame::back() {
    if (history_.size() < 2) return;
    history_.removeLast();
    while (history_.size() > 1 && !appropriate(history_.last())) history_.removeLast();
    // showPage appends the page again, so it is taken out here. From A, B, C with B not
    // appropriate, C and B go and A is shown; the oldest entry is shown even when not appropriate.
    QWidget* p = history_.takeLast();
    showPage(p);
}

void wizard_frame::layOutTitleRow(QHBoxLayout*, const QString&) {}
void wizard_frame::layOutButtonRow(QHBoxLayout*) {}

void wizard_frame::updateButtons() {
    QWidget* p = currentPage();
    if (!p) return;
    page_flags f = flags_of(p);
    bool later = false;
    // Next needs a later appropriate page as well as the page's own flag, so it is disabled on the
    // last one.
    for (int i = currentIndex() + 1; i < pageCount() && !later; ++i) later = appropriate(page(i));
    back_->setEnabled(f.back && history_.size() > 1);
    next_->setEnabled(f.next && later);
    finish_->setVisible(f.finish);
    finish_->setEnabled(f.finish);
    help_->setEnabled(f.help);
}
