/*
 * Converts text between Unicode and a code page with tables read from a file named after the code
 * page number. cpTableLoad checks the tables once, and the lookups rely on that. CodePageCache
 * owns the converters in two slots and issues a token for each. engineGetCodePageConverter answers
 * a request record with such tokens in place of pointers, and the two callbacks do the converting.
 */
#include "codepage.h"

#include <cstdio>
#include <sys/stat.h>

#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts {

using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

namespace {

constexpr size_t kMaxTablePath = 516;
constexpr size_t kMaxNlsPath = 259;
// EngineSettings fields of the request's answer.
constexpr size_t kSettingsTimeShift = 12, kSettingsOemCodePage = 14;

// Closes the file on each of the many early returns of cpTableLoad.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// A short read counts as failure; a size of zero succeeds with an empty vector.
bool readAt(std::FILE* f, uint32_t offset, uint32_t size, std::vector<uint8_t>& out) {
  if (std::fseek(f, long(offset), SEEK_SET) != 0) return false;
  out.resize(size);
  return size == 0 || std::fread(out.data(), 1, size, f) == size;
}

// A table of the first form at `at` within `t` (of `size` bytes): first <= last and room for every value.
bool byteTableFits(const std::vector<uint8_t>& t, size_t at, size_t size) {
  if (size < 4 || at + 2 > t.size()) return false;
  uint8_t first = t[at], last = t[at + 1];
  // A table is a first byte, a last byte and one 16-bit value for each byte between them, both
  // included. First 0x20 and last 0x7F make 96 values, or 194 bytes.
  return first <= last && at + 2 + 2 * (size_t(last - first) + 1) <= at + size && at + size <= t.size();
}

// The table must have passed byteTableFits, since nothing is checked here. With first 0x80, byte
// 0x82 has index 2 and is read at `at` + 6. Bytes outside the table become a question mark.
uint16_t byteToUnicode(const std::vector<uint8_t>& t, size_t at, uint8_t b) {
  if (b == 0) return 0;
  uint8_t first = t[at], last = t[at + 1];
  if (b < first || b > last) return '?';
  return LoadLe16(t.data() + at + 2 + 2 * (b - first));
}

// The table starts with 6-byte ranges (first, last, start index), followed by the values of all
// ranges. In a range from 0x410 with start 10, character 0x412 takes value 12. The search ends at
// the first range that begins above the character, which needs the ascending order checked at
// load.
uint16_t unicodeToCodePage(const CodePageConverter& c, uint16_t ch) {
  if (ch == 0) return 0;
  const uint8_t* r = c.to_code_page.data();
  size_t values = 6 * size_t(c.range_count);
  size_t width = c.double_byte ? 2 : 1;
  size_t count = (c.to_code_page.size() - values) / width;
  for (uint16_t i = 0; i < c.range_count && ch >= LoadLe16(r + 6 * i); ++i) {
    uint16_t first = LoadLe16(r + 6 * i), last = LoadLe16(r + 6 * i + 2), start = LoadLe16(r + 6 * i + 4);
    if (last < ch) continue;
    size_t index = size_t(start) + (ch - first);
    if (index >= count) return '?';
    uint16_t v = width == 2 ? LoadLe16(r + values + 2 * index) : r[values + index];
    // A zero value marks a character without a counterpart; passed on, it would end the output
    // text early.
    return v == 0 ? uint16_t('?') : v;
  }
  return '?';
}

// The trail table of a lead byte, as an offset into `leads`; -1 when the byte is no lead byte.
long trailTable(const CodePageConverter& c, uint8_t b) {
  // The lead bytes come first, then one more byte, then a 32-bit offset for each lead. With two
  // leads, the second offset stands at 2 + 1 + 4 = 7.
  for (uint8_t i = 0; i < c.lead_count; ++i)
    if (c.leads[i] == b) return long(LoadLe32(c.leads.data() + c.lead_count + 1 + 4 * size_t(i)));
  return -1;
}

}  // namespace

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Changes the path in place. For /opt/app/ it prefers /opt/NLS to /opt/app/NLS; if neither exists
// the folder itself stays, without its trailing slash, and the result is still 0. Only an empty or
// too long path gives -1.
int findNlsFolder(std::string& path) {
  if (path.empty() || path.size() > kMaxNlsPath) return -1;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return 0;
  std::string sibling = path.substr(0, cut + 1) + "NLS";
  std::string inside = path + "/NLS";
  if (isDirectory(sibling)) path = sibling;
  else if (isDirectory(inside)) path = inside;
  return 0;
}

