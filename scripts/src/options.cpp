// The command line.
#include <cstring>
#include <strings.h>

#include "interp.h"
#include "lexmod/lexmod.h"

namespace scripts {

// Parses by hand so that the result has 32 bits whatever the width of the platform's long. Parsing
// stops at the first character that is not a digit of the base; no leading blanks or 0x prefix are
// skipped, and text without digits gives 0.
uint32_t strtoul32(const std::string& text, int base) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t v = 0;
  bool range = false;
  for (; i < text.size(); ++i) {
    int c = static_cast<unsigned char>(text[i]);
    // The value 99 marks a character that is no digit: it is above any base these digits can
    // serve, so the test below ends the loop.
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) break;
    v = v * uint64_t(base) + uint64_t(d);
    // Pinning v just past the limit keeps the next multiplication within 64 bits however many
    // digits follow, while range remembers the overflow.
    if (v > 0xFFFFFFFFull) range = true, v = 0xFFFFFFFFull + 1;
  }
  if (range) return 0xFFFFFFFFu;  // ULONG_MAX of a 32-bit C library
  uint32_t r = uint32_t(v);
  // A minus sign wraps modulo 2^32: "-5" gives 4294967291, which has the same bits as the signed
  // -5. An overflow has already returned above, whatever its sign.
  return negative ? 0u - r : r;
}

namespace {

struct Flag {
  const char* name;
  uint32_t bit;
};

// Options that take no value, compared whole and with case. Several spellings may share a bit, and
// since bits are only added, repeating one changes nothing.
const Flag kFlags[] = {
    {"--dontchecklocks", OPT_DONT_CHECK_LOCKS}, {"--alternate", OPT_ALTERNATE},
    {"--graph", OPT_GRAPH}, {"-g", OPT_GRAPH}, {"-Wno", OPT_NO_WARNINGS},
    {"--nochs", OPT_NO_CHS}, {"-n", OPT_NO_CHS}, {"--ebios", OPT_EBIOS}, {"-e", OPT_EBIOS},
    {"--orve", OPT_BURN_EMULATOR}, {"--help", OPT_HELP}, {"-h", OPT_HELP}, {"--?", OPT_HELP},
    {"-?", OPT_HELP}, {"/?", OPT_HELP}, {"/help", OPT_HELP}, {"--verbose", OPT_VERBOSE},
    {"--silent", OPT_SILENT}, {"-s", OPT_SILENT}, {"--guiprint", OPT_GUIPRINT},
    {"--version", OPT_VERSION}, {"-v", OPT_VERSION}, {"--expert", OPT_EXPERT},
    {"-x", OPT_EXPERT}, {"--applywithreboot", OPT_APPLY_WITH_REBOOT},
    {"--forcereboot", OPT_FORCE_REBOOT}, {"--cutprogress", OPT_CUT_PROGRESS},
    {"--rebootonconfirm", OPT_REBOOT_ON_CONFIRM}, {"--cyclework", OPT_CYCLE_WORK},
};

// Prints the message and hands back the status, so a caller can reject its argument in a single
// return.
uint32_t refuse(Interp& I, uint32_t message) {
  I.logPrintf(kStderr, "%s\n", getMessage(message));
  return kStatusInvalidArgument;
}

// "-p:" / "-s:" parameters: name up to the first "=", value after it.
uint32_t parameter(Interp& I, const char* arg, ScriptOptions& o) {
  bool numeric = arg[1] == 'p';
  std::string rest(arg + 3);
  size_t eq = rest.find('=');
  // Both sides of the "=" must be non-empty. Only the first "=" splits, so "-s:a=b=c" gives the
  // name "a" and the value "b=c".
  if (rest.empty() || eq == std::string::npos || eq + 1 >= rest.size() || eq == 0)
    return refuse(I, 963);
  std::string name = rest.substr(0, eq), value = rest.substr(eq + 1);
  if (name.size() >= 260) return refuse(I, 1027);
  if (value.size() >= 260) return refuse(I, 1029);
  if (numeric) {
    // Checked before the conversion, because strtoul32 would quietly stop at a bad character:
    // "12x" is refused here instead of becoming 12.
    for (size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (!((c >= '0' && c <= '9') || (c == '-' && i == 0))) return refuse(I, 1028);
    }
    // Inserted at the front, so the list runs from the last parameter given to the first; a
    // repeated name keeps both entries, the later one ahead.
    o.int_params.insert(o.int_params.begin(), IntParam{name, strtoul32(value, 10)});
  } else {
    o.string_params.insert(o.string_params.begin(), StringParam{name, value});
  }
  return 0;
}

}  // namespace

