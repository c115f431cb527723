// Code-page tables: the converters that the engine asks for (request 37) to turn names between
// Unicode and the code page of a file system, loaded from "<code page>.cpi" table files.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scripts {

constexpr size_t kCpiHeaderSize = 153;
// cpTableLoad statuses.
constexpr uint32_t kCpPathTooLong = 34, kCpBadTable = 65, kCpNoMemory = 26;
constexpr uint32_t kCpUnicodeToCodePage = 1, kCpCodePageToUnicode = 2;

struct CodePageConverter {
  bool double_byte = false;
  uint32_t loaded = 0;           // directions
  uint16_t range_count = 0;
  std::vector<uint8_t> to_code_page;  // the range records, then the value array
  std::vector<uint8_t> to_unicode;    // first, last, the 16-bit values
  uint8_t lead_count = 0;
  std::vector<uint8_t> leads;         // the lead bytes, a zero, the offsets, the trail tables
};

uint32_t cpTableLoad(const std::string& folder, uint16_t code_page, uint32_t directions, CodePageConverter& c);
// The folder of the tables: "NLS" beside or inside `path`, else `path` itself; -1 for an empty or
// too long path.
int findNlsFolder(std::string& path);
bool isDirectory(const std::string& path);
// From the tables below `program_folder`; null for code page 0 or a table that does not load.
std::unique_ptr<CodePageConverter> cpConverterCreate(const std::string& program_folder, uint16_t code_page);

// The count of characters that became "?" though they were not "?"; -1 without the direction or
// for a null pointer; 0 for capacity 0 or a null converter.
int32_t cpWideToMultibyteCallback(const CodePageConverter* c, const char16_t* text, int32_t capacity, char* out);
// The number of characters written; -1 and 0 as above.
int32_t cpMultibyteToWideCallback(const CodePageConverter* c, const char* text, int32_t capacity, char16_t* out);

// Two converters: slot 0 for the settings' code page, slot 1 for one the engine names.
class CodePageCache {
 public:
  explicit CodePageCache(std::string program_folder) : folder_(std::move(program_folder)) {}
  ~CodePageCache();
  CodePageCache(const CodePageCache&) = delete;
  CodePageCache& operator=(const CodePageCache&) = delete;
  const CodePageConverter* forCodePage(uint16_t code_page, int slot);
  // The token the engine holds for a converter of the cache; a replaced converter's token is ended.
  uint32_t tokenOf(const CodePageConverter* c) const;
  // Tables read from files so far (tests).
  int loads = 0;

 private:
  std::string folder_;
  struct Slot {
    std::unique_ptr<CodePageConverter> converter;
    int32_t code_page = -1;
    uint32_t token = 0;
  } slots_[2];
  void release(Slot& s);
};

// Request 37: completes the 18-byte record (the converter and the two functions as tokens); 1 when
// a converter was supplied. `settings` is the EngineSettings record (its code page and time shift).
int engineGetCodePageConverter(CodePageCache& cache, uint8_t* record, const std::vector<uint8_t>& settings);

// Token kinds of the record's 32-bit fields.
constexpr uint16_t kTokenCodePageConverter = 0x5116;
constexpr uint16_t kTokenCodePageFunction = 0x5117;
using WideToMultibyteFn = int32_t (*)(const CodePageConverter*, const char16_t*, int32_t, char*);
using MultibyteToWideFn = int32_t (*)(const CodePageConverter*, const char*, int32_t, char16_t*);

}  // namespace scripts
