// The named wipe methods and command 530, which lists them. Each method is a list of passes over
// the sectors: a fixed byte, a repeated pattern or random bytes; the last pass is read back.
#include "wipe_methods.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "command_handlers.h"
#include "engine.h"
#include "base/TokenTable.h"

namespace quorl {
namespace {

constexpr WipePass fill(uint8_t b) { return {false, {b, 0, 0, 0}, 1}; }
constexpr WipePass pattern3(uint8_t a, uint8_t b, uint8_t c) { return {false, {a, b, c, 0}, 3}; }
constexpr WipePass pattern4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {false, {a, b, c, d}, 4}; }
constexpr WipePass kRandom = {true, {0, 0, 0, 0}, 0};

constexpr WipePass kDod[] = {fill(0x00), fill(0xFF), kRandom};
constexpr WipePass kNavyRll[] = {fill(0xFF), pattern4(0x27, 0xFF, 0xFF, 0xFF), kRandom};
constexpr WipePass kNavyMfm[] = {fill(0xFF), pattern4(0xBF, 0xFF, 0xFF, 0xFF), kRandom};
constexpr WipePass kHmg[] = {fill(0x00), fill(0xFF), kRandom};
constexpr WipePass kVsitr[] = {fill(0x00), fill(0xFF), fill(0x00), fill(0xFF), fill(0x00), fill(0xFF), fill(0xAA)};
constexpr WipePass kAcsi[] = {kRandom};
constexpr WipePass kGost[] = {fill(0x00), kRandom};
constexpr WipePass kGutmann[] = {
    kRandom, kRandom, kRandom, kRandom,
    fill(0x55), fill(0xAA),
    pattern3(0x92, 0x49, 0x24), pattern3(0x49, 0x24, 0x92), pattern3(0x24, 0x92, 0x49),
    fill(0x00), fill(0x11), fill(0x22), fill(0x33), fill(0x44), fill(0x55), fill(0x66), fill(0x77),
    fill(0x88), fill(0x99), fill(0xAA), fill(0xBB), fill(0xCC), fill(0xDD), fill(0xEE), fill(0xFF),
    pattern3(0x92, 0x49, 0x24), pattern3(0x49, 0x24, 0x92), pattern3(0x24, 0x92, 0x49),
    pattern3(0x6D, 0xB6, 0xDB), pattern3(0xB6, 0xDB, 0x6D), pattern3(0xDB, 0x6D, 0xB6),
    kRandom, kRandom, kRandom, kRandom};
constexpr WipePass kSchneier[] = {fill(0xFF), fill(0x00), kRandom, kRandom, kRandom, kRandom, kRandom};
constexpr WipePass kOwn[] = {fill(0x00), fill(0xFF), kRandom, fill(0x00)};

template <size_t N>
constexpr WipeMethod method(uint32_t code, const char* name, const WipePass (&p)[N]) {
  return {code, name, p, uint8_t(N), 1};
}

const WipeMethod kMethods[] = {
    method(0, "US_DOD", kDod),
    method(1, "US_NAVY_RLL", kNavyRll),
    method(2, "US_NAVY_MFM", kNavyMfm),
    method(3, "BRITISH_HMG_INFOSEC", kHmg),
    method(4, "GERMAN_VSLTR", kVsitr),
    method(5, "AUSTRALIAN_ASCI_33", kAcsi),
    method(6, "RUSSIAN_GOST", kGost),
    method(7, "GUTTMANS", kGutmann),
    method(8, "SCHNEIERS", kSchneier),
    method(9, "VANTRELS", kOwn),
};
constexpr size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

constexpr uint64_t kBlockSectors = 8192;  // 4 MiB
constexpr uint64_t kVerifySectors = 128;  // the unit that the accuracy samples

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The bytes a pass leaves at [byte, byte + size) of the range (byte a multiple of 512). Random
// bytes are a function of the wipe's seed, the pass and the place, so that they can be checked.
void passBytes(const WipePass& p, uint64_t seed, uint32_t pass, uint64_t byte, uint8_t* out, size_t size) {
  if (p.random) {
    uint64_t key = mix(seed ^ (uint64_t(pass) << 56));
    for (size_t i = 0; i < size; i += 8) {
      uint64_t w = mix(key + (byte + i) / 8);
      std::memcpy(out + i, &w, std::min<size_t>(8, size - i));
    }
    return;
  }
  if (p.length == 1) {
    std::memset(out, p.pattern[0], size);
    return;
  }
  for (size_t i = 0; i < size; ++i) out[i] = p.pattern[(byte + i) % p.length];
}

// The kept list: entries and name tokens live for the whole run.
struct MethodList {
  uint8_t entries[kMethodCount * kWipeMethodEntrySize] = {};
  uint32_t token = 0;
};

MethodList* methodList() {
  static MethodList list = [] {
    MethodList l;
    auto& tokens = kit::TokenTable::Instance();
    for (size_t i = 0; i < kMethodCount; ++i) {
      uint8_t* e = l.entries + i * kWipeMethodEntrySize;
      const WipeMethod& m = kMethods[i];
      put(e, wipemethod::code, m.code);
      put(e, wipemethod::name, tokens.Issue(const_cast<char*>(m.name), kTokenWipeMethodName));
      put(e, wipemethod::passes, m.count);
      put(e, wipemethod::verify_stages, m.verify_stages);
      put(e, wipemethod::erase_stages, m.count);
    }
    l.token = tokens.Issue(l.entries, kTokenWipeMethods);
    return l;
  }();
  return list.token ? &list : nullptr;
}

}  // namespace