// The tables are built in `n` and moved to `c` after every check has passed, so a failed load
// leaves the caller's converter unchanged. `directions` selects which tables are read.
uint32_t cpTableLoad(const std::string& folder, uint16_t code_page, uint32_t directions, CodePageConverter& c) {
  std::string path = std::to_string(code_page) + ".cpi";
  if (!folder.empty()) path = folder + (folder.back() == '/' ? "" : "/") + path;
  if (path.size() > kMaxTablePath) return kCpPathTooLong;
  File file;
  file.f = std::fopen(path.c_str(), "rb");
  if (!file.f) return kCpBadTable;
  std::vector<uint8_t> h;
  // The header repeats the code page number, so a table stored under another number's file name is
  // refused.
  if (!readAt(file.f, 0, kCpiHeaderSize, h) || h[99] != 1 || LoadLe16(h.data() + 96) != code_page) return kCpBadTable;
  bool dbcs = h[98] != 0;
  uint16_t ranges = LoadLe16(h.data() + 110);
  uint32_t u2c_size = LoadLe32(h.data() + 112), u2c_at = LoadLe32(h.data() + 116);
  uint32_t c2u_at = LoadLe32(h.data() + 120), c2u_size = LoadLe32(h.data() + 124);
  uint8_t leads = h[128];
  uint32_t lead_at = LoadLe32(h.data() + 129), lead_size = LoadLe32(h.data() + 133);
  // Sizes come from the file: a table larger than the file is damaged, not a reason to allocate.
  if (std::fseek(file.f, 0, SEEK_END) != 0) return kCpBadTable;
  long file_size = std::ftell(file.f);
  // The sum is formed in 64 bits, because offset and size come from the file and could wrap in 32.
  // A failed ftell gives -1 and makes every table unfit.
  auto fits = [&](uint32_t at, uint32_t size) { return file_size >= 0 && uint64_t(at) + size <= uint64_t(file_size); };
  CodePageConverter n;
  n.double_byte = dbcs;
  if (directions & kCpCodePageToUnicode) {
    if (c2u_size < 4 || !fits(c2u_at, c2u_size) || !readAt(file.f, c2u_at, c2u_size, n.to_unicode)) return kCpBadTable;
    if (!byteTableFits(n.to_unicode, 0, c2u_size) ||
        c2u_size != 2 + 2 * (size_t(n.to_unicode[1] - n.to_unicode[0]) + 1))
      return kCpBadTable;
    if (dbcs) {
      // Each lead needs at least 9 bytes: its own byte, a 4-byte offset and a smallest trail table
      // of 4 bytes. The extra 1 is the byte between leads and offsets.
      if (lead_size < 9u * leads + 1 || !fits(lead_at, lead_size) || !readAt(file.f, lead_at, lead_size, n.leads))
        return kCpBadTable;
      for (uint8_t i = 0; i < leads; ++i) {
        uint32_t off = LoadLe32(n.leads.data() + leads + 1 + 4 * size_t(i));
        // The subtraction can't wrap: with at least one lead, lead_size is 10 or more.
        if (off > lead_size - 4 || !byteTableFits(n.leads, off, lead_size - off)) return kCpBadTable;
      }
      n.lead_count = leads;
    }
  }
  if (directions & kCpUnicodeToCodePage) {
    if (ranges == 0 || u2c_size < 6u * ranges || !fits(u2c_at, u2c_size) ||
        !readAt(file.f, u2c_at, u2c_size, n.to_code_page))
      return kCpBadTable;
    size_t width = dbcs ? 2 : 1;
    size_t values = (u2c_size - 6u * ranges) / width;
    uint16_t previous_last = 0;
    for (uint16_t i = 0; i < ranges; ++i) {
      const uint8_t* r = n.to_code_page.data() + 6 * i;
      uint16_t first = LoadLe16(r), last = LoadLe16(r + 2), start = LoadLe16(r + 4);
      // start + (last - first) is the index of the range's last value and must lie inside the
      // values. A range may begin on the last character of the one before; the lookup then uses
      // the earlier range.
      if (first > last || (i > 0 && first < previous_last) || size_t(start) + (last - first) >= values)
        return kCpBadTable;
      previous_last = last;
    }
    n.range_count = ranges;
  }
  if (directions & kCpCodePageToUnicode) {
    c.to_unicode = std::move(n.to_unicode);
    c.leads = std::move(n.leads);
    c.lead_count = n.lead_count;
  }
  if (directions & kCpUnicodeToCodePage) {
    c.to_code_page = std::move(n.to_code_page);
    c.range_count = n.range_count;
  }
  c.double_byte = dbcs;
  // The bits accumulate, so the two directions may be loaded by separate calls.
  c.loaded |= directions & 3;
  return 0;
}

std::unique_ptr<CodePageConverter> cpConverterCreate(const std::string& program_folder, uint16_t code_page) {
  if (code_page == 0) return nullptr;
  std::string folder = program_folder;
  if (findNlsFolder(folder) != 0) return nullptr;
  auto c = std::make_unique<CodePageConverter>();
  if (cpTableLoad(folder, code_page, 3, *c) != 0) return nullptr;
  return c;
}

// Returns the number of characters written without the closing zero, 0 without a converter, and -1
// for a null buffer or when this direction isn't loaded.
int32_t cpMultibyteToWideCallback(const CodePageConverter* c, const char* text, int32_t capacity, char16_t* out) {
  if (!c) return 0;
  if (!(c->loaded & kCpCodePageToUnicode) || !text || !out) return -1;
  if (capacity <= 0) return 0;
  int32_t n = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  // One place is kept free for the closing zero.
  while (*p && n < capacity - 1) {
    long trail = c->double_byte ? trailTable(*c, *p) : -1;
    if (trail >= 0) {
      if (!p[1]) break;  // a lead byte at the end
      out[n++] = byteToUnicode(c->leads, size_t(trail), p[1]);
      p += 2;
    } else {
      out[n++] = byteToUnicode(c->to_unicode, 0, *p);
      ++p;
    }
  }
  out[n] = 0;
  return n;
}

