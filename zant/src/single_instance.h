// One running wizard per user: the instance lock decides, and a local socket lets a second start
// raise the first window.
#pragma once
#include <QObject>
#include <QString>
#include <functional>

#include "instance_lock.h"

class QLocalServer;

class single_instance : public QObject {
public:
    explicit single_instance(const QString& name);
    ~single_instance() override;
    // False for a second instance, which has asked the first to come to the front, and when the
    // lock file cannot be made at all (failure() then says why).
    bool owned() const { return lock_.owned(); }
    const QString& failure() const { return lock_.failure(); }
    // What the first instance does when a second start asks it to come to the front.
    void on_raise(std::function<void()> raise) { raise_ = std::move(raise); }

private:
    instance_lock lock_;
    QLocalServer* server_ = nullptr;
    std::function<void()> raise_;
};
