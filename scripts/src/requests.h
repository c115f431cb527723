// The engine's request callback in console mode: confirmations, questions after errors, new places
// for files, code-page converters, and the wipe and file-system reports.
#pragma once
#include <cstdint>
#include <string>

#include "codepage.h"

namespace scripts {

class Interp;

// What the statements leave for the requests: the DELETE label, the WIPE report folder, and the
// flag that the archive integrity check reads.
struct RequestState {
  std::string delete_label;
  std::string wipe_report_folder;
  bool retry_asked = false;
};
RequestState& requestState();

// The answer to one request of the engine.
int32_t engineRequestCallback(Interp& I, uint32_t type, void* parameter);
// The code-page tables the converter requests read (null: none).
void bindCodePages(CodePageCache* cache);

// The engine objects a wipe report reads (tokens in the report record).
struct SectorRunList {
  virtual ~SectorRunList() = default;
  virtual uint32_t covered() = 0;
  // The next run of marked sectors within [start, end]; false when there is none.
  virtual bool next(uint32_t start, uint32_t end, uint32_t& first, uint32_t& last) = 0;
};
struct SectorRuns {
  virtual ~SectorRuns() = default;
  virtual bool available() = 0;
  virtual SectorRunList* runsOf(uint32_t disk) = 0;
};
// Location records grow through the engine's own function (offset 52).
using LocationResizeFn = uint8_t* (*)(uint8_t* record, uint32_t new_size);

constexpr uint16_t kTokenSectorRuns = 0x5112;
constexpr uint16_t kTokenWipeMethod = 0x5113;   // the method description: bytes
constexpr uint16_t kTokenSectorBuffer = 0x5114;  // the 512-byte buffer of a sector read
constexpr uint16_t kTokenLocationResize = 0x5115;

// Report helpers (each line ends with "\n").
std::string formatOperationReport(Interp& I, const uint8_t* record);
std::string formatBadRangeList(SectorRuns* runs, uint32_t disk);
std::string formatSectorDump(Interp& I, uint32_t disk, uint32_t first, uint32_t count);
std::string formatSize(uint64_t value, int steps, bool with_unit);

}  // namespace scripts
