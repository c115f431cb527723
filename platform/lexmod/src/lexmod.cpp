/*
 * Answers each text request from the custom strings first, then from the built-in tables, then
 * with a fixed fallback. LoadCustomStrings() takes a line only when its number is built in and its
 * placeholders match, and stores it under the lock that lookup() also takes. The maps hold bare
 * pointers into one process-wide store of strings, so the store must outlive every pointer given
 * out.
 */
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "texts.h"

namespace lexmod {
namespace {

struct Custom {
  std::mutex lock;
  // A deque does not move its elements on push_back. A vector would, and short strings keep their
  // characters inside the object, so their pointers would break.
  std::deque<std::string> store;  // never shrinks: handed-out pointers stay valid
  std::map<uint32_t, const char*> messages, errors, statuses;
};

Custom& custom() {
  static Custom c;
  return c;
}

// A number present in both tables gets its text from kMessages, which is searched first.
const char* builtinMessage(uint32_t n) {
  for (int i = 0; i < kMessageCount; ++i)
    if (kMessages[i].number == n) return kMessages[i].text;
  for (int i = 0; i < kSystemMessageCount; ++i)
    if (kSystemMessages[i].number == n) return kSystemMessages[i].text;
  return nullptr;
}
const ScriptErrorEntry* builtinError(uint32_t n) {
  for (int i = 0; i < kScriptErrorCount; ++i)
    if (kScriptErrors[i].number == n) return &kScriptErrors[i];
  return nullptr;
}
const char* builtinStatus(uint32_t s) {
  for (int i = 0; i < kStatusCount; ++i)
    if (kStatuses[i].status == s) return kStatuses[i].text;
  return nullptr;
}

// Callers must not hold the lock, as std::mutex cannot be taken twice by one thread. The result
// stays usable after the unlock because the store drops nothing.
const char* lookup(std::map<uint32_t, const char*>& m, uint32_t key) {
  std::lock_guard<std::mutex> g(custom().lock);
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// Conversion letters of every placeholder, "%%" skipped.
std::string signature(const char* f) {
  std::string sig;
  for (const char* p = f; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::string("-+ #0123456789.*hlLqjzt").find(*p) != std::string::npos) {
      // A '*' consumes an int argument of its own, so it counts: "%*s" gives "*s", while "%-5ld"
      // gives just "ld".
      if (*p == '*') sig += '*';
      if (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'j') sig += *p;
      ++p;
    }
    // A format that ends inside a placeholder leaves p on the terminator; the loop's ++p would
    // step past it.
    if (!*p) break;
    sig += *p;
  }
  return sig;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      // Any other escaped character stands for itself, so two backslashes give one. A single
      // backslash at the end of the text is kept.
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool samePlaceholders(const char* a, const char* b) { return signature(a) == signature(b); }

const ScriptErrorEntry* scriptErrorTable(int* count) {
  *count = kScriptErrorCount;
  return kScriptErrors;
}

void resetCustomStrings() {
  Custom& c = custom();
  // Only the maps are emptied. The store keeps its texts for callers that still hold pointers to
  // them.
  std::lock_guard<std::mutex> g(c.lock);
  c.messages.clear();
  c.errors.clear();
  c.statuses.clear();
}

}  // namespace lexmod

using namespace lexmod;

extern "C" int LoadCustomStrings(const char* folder) {
  std::string path = folder && *folder ? std::string(folder) + "/lexmod.txt" : "lexmod.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  Custom& c = custom();
  int taken = 0;
  std::string line;
  // Lines: M<number>=text, E<number>=text, D<hex status>=text; '#' starts a comment line.
  while (std::getline(in, line)) {
    // The file is read in binary mode, so lines ending in CR LF still carry the CR here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 3 || line[0] == '#') continue;
    size_t eq = line.find('=');
    // At least one character must lie between the kind letter and '=': "M960=x" has eq 4 and the
    // number "960".
    if (eq == std::string::npos || eq < 2) continue;
    char kind = line[0];
    std::string num = line.substr(1, eq - 1);
    char* end = nullptr;
    unsigned long key = std::strtoul(num.c_str(), &end, kind == 'D' ? 16 : 10);
    // Left-over characters, as in "96x", or a value above 32 bits reject the line; otherwise the
    // key would be cut to fit the map.
    if (!end || *end || key > 0xFFFFFFFFul) continue;
    std::string text = unescape(line.substr(eq + 1));
    const char* builtin = nullptr;
    std::map<uint32_t, const char*>* target = nullptr;
    if (kind == 'M') {
      builtin = builtinMessage(key);
      target = &c.messages;
    } else if (kind == 'E') {
      const ScriptErrorEntry* e = builtinError(key);
      builtin = e ? e->format : nullptr;
      target = &c.errors;
    } else if (kind == 'D') {
      builtin = builtinStatus(key);
      target = &c.statuses;
    }
    // Only known entries with the same placeholders: a format that takes other arguments than
    // its callers pass would read past them.
    if (!target || !builtin || !samePlaceholders(builtin, text.c_str())) continue;
    // The lock is taken per entry, so another thread may see a partly loaded file.
    std::lock_guard<std::mutex> g(c.lock);
    // The text must be in the store before the map can point at it. A repeated number repoints the
    // entry, and the earlier text stays in place.
    c.store.push_back(text);
    (*target)[key] = c.store.back().c_str();
    ++taken;
  }
  return taken;
}

extern "C" int getResLang() { return 9; }  // English

extern "C" int LoadTranslator(int) { return 0; }

extern "C" const char* getMessage(uint32_t number) {
  if (const char* t = lookup(custom().messages, number)) return t;
  if (const char* t = builtinMessage(number)) return t;
  return "(no text)";
}

extern "C" const char* getScriptError(uint32_t number) {
  if (const char* t = lookup(custom().errors, number)) return t;
  if (const ScriptErrorEntry* e = builtinError(number)) return e->format;
  // Without placeholders this is valid for any arguments, since printf ignores surplus ones.
  return "script fault";
}

extern "C" const char* getErrorDescription(uint32_t status) {
  if (const char* t = lookup(custom().statuses, status)) return t;
  if (const char* t = builtinStatus(status)) return t;
  return "Unknown status";
}
