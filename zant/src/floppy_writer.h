// The worker that writes one floppy image onto the disk in a 3.5" drive, and the floppy drive list.
#pragma once
#include "reader.h"
#include "worker.h"

class QTreeWidget;

class floppy_writer : public worker {
public:
    void start_job(QObject* receiver, char drive, reader_ptr image);

protected:
    void work() override;

private:
    char drive_ = 'A';
    reader_ptr image_;
};

bool is_floppy_144(char drive);
void list_floppy_drives(QTreeWidget* list);
// Deletes voq.bat from the FAT12 volume on the disk; answers whether it was deleted.
bool delete_voq_bat(char drive);