namespace sectors {

uint32_t listWipeMethods(Engine&, Call& c) {
  MethodList* l = methodList();
  if (!l) return kNotPossible;
  put(c.record, wipemethod::list, l->token);
  put(c.record, wipemethod::count, uint32_t(kMethodCount));
  c.line.num("methods", kMethodCount);
  return kOk;
}

}  // namespace sectors

const WipeMethod* findWipeMethod(uint32_t code) {
  for (const auto& m : kMethods)
    if (m.code == code) return &m;
  return nullptr;
}

bool runWipeMethod(DiskImage& img, uint64_t at, uint64_t count, const WipeMethod& m, uint32_t accuracy,
                   std::string& error) {
  if (at > img.sectors() || count > img.sectors() - at) return error = "the range is not on the disk", false;
  uint64_t seed = (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
  std::vector<uint8_t> buf(size_t(std::min(count, kBlockSectors)) * 512);
  for (uint32_t p = 0; p < m.count; ++p) {
    for (uint64_t done = 0; done < count;) {
      uint32_t step = uint32_t(std::min(count - done, kBlockSectors));
      passBytes(m.passes[p], seed, p, done * 512, buf.data(), size_t(step) * 512);
      if (!img.write(at + done, step, buf.data())) return error = "cannot write the sectors", false;
      done += step;
    }
    // On a device each pass reaches the medium: otherwise the cache would keep only the last one.
    // An image file's blocks are the host's business: there the last pass is what counts.
    if (img.isBlockDevice() && !img.flush()) return error = "cannot flush the disk", false;
  }
  if (!img.flush()) return error = "cannot flush the disk", false;
  // Read back the chosen share of the last pass, spread evenly over the range.
  if (m.verify_stages == 0 || m.count == 0) return true;
  accuracy = std::min<uint32_t>(accuracy, 100);
  std::vector<uint8_t> want(size_t(kVerifySectors) * 512), got(want.size());
  uint64_t units = (count + kVerifySectors - 1) / kVerifySectors;
  for (uint64_t u = 0; u < units; ++u) {
    if ((u * accuracy) % 100 >= accuracy) continue;
    uint64_t first = u * kVerifySectors;
    uint32_t step = uint32_t(std::min(count - first, kVerifySectors));
    size_t size = size_t(step) * 512;
    passBytes(m.passes[m.count - 1], seed, m.count - 1, first * 512, want.data(), size);
    if (!img.read(at + first, step, got.data())) return error = "cannot read the sectors back", false;
    if (std::memcmp(want.data(), got.data(), size) != 0) return error = "the sectors read back differ", false;
  }
  return true;
}

}  // namespace quorl
