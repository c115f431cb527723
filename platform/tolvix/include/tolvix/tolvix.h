// The product's Windows language identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The language, from the first of these that names one:
//  1. the environment variable TOLVIX_LANGUAGE,
//  2. the setting "language=" in the file "tolvix.conf" in the program's folder,
//  3. the locale of the messages (LC_ALL, LC_MESSAGES, LANG in that order).
// A value is a language identifier in decimal or with "0x" in hex (1031, 0x407), or a locale name
// (de, de_AT.UTF-8, es_ES@euro). Locale names give German 1031, Spanish 1034, French 1036 and every
// other language 1033; no language named anywhere gives 1033.
extern "C" std::uint16_t GetLanguageId(void);

namespace tolvix {

// The identifier a TOLVIX_LANGUAGE or "language=" value names; 0 when it names none.
std::uint16_t language_id_of(std::string_view value);

// The identifier of the first "language=" line of `folder`/tolvix.conf that names one; 0 when none.
std::uint16_t setting_language_id(const std::string& folder);

}  // namespace tolvix
