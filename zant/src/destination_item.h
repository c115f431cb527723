// Entries of the destination list: each knows the drive identity the workers are started with.
#pragma once
#include <QTreeWidgetItem>

class destination_item : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    virtual int identity() const = 0;
};

inline constexpr int emulator_identity = 237;
