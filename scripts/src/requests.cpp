/*
 * Answers the requests an engine raises while a script runs. Interp::engineRequest passes the type
 * and an untyped parameter to engineRequestCallback, where the type decides whether the parameter
 * is a number, a text or a little-endian record, and what the answer means. Yes-or-no questions go
 * through confirm or ask to Interp::askUser, path questions edit the engine's own buffer or
 * record, and the report types build a text from a record. The requests share the process-wide
 * RequestState and the code page cache, which bindCodePages must set before type 37 can be served.
 */
#include "requests.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>

#include "interp.h"
#include "layer.h"
#include "lexmod/lexmod.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts {

using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::LoadLe64;
using Vexl::StoreLe32;

// One state for the whole process, created at the first call, so all interpreters share it.
RequestState& requestState() {
  static RequestState s;
  return s;
}

namespace {

// Borrowed and not freed here. While it is null, request type 37 is answered with 0.
CodePageCache* g_cache = nullptr;

// The attribute makes the compiler check arguments against literal formats. It sits on a
// declaration of its own because GCC does not take it there on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // A result is cut at 4095 characters, so long reports are joined from several calls and not
  // formatted in one.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The message as a format: our own messages hold the placeholders the callers pass.
const char* M(uint32_t n) { return getMessage(n); }

// Some requests carry a plain number in place of an address; its low 32 bits are taken and nothing
// is read through the pointer.
uint32_t number(void* parameter) { return uint32_t(reinterpret_cast<uintptr_t>(parameter)); }

// Reads at most max bytes, so a fixed field filled to its end without a terminator, such as the
// 20-byte ones in the operation report, is still read within its bounds. Null gives an empty text.
std::string text(const void* p, size_t max = 4096) {
  if (!p) return std::string();
  const char* s = static_cast<const char*>(p);
  return std::string(s, strnlen(s, max));
}

// The steps of a confirmation: with confirmations off the automatic value, else the question with
// the answers of message 1031.
int32_t confirm(Interp& I, const std::string& question, int32_t automatic, bool line_end = true) {
  if (I.ctx.confirm_off) return automatic;
  // Outside pass 3 askUser returns 1 without asking, so the result is 1 there even when the
  // automatic value is 0.
  return I.askUser((question + (line_end ? "\n" : "")).c_str(), 0, M(1031)) == 1 ? 1 : 0;
}

// A question asked even with confirmations off.
int32_t ask(Interp& I, const std::string& question) {
  // It differs from confirm only with confirmations off; outside pass 3 it too yields 1 without a
  // question.
  return I.askUser((question + "\n").c_str(), 0, M(1031)) == 1 ? 1 : 0;
}

std::string dashes() { return std::string(64, '-') + "\n"; }
std::string label(uint32_t n) { return std::string(M(n)) + ": "; }

// Types 11 and 14: a new path over the engine's buffer (260 bytes).
int32_t pathQuestion(Interp& I, uint32_t message, char* buffer) {
  if (!buffer) return 0;
  I.force_output = true;
  I.logPrintf(kStdout, "%s\n", M(message));
  I.logPrintf(kStdout, M(1026), "");
  I.logPrintf(kStdout, "[%s]:", text(buffer, 259).c_str());
  I.force_output = false;
  std::string line;
  // The end of input, an empty line and "exit" all answer 0 and leave the engine's buffer as it
  // was.
  if (!I.readConsoleLine(line, 260) || line.empty()) return 0;
  if (Interp::strPrefixEqualNoCase(line, "exit", 4)) return 0;
  normalizeSlashes(line);
  // The path and its terminator must fit the 260 bytes, hence 259 characters; the copy below
  // includes the terminator.
  if (line.size() > 259) line.resize(259);
  std::memcpy(buffer, line.c_str(), line.size() + 1);
  return 1;
}

// Types 256 and 257: the record is reached through the pointer the parameter points at.
int32_t locationQuestion(Interp& I, uint32_t message, uint8_t** where) {
  // The record holds its size at 0, the kind at 4, the disk at 8, the partition's index at 12, the
  // primary flag at 16, a resize token at 52 and the path from 56. An answer of 1 means the
  // location may be used, either unchanged or rewritten; 0 refuses it.
  if (!where || !*where) return 0;
  uint8_t* rec = *where;
  uint32_t size = LoadLe32(rec);
  // The 56 bytes before the path and one byte for its terminator are the least a record can have.
  if (size < 57) return 0;
  uint32_t kind = LoadLe32(rec + 4);
  std::string path = text(rec + 56, size - 56);
  std::string place = path;
  if (kind == 3) {
    const char* head = rec[16] ? "vexl://hard%lu/primary%lu" : "vexl://hard%lu/logical%lu";
    place = format(head, (unsigned long)LoadLe32(rec + 8), (unsigned long)LoadLe32(rec + 12)) +
            (!path.empty() && path[0] == '/' ? "" : "/") + path;
  }
  I.force_output = true;
  I.logPrintf(kStdout, "%s\n", M(message));
  I.force_output = false;
  int a = I.askUser(format(M(1033), place.c_str()).c_str(), 1, "1/2/3");
  if (a == 1) return 1;
  if (a != 2 || I.promptTargetLocation() < 0) return 0;
  const TargetLocation& t = I.output.target;
  std::string new_path = t.location_text;
  normalizeSlashes(new_path);
  uint32_t new_kind = 0, disk = 0, index = 0;
  bool primary = true;
  // A disk number can also be set when on_disk is 0. The partition is then looked up just to find
  // its drive letter.
  if (t.on_disk == 1 || t.disk_number >= 0) {
    if (!I.disks) return 0;
    uint32_t disk_id = I.disks->findDiskByNumber(t.disk_number);
    uint32_t part = 0;
    if (disk_id && t.partition_number >= 0) part = I.disks->findPartitionByNumber(disk_id, t.partition_number);
    else if (disk_id && t.primary_number >= 0) part = I.disks->selectPrimaryByNumber(disk_id, t.primary_number, true);
    else if (disk_id && t.logical_number >= 0) part = I.disks->selectPrimaryByNumber(disk_id, t.logical_number, false);
    if (!part) return 0;
    if (t.on_disk == 1) {
      if (new_path.empty()) return 0;
      uint32_t number = 0, position = 0;
      // The record stores an index among the primary or the logical partitions, so an overall
      // partition number has to be translated first. This also sets the primary flag.
      if (t.partition_number >= 0) {
        if (I.disks->partitionIndexOf(part, number, primary, position) != 0) return 0;
        index = number;
      } else {
        primary = t.primary_number >= 0;
        index = uint32_t(primary ? t.primary_number : t.logical_number);
      }
      new_kind = 3;
      disk = uint32_t(t.disk_number);
    } else {
      std::array<uint8_t, quorl::kPartitionDetailsSize> d;
      if (!I.disks->readDetails(part, d)) return 0;
      uint16_t letter = quorl::get(d, quorl::details::drive_letter);
      if (letter == quorl::part::kNoDriveLetter) return 0;
      // Letters are counted from 1, and adding 0x60 gives the lower-case character: 3 becomes 'c'.
      new_path = format("%c:%s", char(letter + 0x60), new_path.c_str());
    }
  }
  // A path of 10 characters needs 67 bytes. A larger record comes from the function registered
  // under the token at 52, and without one the answer is 0. The old pointer must not be used after
  // the call, so both rec and the engine's pointer are replaced before anything is written.
  if (new_path.size() + 57 > size) {
    auto* fn = kit::TokenTable::Instance().LookupAs<LocationResizeFn>(LoadLe32(rec + 52), kTokenLocationResize);
    uint8_t* moved = fn && *fn ? (*fn)(rec, uint32_t(new_path.size() + 57)) : nullptr;
    if (!moved) return 0;
    rec = moved;
    *where = rec;
    StoreLe32(rec, uint32_t(new_path.size() + 57));
  }
  // The fields are written only once nothing more can fail, so a refusal on the way leaves the
  // record's contents untouched.
  StoreLe32(rec + 4, new_kind);
  if (new_kind == 3) {
    StoreLe32(rec + 8, disk);
    StoreLe32(rec + 12, index);
    rec[16] = primary ? 1 : 0;
  }
  std::memcpy(rec + 56, new_path.c_str(), new_path.size() + 1);
  return 1;
}

// tm counts months from 0 and years from 1900, hence the additions. When the clock can't convert
// the time the text is empty, and the operation report leaves the line out.
std::string timeText(Interp& I, uint32_t t) {
  std::tm tm{};
  if (!I.svc.clock->localTime(int64_t(t), tm)) return std::string();
  return format("%02d.%02d.%d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
}

// The wipe report's file: the folder of the WIPE statement completed with the name.
std::string reportPath(const std::string& folder, const std::string& name) {
  // A folder ending in '/' or ':' gets the name added: "a/" gives "a/" and the name, "c:" gives
  // "c:/" and the name. Anything else is taken as the path of the file itself, and an empty folder
  // means no report.
  if (folder.empty()) return std::string();
  if (folder.back() == '/') return folder + name;
  if (folder.back() == ':') return folder + "/" + name;
  return folder;
}

int32_t wipeReport(Interp& I, const uint8_t* rec) {
  if (!rec) return 0;
  std::tm tm{};
  I.svc.clock->localTime(I.svc.clock->now(), tm);
  std::string name = format("wipe_%02d%02d%02d_%02d%02d.log", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min);
  std::string path = reportPath(requestState().wipe_report_folder, name);
  if (path.empty()) return 0;
  std::FILE* f = nullptr;
  bool existed = false;
  // Repeats until a file opens for appending. With confirmations off a failed attempt ends the
  // report, since nobody can be asked for another path.
  for (;;) {
    std::string host = path;
    if (I.disks) {
      std::unique_ptr<Location> loc;
      // Without a plain host path the name is cleared, which skips the open and leads to the
      // question for a new path.
      if (I.disks->resolveLocation(path, loc, host) != 0 || loc->vexl || loc->orv) host.clear();
    }
    if (!host.empty()) {
      struct stat st;
      // This must come before fopen, because append mode creates the file. The result decides
      // whether the heading is written, so a report added to an existing file gets none.
      existed = ::stat(host.c_str(), &st) == 0;
      f = std::fopen(host.c_str(), "a");
      if (f) {
        path = host;
        break;
      }
    }
    if (I.ctx.confirm_off) return 0;
    I.force_output = true;
    I.logPrintf(kStdout, "Enter new path to store report.\n");
    I.logPrintf(kStdout, M(1026), "");
    I.force_output = false;
    std::string line;
    // The end of input is an answer too: no report.
    if (!I.readConsoleLine(line, 260) || Interp::strPrefixEqualNoCase(line, "exit", 4)) return 0;
    normalizeSlashes(line);
    path = reportPath(line, name);
    if (path.empty()) path = line;
  }
  std::string report;
  if (!existed) report += format(M(1982), M(1135)) + "\n" + M(1983) + "\n\n";
  uint32_t disk = LoadLe32(rec + 8);
  auto* runs = kit::TokenTable::Instance().LookupAs<SectorRuns>(LoadLe32(rec + 120), kTokenSectorRuns);
  report += formatOperationReport(I, rec) + "\n";
  report += formatBadRangeList(runs, disk) + "\n";
  report += formatSectorDump(I, disk, LoadLe32(rec + 24), LoadLe32(rec + 28)) + "\n";
  // One report is cut at 51200 bytes before it is written.
  if (report.size() > 51200) report.resize(51200);
  bool whole = std::fwrite(report.data(), 1, report.size(), f) == report.size();
  // fclose stands first so that it runs even after a short write. Its result counts too, because
  // buffered data may fail only when the file is closed. The path is announced only when both
  // succeeded.
  whole = std::fclose(f) == 0 && whole;
  if (whole) {
    I.logPrintf(kStdout, M(1319), path.c_str());
    I.logPrintf(kStdout, "\n");
  }
  return 0;
}

int32_t fileSystemReport(Interp& I, const uint8_t* r) {
  if (!r) return 0;
  auto u32 = [&](size_t at) { return LoadLe32(r + at); };
  uint32_t kind = u32(0), fs = u32(4);
  static const struct {
    uint32_t code;
    const char* name;
  } names[] = {{2, "NTFS"},   {4, "HPFS"},   {8, "Ext2FS"},   {16, "FAT12"},
               {32, "FAT16"}, {64, "FAT32"}, {512, "ReiserFS"}};
  std::string fs_name = M(198);
  for (const auto& n : names)
    if (n.code == fs) fs_name = n.name;
  std::string out = format("\n%s:\n", M(1751));
  // The kinds 1, 2 and 4 are message numbers as well; any other kind is shown with message 1752.
  out += format("%s%s\n", M(1757), M(kind == 1 || kind == 2 || kind == 4 ? kind : 1752));
  out += format("%s%s\n\n", M(1758), fs_name.c_str());
  auto size = [](uint64_t v) { return formatSize(v, 2, true); };
  // The cast comes before the product because two 32-bit factors can exceed 32 bits: 4096 times
  // 2000000 is 8192000000.
  out += format("%s%s\n", M(1759), size(uint64_t(u32(16)) * u32(8)).c_str());
  out += format("%s%lu\n", M(1760), (unsigned long)u32(20));
  out += format("%s%lu\n", M(1761), (unsigned long)u32(28));
  out += format("%s%s\n", M(1762), size(uint64_t(u32(32)) * u32(16)).c_str());
  if (fs == 2) {
    // The second byte is padded to two digits, so 3 and 1 print as "3.01".
    out += format("%s%d.%02d\n", M(1770), r[84], r[85]);
    out += format("%s%s\n", M(1767), size(LoadLe64(r + 56)).c_str());
    out += format("%s%s\n", M(1768), size(LoadLe64(r + 64)).c_str());
    out += format("%s%lu\n", M(1769), (unsigned long)u32(72));
  }
  out += format("%s%s\n\n", M(1763), size(uint64_t(u32(12)) * u32(16)).c_str());
  out += format("%s%lu\n", M(1764), (unsigned long)u32(16));
  out += format("%s%lu\n", M(1765), (unsigned long)u32(8));
  out += format("%s%lu\n", M(1766), (unsigned long)u32(12));
  out += "\n";
  I.force_output = true;
  I.logPrintf(kStdout, "%s", out.c_str());
  I.force_output = false;
  return 0;
}

}  // namespace

// The number is rounded down to whole units, largest unit first. The steps value is the last table
// row that may be used: with 2, the value 5000000 prints 4 with message 860, and 500 prints 0 with
// message 859, because the bytes row is out of reach.
std::string formatSize(uint64_t value, int steps, bool with_unit) {
  static const struct {
    uint64_t unit;
    uint32_t message;
  } units[] = {{1ull << 30, 861}, {1ull << 20, 860}, {1ull << 10, 859}, {1, 1330}};
  size_t pick = 0;
  // From 4 GiB up the search is skipped and the first unit, 1 << 30, is used whatever steps says.
  if (value < (1ull << 32)) {
    for (size_t i = 0; i < 4 && int(i) <= steps; ++i) {
      pick = i;
      if (value >= units[i].unit) break;
    }
  }
  std::string out = format("%llu ", (unsigned long long)(value / units[pick].unit));
  if (with_unit) out += M(units[pick].message);
  return out;
}

// Reads the same record as wipeReport, by fixed offsets, and joins two sections: what was
// processed, then how. Empty labels and unreadable times drop their lines.
std::string formatOperationReport(Interp& I, const uint8_t* r) {
  auto u32 = [&](size_t at) { return LoadLe32(r + at); };
  std::string out = dashes() + M(1975) + "\n" + dashes();
  out += label(1854);
  if (u32(0) == 0) {
    out += format("%s %lu", M(423), (unsigned long)u32(8));
  } else {
    // The first nonzero field decides, so the one at 16 wins over the one at 20, and message 83
    // remains when both are zero.
    uint32_t kind = u32(16) ? 1396 : u32(20) ? 389 : 83;
    out += format("%s %s %lu", M(kind), M(201), (unsigned long)u32(12));
  }
  out += "\n" + format("%s %lu\n", M(403), (unsigned long)u32(32));
  std::string fs = text(r + 40, 20), lab = text(r + 60, 20);
  if (!fs.empty()) out += format(M(494), fs.c_str());
  if (!lab.empty()) out += format(M(495), lab.c_str());
  out += label(1978) + M(u32(4) ? 283 : 281) + "\n";
  std::string start = timeText(I, u32(112)), end = timeText(I, u32(116));
  if (!start.empty()) out += label(1980) + start + "\n";
  if (!end.empty()) out += label(1981) + end + "\n";
  if (u32(124) != 0) out += label(146) + getErrorDescription(u32(124)) + "\n";
  out += "\n" + dashes() + M(1976) + "\n" + dashes();
  // The record holds a token and not an address; the table gives the method's description back, or
  // null. Both cases are handled below, where null prints an empty name and zeros.
  const uint8_t* method =
      kit::TokenTable::Instance().LookupAs<const uint8_t>(u32(106), kTokenWipeMethod);
  uint16_t percent = LoadLe16(r + 110);
  // A nonzero field at 100 means the pattern and the count are in the record itself, at 104 and
  // 105, and the method table is not used for the text.
  if (u32(100) != 0) {
    out += label(1958) + M(1950) + "\n";
    uint8_t pattern = r[104];
    // Codes below '!' are shown as '^', because control characters and the blank would spoil the
    // line: 0x41 prints as 0x41 ('A') and 0x0A as 0xA ('^').
    out += format("%s %d, %s", M(1956), 1, M(451)) + " " +
           format("0x%X ('%c')\n", pattern, pattern < '!' ? '^' : char(pattern));
    out += format("%s %d, %s", M(1956), 1, M(450)) + " " + format("%d\n", r[105]);
    out += std::string(M(1447)) + " " + format("%d%%\n", percent);
  } else {
    std::string name = method ? text(method + 4, 64) : std::string();
    out += label(1958) + name + "\n";
    out += std::string(M(450)) + " " + format("%d\n", method ? method[13] : 0);
    out += std::string(M(1974)) + " " + format("%d\n", method ? method[12] : 0);
    if (percent != 0) out += std::string(M(1447)) + " " + format("%d%%\n", percent);
  }
  return out;
}

std::string formatBadRangeList(SectorRuns* runs, uint32_t disk) {
  std::string out = dashes() + M(1977) + "\n" + dashes();
  uint64_t total = 0;
  // Without a run source, or without a list for this disk, the section keeps its heading and shows
  // a total of 0.
  SectorRunList* list = runs && runs->available() ? runs->runsOf(disk) : nullptr;
  if (list) {
    uint32_t end = list->covered();
    uint32_t at = 0, first = 0, last = 0;
    bool any = false;
    // Bounded: every run moves the start past itself.
    while (at <= end && end > 0 && list->next(at, end, first, last) && last >= first && first >= at) {
      out += format("%s %#x - %#x\n", M(1173), first, last);
      total += last - first;
      any = true;
      // After the highest sector number last + 1 would wrap to 0 and the walk would start again.
      if (last == UINT32_MAX) break;
      at = last + 1;
    }
    if (any && total != 0) out += "\n";
  }
  return out + format("%s: %lu\n", M(1979), (unsigned long)total);
}

std::string formatSectorDump(Interp& I, uint32_t disk, uint32_t first, uint32_t count) {
  std::string out = dashes() + M(343) + "\n" + dashes();
  if (!I.disks || count == 0) return out;
  // Samples from the beginning, the middle and the end: first 100 with count 10 gives the sectors
  // 100, 104 and 109.
  const uint32_t sectors[] = {first, first + count / 2 - 1, first + count - 1};
  uint8_t buffer[512];
  // The request record has a 32-bit field for the buffer, so a token stands in for its address.
  // The buffer lives on the stack, so the token has to be released before returning.
  uint32_t token = kit::TokenTable::Instance().Issue(buffer, kTokenSectorBuffer);
  for (int i = 0; i < 3; ++i) {
    uint8_t rec[172] = {};
    StoreLe32(rec, disk);
    StoreLe32(rec + 4, sectors[i]);
    StoreLe32(rec + 8, 1);
    StoreLe32(rec + 168, token);
    // A sector that can't be read is left out and the others are still tried. A zero token skips
    // all reads.
    if (!token || I.disks->actWith(0, quorl::kReadSectors, rec, sizeof rec) != 0) continue;
    if (i > 0) out += "\n";
    out += std::string(M(1708)) + format(" 0x%08X", sectors[i]) + "\n" + dashes();
    for (int line = 0; line < 32; ++line) {
      for (int b = 0; b < 16; ++b) out += format("%02X ", buffer[line * 16 + b]);
      out += "\n";
    }
  }
  if (token) kit::TokenTable::Instance().Release(token, kTokenSectorBuffer);
  return out;
}

// The meaning of the result depends on the type: mostly 1 for yes and 0 for no, but some types
// return a choice counted from 0. An unknown type answers 0. The number n is computed for every
// type and means something only where the parameter is not an address.
int32_t engineRequestCallback(Interp& I, uint32_t type, void* parameter) {
  bool pass3 = I.ctx.pass_number == 3;
  uint32_t n = number(parameter);
  switch (type) {
    case 1: {
      std::string t;
      if (n == 0) t = M(976);
      for (uint32_t bit = 0; bit <= 22; ++bit) {
        if (!(n & (1u << bit))) continue;
        // Bits 0 to 9 map to messages 977 to 986, bit 10 to 999, and bits 11 to 22 run downwards
        // from 998 to 987. With several bits set, each message gets a line of its own.
        uint32_t msg = bit <= 9 ? 977 + bit : bit == 10 ? 999 : 998 - (bit - 11);
        t += (t.empty() ? "" : "\n") + std::string(M(msg));
      }
      return confirm(I, t, 1);
    }
    case 2:
      I.logPrintf(kStdout, M(1009), int(n + 1));
      return 3;
    case 3:
      if (n == 0) return confirm(I, M(1000), 1);
      if (n == 1) return confirm(I, M(1001), 1);
      if (n == 2) {
        if (I.ctx.confirm_off) return 1;
        // Both questions must be agreed to, and a refusal of the first skips the second.
        return ask(I, M(1000)) == 1 && ask(I, M(1002)) == 1 ? 1 : 0;
      }
      return 0;
    case 4: return confirm(I, M(1010), 1);
    // With confirmations off the engine's own number is returned as the answer.
    case 6: return confirm(I, std::string(M(1011)) + M(n ? 1012 : 1013) + M(1014), int32_t(n));
    case 7: return confirm(I, M(1015), 1);
    case 8: return ask(I, std::string(M(1016)) + M(1014));
    case 9: return confirm(I, std::string(M(1017)) + text(parameter ? static_cast<uint8_t*>(parameter) + 16 : nullptr), 1);
    case 10: return 1;
    case 11:
    case 14:
      if (!pass3) return 0;
      return pathQuestion(I, type == 11 ? 1018 : 1019, static_cast<char*>(parameter));
    case 15: {
      char* buffer = static_cast<char*>(parameter);
      if (!buffer) return 0;
      if (I.ctx.confirm_off) {
        std::string want = requestState().delete_label;
        std::string have(buffer, 11);
        // The label field is 11 bytes padded with blanks and has no terminator, so the wanted
        // label is brought to the same form before comparing: "DATA" gets seven blanks.
        want.resize(11, ' ');
        return want == have ? 1 : 0;
      }
      if (confirm(I, M(1020), 1) != 1) return 0;
      I.force_output = true;
      I.logPrintf(kStdout, "%s%.11s ", M(1021), buffer);
      I.force_output = false;
      std::string line;
      I.readConsoleLine(line, 260);
      // The blanks go in first so that a short answer is padded. At the end of input the line is
      // empty and the whole field stays blank.
      std::memset(buffer, ' ', 11);
      std::memcpy(buffer, line.data(), std::min<size_t>(line.size(), 11));
      return 1;
    }
    case 37: {
      if (!g_cache || !I.disks) return 0;
      return engineGetCodePageConverter(*g_cache, static_cast<uint8_t*>(parameter), I.disks->settings);
    }
    case 51:
    case 56:
    case 57:
    case 52:
    case 54: {
      if (I.ctx.confirm_off) return 1;
      std::string t;
      if (type == 52) {
        const uint8_t* r = static_cast<const uint8_t*>(parameter);
        t = r ? format(M(1093), "", int(r[6]), unsigned(LoadLe32(r))) : std::string();
      } else if (type == 54) {
        t = M(1094);
      } else {
        t = format(M(type == 51 ? 1092 : type == 56 ? 1120 : 1121), text(parameter).c_str());
      }
      // The text is printed here and askUser gets an empty question, so outside pass 3 the text
      // still appears although no answer is read.
      I.force_output = true;
      I.logPrintf(kStdout, "%s", t.c_str());
      I.force_output = false;
      return I.askUser("", 0, M(1031)) == 1 ? 1 : 0;
    }
    case 53: return 1;
    case 55: {
      char* t = static_cast<char*>(parameter);
      if (!t) return 0;
      size_t len = strnlen(t, 64);
      // The buffer is 64 bytes. At the longest accepted length, 62, the added '0' lands at 62 and
      // the terminator at 63.
      if (len >= 63) return 0;
      t[len] = '0';
      t[len + 1] = '\0';
      return 1;
    }
    case 256:
    case 257:
      if (!pass3) return 0;
      return locationQuestion(I, type == 256 ? 1018 : 1019, static_cast<uint8_t**>(parameter));
    case 258:
      if (!pass3) return 0;
      if (n == 0) return ask(I, M(1022));
      if (n == 1) return ask(I, M(1023));
      if (n == 2) return I.askUser(M(213), 0, M(1062)) - 1;
      return 0;
    case 259: {
      if (!pass3) return 1;
      // Set before the confirmation check, so that the request is noted even when it is answered
      // automatically.
      requestState().retry_asked = true;
      if (I.ctx.confirm_off) return 2;
      const uint8_t* r = static_cast<const uint8_t*>(parameter);
      int a = r ? int(LoadLe32(r)) : 0, b = r ? int(LoadLe32(r + 4)) : 0;
      I.force_output = true;
      I.logPrintf(kStdout, M(1024), a, a, b, b);
      I.force_output = false;
      // The choices 1, 2 and 3 become 0, 1 and 2, so the automatic 2 above equals the third
      // choice.
      return I.askUser(M(1025), 1, "1/2/3") - 1;
    }
    case 265: return I.ctx.confirm_off ? 1 : confirm(I, format(M(200), text(parameter).c_str()), 1, false);
    case 266:
      I.logPrintf(kStdout, "%s\n", M(300));
      return 1;
    case 267:
      if (parameter) {
        StoreLe32(static_cast<uint8_t*>(parameter) + 12, 0);
        StoreLe32(static_cast<uint8_t*>(parameter) + 16, 2);
      }
      return 1;
    case 268:
      I.logPrintf(kStdout, "%s\n", M(208));
      return 1;
    case 269: {
      if (I.ctx.confirm_off) return 0;
      std::string t = parameter ? text(static_cast<uint8_t*>(parameter) + 20, 1024) : std::string();
      size_t colon = t.find_last_of(':');
      if (colon != std::string::npos) t = t.substr(colon + 1);
      int a = I.askUser(format(M(170), t.c_str()).c_str(), 0, M(1063));
      // The first answer gives 1, the third -1 and the second 0.
      return a == 1 ? 1 : a == 3 ? -1 : 0;
    }
    case 270: return ask(I, format(M(172), text(parameter).c_str()));
    case 273: {
      static const uint32_t classes[] = {143, 146, 144, 145};
      // The top two bits pick one of the four class texts and the low 24 bits are the message
      // number: 0x80000012 uses message 144 and message 18. Bits 28 and 29 decide below which
      // answers are offered.
      std::string t = format("%s:%s", M(classes[n >> 30]), M(n & 0xFFFFFF));
      if (I.ctx.confirm_off) {
        I.logPrintf(kStdout, "%s\n", t.c_str());
        return 1;
      }
      return I.askUser((t + "\n").c_str(), 0, (n & 0x30000000) ? M(1031) : M(377)) == 1 ? 1 : 0;
    }
    case 276:
      if (pass3) wipeReport(I, static_cast<const uint8_t*>(parameter));
      return 0;
    case 277:
      if (pass3) fileSystemReport(I, static_cast<const uint8_t*>(parameter));
      return 0;
    case 281: {
      if (!pass3) return 0;
      std::string answers;
      // Connects the position of an answer with the value the engine expects, since only the
      // offered names are listed. For n = 5 the list is "Uni/Standard/Old" and the map 1, 3, 0, so
      // the second answer returns 3. "Old" comes last, so the end of input also gives 0.
      int map[4];
      int count = 0;
      static const char* const names[] = {"Uni", "Multi", "Standard"};
      for (int bit = 0; bit < 3; ++bit)
        if (n & (1u << bit)) {
          answers += std::string(names[bit]) + "/";
          map[count++] = bit + 1;
        }
      answers += "Old";
      map[count++] = 0;
      int a = I.askUser(M(380), 0, answers.c_str());
      return a >= 1 && a <= count ? map[a - 1] : 0;
    }
    default: return 0;
  }
}

// The cache must outlive its use by requests or be unbound with null first.
void bindCodePages(CodePageCache* cache) { g_cache = cache; }

uint32_t Interp::engineRequest(uint32_t type, void* parameter) {
  // A negative answer, as type 269 can give, reaches the engine as a wrapped value: -1 becomes
  // 0xFFFFFFFF.
  return uint32_t(engineRequestCallback(*this, type, parameter));
}

}  // namespace scripts
