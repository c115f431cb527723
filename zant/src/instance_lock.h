// One running zant per user: a lock file in the temporary folder decides.
#pragma once
#include <QLockFile>
#include <QString>
#include <memory>

class instance_lock {
public:
    explicit instance_lock(const QString& name);
    // False when another zant holds the lock, and when the lock file cannot be made (failure() says).
    bool owned() const { return owned_; }
    // Empty, or the lock file's name and why it could not be made (a folder that cannot be written).
    const QString& failure() const { return failure_; }

private:
    std::unique_ptr<QLockFile> lock_;
    bool owned_ = false;
    QString failure_;
};

inline const char* instance_name() { return "{5C2E8A17-94B3-4f6d-A0E2-3B7D19C4F862}"; }
