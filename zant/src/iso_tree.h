// The directory tree of an ISO 9660 image with its Rock Ridge names, modes and links, read without the
// file-system engine (the rebuilt image copies it).
#pragma once
#include <QString>
#include <cstdint>
#include <vector>

#include "reader.h"

// What the Rock Ridge entries of one directory record say. The entries are copies: they outlive the
// directory buffer they came from.
struct rock_ridge {
    QString name;                 // the NM name (continued parts joined), empty when none
    std::vector<uint8_t> px, sl;  // the PX entry and the SL entry (the last one), empty when none
    uint32_t child_link = 0;      // CL: the block of a directory moved out of a deep tree (0: none)
    bool relocated = false;       // RE: this directory is shown where its CL entry is, not here
};

// Scans the System Use area of one record of `length` bytes, and the continuation areas (CE) it names
// when an image is given; a malformed area ends the scan.
rock_ridge parse_rock_ridge(const uint8_t* record, uint32_t length, reader* image = nullptr);

struct iso_entry {
    QString iso_name;  // the identifier up to its first ";", Latin-1
    rock_ridge rr;
    uint8_t flags = 0;
    uint32_t extent = 0, length = 0;
    uint8_t date[7] = {};
    bool is_dir() const;
};

struct iso_dir_ref {
    uint32_t extent = 0, length = 0;
};

// The root directory of the primary volume descriptor; throws error_bad_format on a damaged one.
iso_dir_ref iso_root_dir(reader& image);
// The records of a directory but "." and "..", in their order; a record that would not fit its
// sector, or a directory outside the image, throws error_bad_format. A Rock Ridge child link comes
// back as the directory it links to; relocated directories are left out.
std::vector<iso_entry> iso_list_dir(reader& image, const iso_dir_ref& dir);
