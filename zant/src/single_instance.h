// One running wizard per user: a lock file decides, and a local socket lets a second start raise the
// first window.
#pragma once
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QWidget;

class single_instance : public QObject {
public:
    explicit single_instance(const QString& name);
    ~single_instance() override;
    // False for a second instance, which has asked the first to come to the front, and when the
    // lock file cannot be made at all (failure() then says why).
    bool owned() const { return owned_; }
    // Empty, or the lock file's name and why it could not be made (a folder that cannot be written).
    const QString& failure() const { return failure_; }
    // The window the first instance raises when asked.
    void set_window(QWidget* window) { window_ = window; }

private:
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    QWidget* window_ = nullptr;
    bool owned_ = false;
    QString failure_;
};

inline const char* instance_name() { return "{5C2E8A17-94B3-4f6d-A0E2-3B7D19C4F862}"; }
