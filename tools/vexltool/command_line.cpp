/*
 * Turns argv into an Options record and a verdict: run, show the help, or a usage error with its
 * reason. Each option value is checked as getopt_long meets it, and the first bad one ends the
 * parse, so Options may be partly filled when an error comes back. The words left over become
 * image, command and arguments, which CheckCommand then tests against each other. Format types are
 * looked up in the build's driver list, which also supplies the names for the usage text. The scan
 * runs on getopt's global variables, so two parses must not run at the same time.
 */
#include "command_line.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "vexl/DriverList.h"

namespace vexltool {

namespace {

// Starts above every character value, so a long option cannot be confused with a short letter or
// with the ':' and '?' that getopt_long returns for errors.
enum OptionId : int {
    kOffset = 256,
    kSectorSize,
    kType,
    kReadOnly,
    kWriteUnclean,
    kReplayJournal,
    kLabel,
    kCluster,
};

// The all-null entry ends the table for getopt_long. The loops over the table below visit it too,
// which is why they test the name for null.
const option kLongOptions[] = {
    {"offset", required_argument, nullptr, kOffset},
    {"sector-size", required_argument, nullptr, kSectorSize},
    {"type", required_argument, nullptr, kType},
    {"read-only", no_argument, nullptr, kReadOnly},
    {"write-unclean", no_argument, nullptr, kWriteUnclean},
    {"replay-journal", no_argument, nullptr, kReplayJournal},
    {"label", required_argument, nullptr, kLabel},
    {"cluster", required_argument, nullptr, kCluster},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for a message: "--offset", "-R".
std::string Written(int id) {
    // An 'h' comes back as "--help" because the table holds it; a letter without a long form, such
    // as R, drops to the last line.
    for (const option& o : kLongOptions) {
        if (o.name != nullptr && o.val == id) return std::string("--") + o.name;
    }
    return std::string("-") + static_cast<char>(id);
}

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which bytes
// above 0x7F can be.
std::string Lower(std::string_view s) {
    std::string l;
    for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

// getopt answers an ambiguous abbreviation ("--re") as it answers an unknown option: tell them apart.
std::string UnknownLongOption(const std::string& text) {
    const std::size_t eq = text.find('=');  // past the "--" when there is one
    // "--re=1" has its '=' at 4 and gives "re". Text without the leading "--" gives an empty name,
    // which matches nothing below.
    const std::string name =
        text.rfind("--", 0) == 0 ? text.substr(2, eq == std::string::npos ? eq : eq - 2) : std::string();
    std::string matches;
    for (const option& opt : kLongOptions) {
        if (opt.name != nullptr && !name.empty() && std::string_view(opt.name).rfind(name, 0) == 0) {
            matches += std::string(matches.empty() ? "" : ", ") + "--" + opt.name;
        }
    }
    // No option name holds a comma, so one appears only after a second match: "--re" lists
    // --read-only and --replay-journal.
    if (matches.find(',') != std::string::npos) return "ambiguous option " + text + " (" + matches + ")";
    return "unknown option " + text;
}

Parsed Error(std::string why) { return Parsed{Parsed::kUsageError, std::move(why)}; }

// Argument counts and the options that belong to one command.
Parsed CheckCommand(Options* o) {
    static const char* const kKnown[] = {"info", "ls", "cat", "put", "mkdir", "rm", "rmdir", "mv", "format"};
    bool known = false;
    for (const char* c : kKnown) known = known || o->command == c;
    if (!known) return Error("unknown command " + o->command);
    const std::size_t n = o->args.size();
    const std::string& c = o->command;
    if ((c == "info" && n != 0) || (c == "ls" && n > 1) || (c == "cat" && n != 1) || (c == "put" && n < 2) ||
        ((c == "mkdir" || c == "rm" || c == "rmdir") && n != 1) || (c == "mv" && n != 2) || (c == "format" && n != 1)) {
        return Error("wrong number of arguments for " + c);
    }
    if (o->recursive && c != "ls") return Error("-R goes with ls");
    // A cluster of 0 can stand for "not given" because the parser refuses --cluster 0.
    if ((o->haveLabel || o->cluster != 0) && c != "format") {
        return Error(std::string(o->haveLabel ? "--label" : "--cluster") + " goes with format");
    }
    // Reads args[0], so it has to follow the count check. Resolving the type here makes a refused
    // one a usage error.
    if (c == "format") {
        std::string why;
        if (!ParseFormatType(o->args[0], &o->formatType, &why)) return Error(why);
    }
    return Parsed{};
}

}  // namespace

bool ParseNumber(const char* s, std::uint64_t* out) {
    // strtoull itself would skip leading space and accept a sign, turning "-1" into the largest
    // 64-bit value.
    if (s == nullptr || *s == 0 || *s == '-' || *s == '+' || std::isspace(static_cast<unsigned char>(*s))) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the radix from the prefix, so "512" and "0x200" give the same value. Text left
    // after the digits, as in "12k", is refused below, and out is written only on success.
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != 0) return false;
    *out = v;
    return true;
}

bool ParseFormatType(const std::string& s, std::uint32_t* type, std::string* why) {
    const VexlDriverSet* drivers = VexlDefaultDrivers();
    const VexlDriverDescription* found = nullptr;
    std::uint64_t v = 0;
    if (ParseNumber(s.c_str(), &v)) {
        // A code above 32 bits stays not found; the cast alone would cut 0x100000002 down to 2.
        if (v <= 0xFFFFFFFFu) found = VexlFindDriver(drivers, static_cast<std::uint32_t>(v));
    } else {
        for (std::uint32_t i = 0; i < drivers->count && found == nullptr; ++i) {
            if (Lower(drivers->descriptions[i].name) == Lower(s)) found = &drivers->descriptions[i];
        }
    }
    // A driver that exists but cannot format is named as the driver list spells it, so "fat12" and
    // "16" give the same message; an unknown type is quoted as typed.
    if (found == nullptr || found->format == nullptr) {
        *why = (found != nullptr ? std::string(found->name) : "type " + s) + " cannot be formatted by this build";
        return false;
    }
    *type = found->typeMask;
    return true;
}

// Picks drivers by the same test as ParseFormatType, a non-null format, so the usage offers just
// what the parser accepts.
std::string FormattableTypes() {
    std::string names;
    const VexlDriverSet* drivers = VexlDefaultDrivers();
    for (std::uint32_t i = 0; i < drivers->count; ++i) {
        const VexlDriverDescription& d = drivers->descriptions[i];
        if (d.format == nullptr) continue;
        if (!names.empty()) names += ", ";
        names += Lower(d.name);
    }
    return names.empty() ? "none in this build" : names + " (or their type code)";
}

Parsed ParseCommandLine(int argc, char** argv, Options* o) {
    // getopt reports nothing itself; a leading ':' tells a missing value from an unknown option.
    opterr = 0;
    // getopt keeps its place in this global, so a later parse has to start again from the first
    // argument.
    optind = 1;
    std::vector<std::string> positional;
    for (;;) {
        // Kept for the error branch, which needs to know where getopt stood before this step.
        const int previous = optind;
        const int id = getopt_long(argc, argv, ":hR", kLongOptions, nullptr);
        if (id == -1) break;
        std::uint64_t v = 0;
        switch (id) {
        // Help ends the parse at once, so it needs no image or command and later words go
        // unchecked.
        case 'h': return Parsed{Parsed::kHelp, {}};
        case 'R': o->recursive = true; break;
        case kReadOnly: o->readOnly = true; break;
        case kWriteUnclean: o->writeUnclean = true; break;
        case kReplayJournal: o->replayJournal = true; break;
        case kOffset:
            if (!ParseNumber(optarg, &v))
                return Error("--offset takes a number of bytes, not \"" + std::string(optarg) + "\"");
            o->offset = v;
            break;
        case kSectorSize:
            // A power of two shares no bit with the number below it: 512 & 511 is 0, while 768 &
            // 767 is 512 and is refused.
            if (!ParseNumber(optarg, &v) || v < 256 || v > 0x8000 || (v & (v - 1)) != 0) {
                return Error("--sector-size takes a power of two from 256 to 32768 bytes, not \"" +
                             std::string(optarg) + "\"");
            }
            o->sectorSize = static_cast<std::uint32_t>(v);
            o->haveSectorSize = true;
            break;
        case kType:
            if (!ParseNumber(optarg, &v) || v == 0 || v > 0xFFFFFFFFu) {
                return Error("--type takes a type mask such as 0x2, not \"" + std::string(optarg) + "\"");
            }
            o->typeMask = static_cast<std::uint32_t>(v);
            break;
        case kLabel:
            o->label = optarg;
            o->haveLabel = true;
            break;
        case kCluster:
            if (!ParseNumber(optarg, &v) || v == 0 || v > 0xFFFFFFFFu) {
                return Error("--cluster takes a number of bytes, not \"" + std::string(optarg) + "\"");
            }
            o->cluster = v;
            break;
        case ':': return Error(Written(optopt) + " needs a value");
        default: {
            // The argument as given: "--frobnicate", "--offset=1" for a flag that takes none, "-x".
            // getopt stays on a group of short options ("-dash.txt") until its last letter, and may
            // have stepped over the words before it.
            const bool inGroup = optopt != 0 && optind < argc && argv[optind][0] == '-' && argv[optind][1] != '-' &&
                                 std::strchr(argv[optind] + 1, optopt) != nullptr;
            // In a group the word is still at optind; if getopt moved on, it is the one just
            // before; otherwise it is where this step began.
            const char* arg = inGroup ? argv[optind] : optind > previous ? argv[optind - 1] : argv[previous];
            const std::string text = arg != nullptr ? arg : "?";
            // A known flag given a value leaves its id in optopt, while an unknown or ambiguous
            // long option leaves 0.
            if (optopt != 0 && text.rfind("--", 0) == 0) return Error(Written(optopt) + " takes no value");
            // A path that starts with "-" reads as options: say so rather than guess it is a path.
            const std::string hint = "; a path that starts with \"-\" goes after \"--\" (-- " + text + ")";
            if (optopt != 0 && text.size() > 2) {
                return Error("unknown option -" + std::string(1, static_cast<char>(optopt)) + " in " + text + hint);
            }
            if (optopt != 0) return Error("unknown option -" + std::string(1, static_cast<char>(optopt)) + hint);
            const std::string unknown = UnknownLongOption(text);
            return Error(unknown.rfind("unknown", 0) == 0 ? unknown + hint : unknown);
        }
        }
    }
    // getopt_long has moved the options ahead of the plain words by now, so all that remains from
    // optind on is positional.
    for (int i = optind; i < argc; ++i) positional.emplace_back(argv[i]);
    if (positional.size() < 2) return Error(positional.empty() ? "no image given" : "no command given");
    o->image = positional[0];
    o->command = positional[1];
    o->args.assign(positional.begin() + 2, positional.end());
    return CheckCommand(o);
}

}  // namespace vexltool