// Returns how many characters were replaced by a question mark, not the length written.
int32_t cpWideToMultibyteCallback(const CodePageConverter* c, const char16_t* text, int32_t capacity, char* out) {
  if (!c) return 0;
  if (!(c->loaded & kCpUnicodeToCodePage) || !text || !out) return -1;
  if (capacity <= 0) return 0;
  int32_t written = 0, replaced = 0;
  for (; *text && written < capacity - 1; ++text) {
    uint16_t v = unicodeToCodePage(*c, *text);
    if (c->double_byte && v >= 256) {
      // A pair that doesn't fit whole is left out, so the output never ends in half a character.
      if (written + 2 > capacity - 1) break;
      out[written++] = char(v >> 8);
      out[written++] = char(v & 0xFF);
    } else {
      out[written++] = char(v);
    }
    // A question mark in the source is a true conversion and isn't counted.
    if (v == '?' && *text != u'?') ++replaced;
  }
  out[written] = 0;
  return replaced;
}

CodePageCache::~CodePageCache() {
  for (auto& s : slots_) release(s);
}

void CodePageCache::release(Slot& s) {
  // The token goes first, because it was issued for the address of the converter destroyed next.
  if (s.token) kit::TokenTable::Instance().Release(s.token, kTokenCodePageConverter);
  s.token = 0;
  s.converter.reset();
  s.code_page = -1;
}

// Both slots are searched, whatever `slot` says; it only chooses which one a new table replaces.
// Replacing destroys the converter held there, so pointers handed out for it earlier become
// invalid. A failed load leaves the slot empty and is tried again at the next request.
const CodePageConverter* CodePageCache::forCodePage(uint16_t code_page, int slot) {
  for (const auto& s : slots_)
    if (s.converter && s.code_page == code_page) return s.converter.get();
  Slot& s = slots_[slot == 0 ? 0 : 1];
  release(s);
  ++loads;
  s.converter = cpConverterCreate(folder_, code_page);
  if (s.converter) {
    s.code_page = code_page;
    s.token = kit::TokenTable::Instance().Issue(s.converter.get(), kTokenCodePageConverter);
  }
  return s.converter.get();
}

uint32_t CodePageCache::tokenOf(const CodePageConverter* c) const {
  for (const auto& s : slots_)
    if (c && s.converter.get() == c) return s.token;
  return 0;
}

namespace {
// Tokens of the converters and the two functions, issued once per converter and kept with it.
struct IssuedFunctions {
  // The tokens are issued for the addresses of these two fields and not for the functions
  // themselves, so the object must stay in place; functions() keeps it static.
  WideToMultibyteFn to_code_page = cpWideToMultibyteCallback;
  MultibyteToWideFn to_unicode = cpMultibyteToWideCallback;
  uint32_t wide_token = 0, multi_token = 0;
};
IssuedFunctions& functions() {
  static IssuedFunctions f;
  auto& t = kit::TokenTable::Instance();
  if (!f.wide_token) f.wide_token = t.Issue(reinterpret_cast<void*>(&f.to_code_page), kTokenCodePageFunction);
  if (!f.multi_token) f.multi_token = t.Issue(reinterpret_cast<void*>(&f.to_unicode), kTokenCodePageFunction);
  return f;
}
}  // namespace

// The record must have at least 18 bytes: code page at 0, time shift at 2, the choice at 5, the
// converter's token at 6 and the function tokens at 10 and 14. The function tokens are stored even
// if no converter is found.
int engineGetCodePageConverter(CodePageCache& cache, uint8_t* record, const std::vector<uint8_t>& settings) {
  if (!record) return 0;
  IssuedFunctions& f = functions();
  StoreLe32(record + 10, f.wide_token);
  StoreLe32(record + 14, f.multi_token);
  int slot = 1;
  // Byte 5 equal to zero takes code page and shift from the settings and uses slot 0; otherwise
  // the record's own code page is used with slot 1. Separate slots keep one kind from displacing
  // the other.
  if (record[5] == 0) {
    // Settings too short to hold the field give code page 0, for which no converter is made, so
    // the request then returns 0 with a zero token.
    uint16_t cp = settings.size() > kSettingsOemCodePage + 1 ? LoadLe16(settings.data() + kSettingsOemCodePage) : 0;
    uint16_t shift = settings.size() > kSettingsTimeShift + 1 ? LoadLe16(settings.data() + kSettingsTimeShift) : 0;
    StoreLe16(record, cp);
    StoreLe16(record + 2, shift);
    slot = 0;
  }
  const CodePageConverter* c = cache.forCodePage(LoadLe16(record), slot);
  uint32_t token = cache.tokenOf(c);
  StoreLe32(record + 6, token);
  return c ? 1 : 0;
}

}  // namespace scripts
