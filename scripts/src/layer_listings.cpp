// The disk and partition listings: the column table and the bar-separated mount list.
#include <cstring>

#include "layer.h"
#include "lexmod/lexmod.h"
#include "base/ByteOrder.h"

namespace scripts {

namespace q = quorl;
using Vexl::LoadLe32;
using Vexl::StoreLe32;

namespace {
// File systems whose label the listings show.
bool labelShown(uint8_t code) {
  // Codes index kFsNames below, so labels are shown for FAT16, FAT12, FAT32, NTFS, Ext2FS, Ext3FS,
  // BeOS and HFS; HPFS (3) and the two swap entries (6 and 7), for example, get a blank column.
  switch (code) {
    case 0: case 1: case 2: case 4: case 5: case 8: case 10: case 23: return true;
    default: return false;
  }
}

// A file system code is the index here, so the order must stay and a new name goes at the end.
// Each name fills six characters; printList adds two spaces to reach its eight-character FS
// column.
const char* const kFsNames[] = {"FAT16 ", "FAT12 ", "FAT32 ", "HPFS  ", "NTFS  ", "Ext2FS", "LSwap ", "LSwap2",
                                "Ext3FS", "ReisFS", "BeOS  ", "CramFS", "Minix ", "UMSDos", "MSDos ", "is9660",
                                "VxFS  ", "RomFS ", "QNX4  ", "UDF   ", "JFS   ", "VEXL  ", "Hovlan", "HFS   "};

const char* fsName(uint8_t code) { return code < sizeof kFsNames / sizeof kFsNames[0] ? kFsNames[code] : "??????"; }

std::string padded(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Takes the 11 label bytes whatever they hold, then turns zero bytes into spaces. Without that,
// printing through c_str() would end the line at the first zero and lose the columns after it.
std::string labelText(const SnapPartition& p) {
  std::string s(reinterpret_cast<const char*>(q::at(p.rec, q::part::label)), 11);
  for (char& c : s)
    if (c == 0) c = ' ';
  return s;
}
}  // namespace

// Writes a caption at a fixed column. Shorter text before it is padded with spaces and longer text
// is cut at the column: a 12-character caption placed at 5 keeps 9 characters once the next one
// goes to 14. Lines stop at 255 characters, and a column of 256 or more is ignored.
void DiskLayer::placeText(std::string& line, const std::string& text, size_t column) {
  if (column >= 256) return;
  if (line.size() < column) line.append(column - line.size(), ' ');
  line.resize(column);
  line += text;
  if (line.size() > 255) line.resize(255);
}

std::string DiskLayer::formatSectors(uint32_t n) {
  char buf[64];
  // Clearing the low 11 bits does not move the limit: the larger unit starts at exactly 2097152
  // sectors. So 3145728 prints as 1.5 with message 861, while 1048576 prints as 512.0 with message
  // 860.
  if ((n & ~0x7FFu) > 0x1FFFFF) std::snprintf(buf, sizeof buf, "%.1f %s", n / 2097152.0, getMessage(861));
  else std::snprintf(buf, sizeof buf, "%.1f %s", n / 2048.0, getMessage(860));
  return buf;
}

void DiskLayer::printPartitionList(int disk, int partition, int mark, int short_form) {
  printList(disk, partition, mark, short_form);
}

// Runs in pass 3, or in any pass when mark is 1. A disk or entry of -1 selects all, other values
// are snapshot indexes. The result is the status of the last disk parameters query, or 0 when no
// disk matched.
uint32_t DiskLayer::printList(int disk, int entry, int mark, int short_form) {
  if (!ctx || (ctx->pass_number != 3 && mark != 1)) return 0;
  uint32_t st = 0;
  for (size_t di = 0; di < disks.size(); ++di) {
    if (disk != -1 && size_t(disk) != di) continue;
    const SnapDisk& d = disks[di];
    std::array<uint8_t, q::kDiskParametersSize> params{};
    q::put(params, q::diskparams::disk_id, d.id());
    st = act(q::kDiskParameters, params.data(), q::kDiskParametersSize);
    std::string title, unchangeable;
    if (st == 0 && (q::get(params, q::diskparams::flags367) & q::diskparams::kUnchangeable)) {
      const char* why = reinterpret_cast<const char*>(q::at(params, q::diskparams::unchangeable_why));
      unchangeable = std::string(why, strnlen(why, q::diskparams::unchangeable_why.width));
    }
    if (st == 0) {
      namespace dp = q::diskparams;
      // Dynamic is tested before removable, so a disk with both flags gets message 304.
      uint32_t msg = (q::get(params, dp::flags367) & dp::kDynamic)     ? 304
                     : (q::get(params, dp::flags366) & dp::kRemovable) ? 303
                                                                      : 302;
      title = std::string(getMessage(msg)) + " ";
    }
    title += getMessage(136);
    ctx->print(kStdout, mark ? "* %s %d:\n" : "%s %d:\n", title.c_str(), int(di));
    if (!unchangeable.empty()) ctx->print(kStdout, "%s\n", unchangeable.c_str());
    size_t l = mark ? 2 : 0;
    std::string head;
    if (mark) placeText(head, "*", 0);
    // Column offsets follow the field widths of the full rows below: 3 for the number, 2 for the
    // letter, 9 for the kind, 8 for the file system, 12 for the size, 7 for each of the two flags,
    // 11 for the label and 11 for the used size. Changing one width means moving every later
    // caption.
    placeText(head, "N", l);
    placeText(head, "L", l + 3);
    placeText(head, getMessage(256), l + 5);
    placeText(head, "FS", l + 14);
    placeText(head, getMessage(230), l + 22);
    placeText(head, getMessage(94), l + 34);
    placeText(head, getMessage(90), l + 41);
    placeText(head, getMessage(176), l + 48);
    placeText(head, getMessage(269), l + 59);
    placeText(head, getMessage(158), l + 70);
    ctx->print(kStdout, "%s\n", head.c_str());
    for (size_t pi = 0; pi < d.parts.size(); ++pi) {
      if (entry != -1 && size_t(entry) != pi) continue;
      const SnapPartition& p = d.parts[pi];
      char buf[64];
      std::string line;
      std::snprintf(buf, sizeof buf, mark ? "* %d  " : "%-2d ", int(pi));
      line += buf;
      uint16_t letter = p.driveLetter();
      if (uint32_t n = q::part::driveLetterNumber(letter)) {
        std::snprintf(buf, sizeof buf, "%c ", char(n + 64));
        line += buf;
      } else {
        line += "  ";
      }
      bool plain = p.isFree() || p.isExtended() || !p.isFormatted();
      line += p.isPrimary() ? (p.isExtended() ? "Extended " : "Primary  ") : " Logical ";
      if (p.isFree()) line += "Free    ";
      else if (p.isExtended()) line += "        ";
      else if (p.isFormatted()) line += std::string(fsName(p.fsCode())) + "  ";
      else line += "Unform  ";
      std::string size = formatSectors(p.size());
      line += size + "   ";
      if (size.size() < 9) line += std::string(9 - size.size(), ' ');
      if (!short_form) {
        if (plain) line += "              ";
        else {
          line += (p.state() & q::part::kStateActive) ? "Yes    " : "No     ";
          line += (p.state() & q::part::kStateHidden) ? "Yes    " : "No     ";
        }
      }
      if (plain || !labelShown(p.fsCode())) line += "           ";
      else line += padded(labelText(p), 11);
      if (!short_form && !plain) {
        std::string used = formatSectors(p.used());
        line += used + "  ";
        if (used.size() < 9) line += std::string(9 - used.size(), ' ');
        line += formatSectors(p.unused());
      } else if (!short_form) {
        line += "        ";
      }
      ctx->print(kStdout, "%s\n", line.c_str());
    }
    ctx->print(kStdout, "\n");
  }
  return st;
}

// Prints in pass 3 only. Each row has 11 fields, every one closed by a bar, and fields without a
// value stay empty so a reader can split by position. The returned status is that of the last
// details query.
uint32_t DiskLayer::printMountList(int disk, int entry) {
  if (!ctx || ctx->pass_number != 3) return 0;
  uint32_t st = 0;
  for (size_t di = 0; di < disks.size(); ++di) {
    if (disk != -1 && size_t(disk) != di) continue;
    const SnapDisk& d = disks[di];
    ctx->print(kStdout, "Disk %d:\n", int(di));
    for (size_t pi = 0; pi < d.parts.size(); ++pi) {
      if (entry != -1 && size_t(entry) != pi) continue;
      const SnapPartition& p = d.parts[pi];
      std::array<uint8_t, q::kPartitionDetailsSize> det{};
      q::put(det, q::details::id, p.id());
      st = act(q::kPartitionDetails, det.data(), q::kPartitionDetailsSize);
      bool plain = p.isFree() || p.isExtended() || !p.isFormatted();
      std::string line = std::to_string(pi) + " | ";
      line += p.isPrimary() ? (p.isExtended() ? "Extended | " : "Primary | ") : "Logical | ";
      if (p.isFree()) line += "Free | ";
      else if (p.isExtended()) line += "| ";
      else if (p.isFormatted()) line += std::string(fsName(p.fsCode())) + " | ";
      else line += "Unformatted | ";
      // A failed details query still writes two bars, which keeps the size in the sixth field.
      if (st == 0) {
        line += std::to_string(q::get(det, q::details::start)) + " | ";
        line += std::to_string(q::get(det, q::details::end)) + " | ";
      } else {
        line += "| | ";
      }
      line += formatSectors(p.size()) + " | ";
      line += (!plain && (p.state() & q::part::kStateActive)) ? "Active | " : "| ";
      line += (!plain && (p.state() & q::part::kStateHidden)) ? "Hidden | " : "| ";
      if (plain || !labelShown(p.fsCode())) line += "| ";
      else line += padded(labelText(p), 11) + " | ";
      if (plain) line += "| | ";
      else
        line += formatSectors(p.used()) + " | " + formatSectors(p.unused()) + " | ";
      ctx->print(kStdout, "%s\n", line.c_str());
    }
    ctx->print(kStdout, "\n");
  }
  return st;
}

}  // namespace scripts
