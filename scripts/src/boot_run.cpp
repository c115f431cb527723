/*
 * Builds the boot-time command line and stores it as the last entry of the registry's BootExecute
 * list. installPrebootRun drives the work: it reads the current list, drops earlier entries of the
 * same program, gets an absolute script path from scriptFile and the finished line from
 * bootCommandLine, then writes the whole list back. findBootProgramIn supplies the folder, and its
 * trailing slash matters because file names are appended to it directly. The registry write comes
 * last, so a failure in an earlier step leaves the list as it was.
 */
#include "boot_run.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "services_system.h"
#include "winsys/winsys.h"

namespace scripts {

namespace {

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Quoted only where the text would otherwise split or vanish.
std::string argumentIfNeeded(const std::string& text) {
  return !text.empty() && text.find_first_of(" \t\"") == std::string::npos ? text : quoteArgument(text);
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string quoteArgument(const std::string& text) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // With n backslashes before a quote, 2n stand for themselves and one more escapes the quote:
      // one backslash and a quote come out as three backslashes and a quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string bootCommandLine(const std::string& program, const ScriptOptions& o, const std::string& script_file) {
  std::string line = argumentIfNeeded(program) + " /scripts -o " + argumentIfNeeded(o.output_path);
  static const struct {
    uint32_t flag;
    const char* text;
  } switches[] = {{OPT_HELP, "--help"},       {OPT_VERSION, "--version"}, {OPT_VERBOSE, "--verbose"},
                  {OPT_SILENT, "--silent"},   {OPT_NO_WARNINGS, "-Wno"},  {OPT_EXPERT, "--expert"},
                  {OPT_EBIOS, "--ebios"},     {OPT_NO_CHS, "--nochs"},    {OPT_BURN_EMULATOR, "--orve"}};
  for (const auto& s : switches)
    if (o.flags & s.flag) line += std::string(" ") + s.text;
  // The limit depends on its flag and not on its value, so a limit of zero can also be passed on.
  if (o.flags & OPT_ERROR_LIMIT) line += " -errnum " + std::to_string(o.error_limit);
  // The lists hold the newest first: the line gives them in the order of the command line.
  for (auto it = o.int_params.rbegin(); it != o.int_params.rend(); ++it)
    line += " -p:" + it->name + "=" + std::to_string(long(int32_t(it->value)));
  for (auto it = o.string_params.rbegin(); it != o.string_params.rend(); ++it)
    line += " -s:" + it->name + "=" + quoteArgument(it->value);
  return line + " " + quoteArgument(script_file);
}

// The candidates are tried in order and the first hit wins. For /opt/app/ they are /opt/Moravel/,
// /opt/app/, /opt/app/Moravel/ and /opt/.
bool findBootProgramIn(const std::string& install_folder, std::string& folder) {
  folder.clear();
  if (install_folder.empty() || install_folder.front() != '/') return false;
  std::string base = install_folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  size_t cut = base.find_last_of('/');
  // For a folder directly below the root the parent is left empty, so that adding "/" gives the
  // root and not a double slash.
  std::string parent = cut == 0 ? std::string() : base.substr(0, cut);
  const std::string candidates[] = {parent + "/Moravel/", base + "/", base + "/Moravel/", parent + "/"};
  for (const auto& c : candidates) {
    if (isFile(c + kBootProgram)) {
      folder = c;
      return true;
    }
  }
  return false;
}

// Script text from the options is written to a file of its own; otherwise the input path is made
// absolute and the file is copied beside itself. `path` is only meaningful when the result is
// true.
bool BootRunSetup::scriptFile(const ScriptOptions& o, std::string& path) {
  if (o.has_script_text) {
    // The text may hold passwords: it goes to a file only this user reads, never into the registry.
    std::string state = state_.empty() ? stateFolder() : state_;
    if (state.empty()) return false;
    path = state + "/boot-script.kwi";
    // The text goes to a second name and is renamed when complete, so a failed write leaves an
    // earlier script file untouched. The mode is narrowed while the file is still empty.
    std::string tmp = path + ".new";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    ::chmod(tmp.c_str(), 0600);
    bool ok = std::fwrite(o.script_text.data(), 1, o.script_text.size(), f) == o.script_text.size();
    // fclose stands first so that it runs even after a short write; it also reports errors that
    // buffering has delayed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::remove(tmp.c_str());
      return false;
    }
    return true;
  }
  const std::string& name = o.input_path;
  if (name.empty()) return false;
  size_t cut = name.find_last_of('/');
  // A bare name belongs to the installation folder. For /x.kwi the cut is 0, and one character is
  // kept so that the folder is "/" and not empty.
  std::string folder = cut == std::string::npos ? install_ : name.substr(0, cut == 0 ? 1 : cut);
  // A relative folder means one below the program's folder, the run's current folder.
  if (!folder.empty() && folder.front() != '/') folder = install_ + "/" + folder;
  char real[PATH_MAX];
  // Only the folder is resolved, so it must exist; the file name is added afterwards as given.
  if (folder.empty() || !::realpath(folder.c_str(), real)) return false;
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.empty()) return false;
  path = std::string(real) + (std::string(real) == "/" ? "" : "/") + base;
  // The boot-time program reads the copy: an older copy, or one put there by someone else, is
  // replaced by the script as it is now.
  std::string copy = path;
  // The copy's name differs in its last character only: run.kwi is copied to run.kwj.
  copy.back() = char(copy.back() + 1);
  return winsys::copy_file(path, copy, false);
}

// Entries are kept in their order and the new one goes behind them. A value that can't be read
// counts as an empty list.
bool BootRunSetup::installPrebootRun(const std::string& folder, const ScriptOptions& options) {
  std::string value;
  uint32_t type = kRegMultiString;
  if (!registry_.read(kSessionManagerKey, kBootExecute, value, type)) {
    value.clear();
    type = kRegMultiString;
  }
  if (value.size() > kBootExecuteMax) return false;
  // The entries before ours, without any earlier entry of the boot-time program.
  std::string kept;
  size_t at = 0;
  while (at < value.size()) {
    size_t end = value.find('\0', at);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(at, end - at);
    at = end + 1;
    // An empty entry is the end mark of a multi-string, so whatever follows it is dropped.
    if (entry.empty()) break;
    // The entry is lowered because kBootProgram is in lower case; a match anywhere in the entry
    // removes it, whatever its folder or options.
    if (lower(entry).find(kBootProgram) == std::string::npos) kept += entry + '\0';
  }
  std::string program = folder + kBootProgram;
  if (program.size() > 260) return false;
  std::string script;
  if (!scriptFile(options, script)) return false;
  std::string entry = bootCommandLine(program, options, script);
  // The first zero ends the entry, the second ends the list.
  std::string whole = kept + entry + '\0' + '\0';
  // A list that fitted when read can become too long with the new entry, so the limit is tested
  // again.
  if (whole.size() > kBootExecuteMax) return false;
  return registry_.write(kSessionManagerKey, kBootExecute, whole, type);
}

bool BootRunSetup::createBootDriverService(const std::string& folder) {
  std::string binary = folder + kBootDriver;
  if (binary.size() > 260) return false;
  return system_.createService(kBootService, binary);
}

}  // namespace scripts
