// Message library: every user-visible text of the script interpreter, by number, as UTF-8.
#pragma once
#include <cstdint>

extern "C" {
// Loads custom strings from "<folder>/lexmod.txt" (empty folder: the program folder's default,
// which is the current directory). Returns the number of entries taken, -1 when the file is
// missing or unreadable. Entries whose placeholders differ from the built-in text are refused.
int LoadCustomStrings(const char* folder);
// Language code of the resources (handed to LoadTranslator).
int getResLang();
// Translator of the graphical mode; nothing to load on this platform. Returns 0.
int LoadTranslator(int lang);
// Never null; unknown numbers give a fixed text.
const char* getMessage(uint32_t number);
// printf format taking as many "%s" as the script_error_code's argument count says.
const char* getScriptError(uint32_t number);
// Description of an engine or run status; never null.
const char* getErrorDescription(uint32_t status);
}

namespace lexmod {
// Built-in tables, for tests.
struct ScriptErrorEntry {
  uint32_t number;
  int arg_count;
  const char* format;
};
const ScriptErrorEntry* scriptErrorTable(int* count);
// Placeholder signature of a printf format ("%s%d..."), conversion letters only.
bool samePlaceholders(const char* a, const char* b);
// Drops every custom string (tests).
void resetCustomStrings();
}  // namespace lexmod
