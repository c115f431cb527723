#include "tolvix/tolvix.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "winsys/winsys.h"

namespace tolvix {
namespace {

constexpr std::uint16_t english_us = 1033;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_number(std::string_view s, int base, std::uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  out = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    out = out * base + digit;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The language of a locale name: the letters before its territory, code set or modifier.
std::uint16_t id_of_locale(std::string_view name) {
  size_t end = name.find_first_of("_.@-");
  std::string language;
  for (char c : name.substr(0, end)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
    language += lower(c);
  }
  if (language.empty()) return 0;
  if (language == "de") return 1031;
  if (language == "es") return 1034;
  if (language == "fr") return 1036;
  return english_us;
}

std::uint16_t id_of_messages_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return id_of_locale(value);
  }
  return 0;
}

}  // namespace

std::uint16_t language_id_of(std::string_view value) {
  value = trim(value);
  std::uint32_t number = 0;
  bool numeric = value.size() > 2 && value[0] == '0' && lower(value[1]) == 'x'
                     ? parse_number(value.substr(2), 16, number)
                     : parse_number(value, 10, number);
  if (numeric) return number <= 0xFFFF ? static_cast<std::uint16_t>(number) : 0;
  return id_of_locale(value);
}

std::uint16_t setting_language_id(const std::string& folder) {
  if (folder.empty()) return 0;
  std::ifstream in(folder + "/tolvix.conf");
  for (std::string line; std::getline(in, line);) {
    std::string_view l = trim(line);
    if (l.substr(0, 9) != "language=") continue;
    if (std::uint16_t id = language_id_of(l.substr(9))) return id;
  }
  return 0;
}

}  // namespace tolvix

extern "C" std::uint16_t GetLanguageId(void) {
  const char* env = std::getenv("TOLVIX_LANGUAGE");
  if (env && *env) {
    if (std::uint16_t id = tolvix::language_id_of(env)) return id;
  }
  if (std::uint16_t id = tolvix::setting_language_id(winsys::module_folder())) return id;
  if (std::uint16_t id = tolvix::id_of_messages_locale()) return id;
  return tolvix::english_us;
}
