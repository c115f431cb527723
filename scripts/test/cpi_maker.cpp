/*
 * Builds code-page table files in memory by asking iconv about every byte and every 16-bit
 * character. The file is a 153-byte header, then the Unicode ranges with their values, then the
 * single-byte table and, for double-byte pages, the lead table; the header's offsets rely on that
 * order. The conversion helpers share cached converters, so each run first resets the converter's
 * state. Finding lead bytes depends on errno still being the one set by the failed run.
 */
#include "cpi_maker.h"

#include <cerrno>
#include <iconv.h>
#include <map>
#include <memory>

#include "base/ByteOrder.h"

namespace scripts::testing {

namespace {

// Owns the iconv descriptor. Copying is disabled because two owners would close it twice, and a
// failed open must be checked with ok() before run().
struct Iconv {
  iconv_t cd;
  Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  ~Iconv() {
    if (cd != iconv_t(-1)) iconv_close(cd);
  }
  bool ok() const { return cd != iconv_t(-1); }
  // The whole input converted, or false (errno tells why).
  bool run(const std::string& in, std::string& out) {
    // Drops the shift state left by an earlier input, which may have ended halfway through a
    // character.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string src = in;
    // Enough for the single characters converted here; longer output makes iconv fail and run()
    // return false.
    char buf[16];
    char* ip = src.data();
    size_t il = src.size();
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) return false;
    // A call without input writes out what a stateful encoding still holds back.
    if (iconv(cd, nullptr, nullptr, &op, &ol) == size_t(-1)) return false;
    out.assign(buf, size_t(op - buf));
    return true;
  }
};

// One converter per direction and code page for the whole test run.
Iconv& converter(const char* to, const char* from) {
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<Iconv>> open;
  auto& c = open[{to, from}];
  if (!c) c = std::make_unique<Iconv>(to, from);
  return *c;
}

void put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}

// A table of the first form over bytes 1 to 255 ("?" where iconv refuses).
std::string byteTable(const char* cp, const std::string& lead) {
  std::string t;
  // The table opens with its first and last byte, then one 16-bit value per byte. Trail tables
  // start at 0x40, so trail 0x41 has its value at offset 4.
  t += char(lead.empty() ? 1 : 0x40);
  t += char(0xFF);
  for (int b = lead.empty() ? 1 : 0x40; b <= 0xFF; ++b) {
    int32_t u = iconvToUnicode(cp, lead + char(b));
    put16(t, u < 0 ? uint16_t('?') : uint16_t(u));
  }
  return t;
}

}  // namespace

int32_t iconvToUnicode(const char* code_page, const std::string& bytes) {
  Iconv& cv = converter("UTF-16LE", code_page);
  std::string out;
  // Exactly two bytes are one UTF-16 unit; a surrogate pair gives four and is refused.
  if (!cv.ok() || !cv.run(bytes, out) || out.size() != 2) return -1;
  return int32_t(Vexl::LoadLe16(out.data()));
}

std::string iconvFromUnicode(const char* code_page, char16_t ch) {
  Iconv& cv = converter(code_page, "UTF-16LE");
  std::string in(2, '\0'), out;
  Vexl::StoreLe16(in.data(), uint16_t(ch));
  if (!cv.ok() || !cv.run(in, out)) return std::string();
  return out;
}

std::vector<uint8_t> iconvLeadBytes(const char* code_page) {
  std::vector<uint8_t> leads;
  Iconv& cv = converter("UTF-16LE", code_page);
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string out;
    // EINVAL means the input ended inside a character, which marks a lead byte; an invalid byte
    // gives EILSEQ instead.
    if (!cv.run(std::string(1, char(b)), out) && errno == EINVAL) leads.push_back(uint8_t(b));
  }
  return leads;
}

std::string makeCpiFromIconv(uint16_t code_page, const char* iconv_name, bool double_byte) {
  if (!Iconv("UTF-16LE", iconv_name).ok()) return std::string();
  std::string c2u = byteTable(iconv_name, std::string());
  std::string lead_table;
  std::vector<uint8_t> leads;
  if (double_byte) {
    leads = iconvLeadBytes(iconv_name);
    std::string trails;
    // Each lead takes one byte and a four-byte offset, plus one zero closing the list. A trail
    // table has 2 + 192 * 2 = 386 bytes, so the second lead's offset is head + 386.
    size_t head = leads.size() * 5 + 1;
    std::string offsets;
    for (uint8_t l : leads) {
      std::string t = byteTable(iconv_name, std::string(1, char(l)));
      std::string off(4, '\0');
      Vexl::StoreLe32(off.data(), uint32_t(head + trails.size()));
      offsets += off;
      trails += t;
    }
    lead_table.assign(leads.begin(), leads.end());
    lead_table += '\0';
    lead_table += offsets + trails;
  }
  // Unicode to code page: one range per run of characters that iconv converts.
  std::string ranges, values;
  uint16_t count = 0;
  uint32_t index = 0;
  // The counter is wider than 16 bits so that it can pass 0xFFFF and end the loop.
  for (uint32_t ch = 1; ch <= 0xFFFF;) {
    std::string b = ch >= 0xD800 && ch <= 0xDFFF ? std::string() : iconvFromUnicode(iconv_name, char16_t(ch));
    if (b.empty() || b.size() > (double_byte ? 2u : 1u)) {
      ++ch;
      continue;
    }
    uint32_t first = ch;
    std::string run;
    // Converts the first character again, so a run holds at least one value and the outer loop
    // always moves on.
    while (ch <= 0xFFFF) {
      std::string v = ch >= 0xD800 && ch <= 0xDFFF ? std::string() : iconvFromUnicode(iconv_name, char16_t(ch));
      if (v.empty() || v.size() > (double_byte ? 2u : 1u)) break;
      // The lead byte goes into the high half: bytes 0x81 0x40 become 0x8140.
      uint16_t value = v.size() == 2 ? uint16_t(uint8_t(v[0]) << 8 | uint8_t(v[1])) : uint8_t(v[0]);
      if (double_byte) put16(run, value);
      else run += char(value);
      ++ch;
    }
    put16(ranges, uint16_t(first));
    put16(ranges, uint16_t(ch - 1));
    put16(ranges, uint16_t(index));
    // The index counts values, not bytes: after a first run of three characters the next range
    // starts at index 3, whatever the value width.
    index += ch - first;
    values += run;
    ++count;
  }
  std::string u2c = ranges + values;
  std::string h(153, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(h.data());
  Vexl::StoreLe16(p + 96, code_page);
  p[98] = double_byte ? 1 : 0;
  p[99] = 1;
  Vexl::StoreLe16(p + 110, count);
  uint32_t at = 153;
  Vexl::StoreLe32(p + 112, uint32_t(u2c.size()));
  Vexl::StoreLe32(p + 116, at);
  at += uint32_t(u2c.size());
  Vexl::StoreLe32(p + 120, at);
  Vexl::StoreLe32(p + 124, uint32_t(c2u.size()));
  at += uint32_t(c2u.size());
  p[128] = uint8_t(leads.size());
  Vexl::StoreLe32(p + 129, double_byte ? at : 0);
  Vexl::StoreLe32(p + 133, uint32_t(lead_table.size()));
  return h + u2c + c2u + lead_table;
}

}  // namespace scripts::testing
