// What the wizard reads of an ISO 9660 image: its volume identifier and the files of its root.
#pragma once
#include <QString>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "reader.h"

class error_bad_format : public std::runtime_error {
public:
    error_bad_format();
};

// The primary volume descriptor (2048 bytes); throws error_bad_format when there is none.
std::vector<uint8_t> iso_primary_descriptor(reader& image);
// Whether a supplementary volume descriptor carries a Joliet tree (UCS-2 escape sequence).
bool iso_has_joliet(reader& image);
// Whether the El Torito catalog names the UEFI platform (in its validation entry or a section).
bool iso_has_uefi_boot(reader& image);
// Whether the system area (the first 16 blocks, where a hybrid image has its MBR) holds anything.
bool iso_has_system_area(reader& image);
// The volume identifier of the primary volume descriptor, blanks at the end removed.
QString iso_volume_id(reader& image);
// The root file of that name (compared without case and without a ";1" version) as a reader over
// its bytes; throws error_bad_format when it is not there or the image is damaged.
reader_ptr iso_find_entry(const reader_ptr& image, const QString& name);
