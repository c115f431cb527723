// A small wizard frame: a title row, the pages in a stacked widget and the button row. Pages are
// reached by index: Next goes to the next appropriate page, Back to the page shown before; each page
// keeps its own Back, Next, Finish and Help enables. `selected` is emitted whenever a page becomes
// current.
#pragma once
#include <QDialog>
#include <QList>
#include <QMap>

class QLabel;
class QPushButton;
class QStackedWidget;
class QFrame;
class QHBoxLayout;
class QVBoxLayout;

class wizard_frame : public QDialog {
    Q_OBJECT
public:
    explicit wizard_frame(QWidget* parent = nullptr);

    // Takes the form's stacked widget of pages into the frame.
    void attach_pages(QStackedWidget* pages);
    QStackedWidget* pages() const { return pages_; }

    int pageCount() const;
    QWidget* page(int index) const;
    int indexOf(QWidget* page) const;
    QWidget* currentPage() const;
    int currentIndex() const;
    QString title(QWidget* page) const;

    void setAppropriate(QWidget* page, bool on);
    bool appropriate(QWidget* page) const;
    void setBackEnabled(QWidget* page, bool on);
    void setNextEnabled(QWidget* page, bool on);
    void setFinishEnabled(QWidget* page, bool on);
    void setHelpEnabled(QWidget* page, bool on);

    QPushButton* backButton() const { return back_; }
    QPushButton* nextButton() const { return next_; }
    QPushButton* finishButton() const { return finish_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* helpButton() const { return help_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* headerLabel() const { return header_; }
    QWidget* titleRow() const { return title_row_; }

    virtual void showPage(QWidget* page);

public slots:
    virtual void next();
    virtual void back();

signals:
    void selected(const QString& title);

protected:
    // Called after a page became current; the title row and the button row are laid out again.
    virtual void layOutTitleRow(QHBoxLayout* layout, const QString& title);
    virtual void layOutButtonRow(QHBoxLayout* layout);
    void updateButtons();
    void showEvent(QShowEvent* event) override;

private:
    struct page_flags {
        bool appropriate = true;
        bool back = true, next = true, finish = false, help = true;
    };
    page_flags& flags(QWidget* page);
    page_flags flags_of(QWidget* page) const;

    QVBoxLayout* layout_ = nullptr;
    QWidget* title_row_ = nullptr;
    QHBoxLayout* title_layout_ = nullptr;
    QHBoxLayout* button_layout_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* header_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QPushButton *help_, *back_, *next_, *finish_, *cancel_;
    QMap<QWidget*, page_flags> flags_;
    QList<QWidget*> history_;
    bool shown_ = false;
};