// Returns 0, or a status after printing the reason. On a refusal the options read so far stay in
// o, so the caller must not go on with it.
uint32_t parseCommandLine(Interp& I, int argc, const char* const* argv, ScriptOptions& o) {
  std::string script_file = o.input_path;
  bool script_given = false;
  if (argc > 0 && argv[0]) o.program_path = argv[0];
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Takes the next argument as the option's value and moves i past it, even if it starts with a
    // dash; it fails when nothing follows.
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (!std::strcmp(a, "-o") || !std::strcmp(a, "-oa")) {
      if (!value(o.output_path)) return refuse(I, 963);
      if (a[2] == 'a') o.flags |= OPT_APPEND_OUTPUT;
    } else if (!std::strcmp(a, "-errnum")) {
      std::string v;
      if (!value(v)) return refuse(I, 963);
      o.error_limit = int32_t(std::strtol(v.c_str(), nullptr, 10));
      o.flags |= OPT_ERROR_LIMIT;
    } else if (!std::strcmp(a, "--daily") || !std::strcmp(a, "-daily")) {
      std::string v;
      if (!value(v)) return refuse(I, 963);
      o.daily_days = int32_t(std::strtol(v.c_str(), nullptr, 10));
      o.flags |= OPT_DAILY;
    } else if (!std::strcmp(a, "--input")) {
      if (!value(o.script_text)) return refuse(I, 963);
      o.has_script_text = true;
    } else if (!std::strcmp(a, "--postconfigfile")) {
      if (!value(o.post_config_path)) return refuse(I, 963);
    } else if (!std::strcmp(a, "--externallib")) {
      if (!value(o.external_lib_path)) return refuse(I, 963);
      o.flags |= OPT_EXTERNAL_LIB;
    } else if (!std::strcmp(a, "--progressonly")) {
      // accepted, no effect
    } else if (!std::strcmp(a, "--multiple")) {
      o.multiple = true;
    } else if (!std::strncmp(a, "-p:", 3) || !std::strncmp(a, "-s:", 3)) {
      // The colon keeps these apart from the plain "-s" flag, which is matched in the table
      // further down.
      if (uint32_t st = parameter(I, a, o)) return st;
    } else if (!o.respath_given && strncasecmp(a, "/respath=", 9) == 0) {
      o.respath_given = true;
      o.respath = a + 9;
    } else {
      bool matched = false;
      for (const Flag& f : kFlags)
        if (!std::strcmp(a, f.name)) {
          o.flags |= f.bit;
          matched = true;
          break;
        }
      // Anything else is the script's name, except what looks like an option: a typing error there
      // must not run (or look for) a script of that name.
      if (!matched && a[0] == '-') {
        // Only a leading dash counts as an option here, since a leading slash may begin an
        // absolute script path.
        I.logPrintf(kStderr, "Unknown option: %s (--help lists the options)\n", a);
        return kStatusInvalidArgument;
      }
      // One script a run: a second name is a typing error, not a choice between two scripts.
      if (!matched && script_given) {
        I.logPrintf(kStderr, "Two scripts given: %s and %s (one a run; --help lists the options)\n",
                    script_file.c_str(), a);
        return kStatusInvalidArgument;
      }
      if (!matched) script_file = a, script_given = true;
    }
  }
  // Settled after the loop, so the order of "--input" and a script name does not matter: the
  // inline text wins. With neither, the path o came in with is kept.
  o.input_path = o.has_script_text ? getMessage(1042) : script_file;
  return 0;
}

}  // namespace scripts

namespace scripts {
// A process exit status keeps only its low 8 bits, so 73730 would reach the shell as 2. Larger
// results are therefore mapped to fixed codes from 250 to 254.
int exitStatusFor(uint32_t result) {
  if (result <= 255) return int(result);
  switch (result) {
    case kStatusOtherInstance: return 250;
    case kStatusInvalidArgument: return 251;
    case kStatusRestart: return 252;
    case kStatusOutOfMemory: return 253;
    default: return 254;
  }
}
}  // namespace scripts
