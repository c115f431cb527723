/*
 * Turns one command line into one program run. InitInstance checks the arguments, joins them into
 * one text that is searched for the job and the script folder, copies the files of the user's
 * language and then starts the program and waits for it. The steps share exe_dir, script_path and
 * job_type, so the first must be known before anything is copied and the other two before a
 * program is chosen. Settings.xml is laid down fresh from the language folder first, and only a
 * backup then rewrites it line by line with the script folder. A file that cannot be copied does
 * not stop the job.
 */
#include "LaunchKV.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launchkv_programs.h"
#include "tolvix/tolvix.h"
#include "winsys/winsys.h"

namespace {

constexpr std::string_view jobtype_option = "-jobtype=";
constexpr std::string_view spath_option = "-spath=";
constexpr std::string_view open_tag = "<DefaultScriptDirectory>";
constexpr std::string_view close_tag = "</DefaultScriptDirectory>";

// The job options in the order they are tested; the index is the job type.
constexpr std::string_view job_options[] = {"-jobtype=bkp", "-jobtype=vfy", "-jobtype=rst", "-jobtype=zant"};

// With false an existing target is replaced, which Settings.xml and zant.xml need on each run. No
// result is passed on: a missing source simply leaves the target as it was.
void copy_over(const std::string& from, const std::string& to) { winsys::copy_file(from, to, false); }

// Appends to out until the end of the file. On false out may hold just the first part, so the
// caller must not write it back.
bool read_whole(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      // A signal that interrupts the read before any byte arrived is no error; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s` that XML can carry; 0 when the bytes
// there are not one.
size_t xml_char_length(std::string_view s) {
  // Past the end this gives 0, which lies in no continuation range, so a sequence cut short is
  // refused: a lone C3 returns 0. An empty s would count as one character, so callers pass at
  // least one byte.
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = byte(0), b1 = byte(1);
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only spell ASCII characters in two bytes.
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    // After E0 the second byte starts at A0, else the character would fit in two bytes; after ED
    // it ends at 9F, which keeps out the surrogates U+D800 to U+DFFF.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!in(b1, lo, hi) || !in(byte(2), 0x80, 0xBF)) return 0;
    bool nonchar = b0 == 0xEF && b1 == 0xBF && byte(2) >= 0xBE;  // U+FFFE and U+FFFF
    return nonchar ? 0 : 3;
  }
  if (in(b0, 0xF0, 0xF4)) {
    // F0 needs at least 90 to rule out overlong forms, and F4 at most 8F to stay within U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(b1, lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string set_script_directory(std::string_view line, std::string_view script_path) {
  size_t open = line.find(open_tag);
  if (open == std::string_view::npos) return std::string(line);
  size_t text = open + open_tag.size();
  // Without its closing tag on this line the element is not one we can rewrite; keep it.
  size_t close = line.find(close_tag, text);
  if (close == std::string_view::npos) return std::string(line);
  // Indentation and anything after the closing tag survive; just the text between the tags
  // changes. With "/srv" as script path, "unset" becomes "/srv/KV/".
  return std::string(line.substr(0, text)) + xml_text(script_path) + "/KV/" + std::string(line.substr(close));
}

}  // namespace

bool path_exists(const std::string& path, bool wildcard) {
  if (wildcard) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    // One entry is enough, and "." counts, so an empty folder normally passes.
    bool found = ::readdir(dir) != nullptr;
    ::closedir(dir);
    return found;
  }
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

const char* language_code(unsigned language_id) {
  switch (language_id) {
    case 1031: return "de";
    case 1034: return "sp";
    case 1036: return "fr";
    default: return "ea";
  }
}

// Joining loses the borders between arguments, which is why later searches can find an option in
// the middle of a word and why a script path can span several arguments.
std::string command_line_of(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char c = text.front();
    size_t length = xml_char_length(text);
    if (length == 0) {
      // Each bad byte gets its own U+FFFD and the scan moves on by one, so E2 followed by "("
      // gives U+FFFD and then "(".
      out += "\xEF\xBF\xBD";
      length = 1;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\n') {
      // As a reference the break keeps the element on one line, and set_script_directory needs
      // both tags on the same line.
      out += "&#10;";
    } else if (c == '\r') {
      out += "&#13;";
    } else if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
      // The cast matters where char is signed: lead bytes of longer sequences would be negative
      // and would be dropped as control characters.
      out.append(text.substr(0, length));
    }  // other control characters have no place in XML 1.0, not even as references
    text.remove_prefix(length);
  }
  return out;
}

std::string with_script_directory(std::string_view settings, std::string_view script_path) {
  std::string out;
  while (!settings.empty()) {
    size_t end = settings.find('\n');
    std::string_view line = settings.substr(0, end);
    // The last line may lack its line break; then everything left is taken, which also ends the
    // loop.
    settings.remove_prefix(end == std::string_view::npos ? settings.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += set_script_directory(line, script_path);
    out += '\n';
  }
  return out;
}

const char* launchkv_usage() {
  return "usage: LaunchKV -jobtype=TYPE [-spath=FOLDER]\n"
         "       LaunchKV -h | --help\n"
         "  -jobtype=bkp    backup (any other TYPE is a backup too)\n"
         "  -jobtype=vfy    archive verification\n"
         "  -jobtype=rst    restore\n"
         "  -jobtype=zant   rescue media\n"
         "  -spath=FOLDER   the backup's script folder becomes FOLDER/KV/; the words after it belong to FOLDER\n";
}

command_line_check check_arguments(int argc, const char* const* argv) {
  bool job = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return {command_line_check::help, {}};
    // Searched anywhere in the argument, as read_command_line does. Later words, even "--help",
    // are part of the folder.
    if (arg.find(spath_option) != std::string_view::npos) break;
    if (arg.find(jobtype_option) == std::string_view::npos) {
      return {command_line_check::usage_error, "unknown option or argument: " + std::string(arg)};
    }
    job = true;
  }
  // The job may also stand in the script folder's words, where the job-type search finds it.
  if (!job && command_line_of(argc, argv).find(jobtype_option) == std::string::npos)
    return {command_line_check::usage_error, "no job given (-jobtype=)"};
  return {};
}

int CLaunchKVApp::InitInstance(int argc, const char* const* argv) {
  const command_line_check check = check_arguments(argc, argv);
  if (check.kind == command_line_check::help) {
    std::fputs(launchkv_usage(), stdout);
    return 0;
  }
  // Refused before anything is copied or started.
  if (check.kind == command_line_check::usage_error) {
    std::fprintf(stderr, "LaunchKV: %s\n%s", check.why.c_str(), launchkv_usage());
    return 2;
  }
  exe_dir = winsys::module_folder();
  // Every path below hangs off exe_dir: without it there is nothing safe to touch.
  if (exe_dir.empty()) {
    std::fputs("LaunchKV: the folder of the launcher itself is unknown; nothing was done\n", stderr);
    return 1;
  }
  // check_arguments has already found "-jobtype=" in the same text, so false is not expected here.
  if (!read_command_line(command_line_of(argc, argv))) return 2;
  install_kelpiso_dll();
  // Must come before start_job_program: copying Settings.xml afterwards would wipe out the script
  // folder written there.
  select_language_files();
  return start_job_program() ? 0 : 1;
}

bool CLaunchKVApp::read_command_line(std::string_view command_line) {
  if (command_line.find(jobtype_option) == std::string_view::npos) return false;
  job_type = 0;
  // The order of job_options decides, not the order on the command line: "-jobtype=zant
  // -jobtype=bkp" gives 0. Without a match the type stays 0, a backup.
  for (int type = 0; type < static_cast<int>(std::size(job_options)); ++type) {
    if (command_line.find(job_options[type]) != std::string_view::npos) {
      job_type = type;
      break;
    }
  }
  size_t spath = command_line.find(spath_option);
  // Takes everything to the end: "-spath=/srv -jobtype=bkp" gives "/srv -jobtype=bkp".
  if (spath != std::string_view::npos) script_path = command_line.substr(spath + spath_option.size());
  return true;
}

void CLaunchKVApp::install_kelpiso_dll() {
  std::string windows = winsys::windows_directory();
  if (windows.empty()) return;
  std::string sys = windows + "/system32";
  if (path_exists(sys, true) && !path_exists(sys + "/kelpiso.dll", false))
    winsys::copy_file(exe_dir + "/KV/program/kelpiso.dll", sys + "/kelpiso.dll", true);
}

void CLaunchKVApp::select_language_files() {
  const std::string lang = language_code(GetLanguageId());
  const std::string langs = exe_dir + "/KV/_langs/" + lang;
  const std::string program = exe_dir + "/KV/program";
  const std::string zant = exe_dir + "/KV/zant";
  const std::string moravel_lang = exe_dir + "/KV/Moravel/resource/lang";

  copy_over(langs + "/_Settings.xml", program + "/Settings.xml");
  copy_over(langs + "/_zant.xml", zant + "/zant.xml");
  // The translations were put in place by an earlier run.
  if (path_exists(program + "/lexmod_" + lang + ".qm", false)) return;
  // This copy is also the mark tested above, so once it is there later runs refresh just the two
  // settings files.
  copy_over(langs + "/lexmod_" + lang + ".qm", program + "/lexmod_" + lang + ".qm");
  copy_over(langs + "/qt_" + lang + ".qm", zant + "/lang/qt_" + lang + ".qm");
  copy_over(langs + "/zant_" + lang + ".qm", zant + "/lang/zant_" + lang + ".qm");
  copy_over(langs + "/lexmod_" + lang + ".qm", moravel_lang + "/lexmod_" + lang + ".qm");
  copy_over(langs + "/vexl_" + lang + ".qm", moravel_lang + "/vexl_" + lang + ".qm");

  DIR* dir = ::opendir(langs.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // The code may stand anywhere in the name and case counts: for "de", "moder.txt" is copied
    // too.
    if (name == "." || name == ".." || name.find(lang) == std::string::npos) continue;
    copy_over(langs + "/" + name, program + "/resource/lang/" + name);
  }
  ::closedir(dir);
}

void CLaunchKVApp::update_script_directory() {
  const std::string path = exe_dir + "/KV/program/Settings.xml";
  // Write access is asked for although the file is just read here, so settings the user may not
  // write are left alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  std::string settings;
  bool read = read_whole(fd, settings);
  ::close(fd);
  // A file we could not read whole is left as it is rather than cut short.
  if (!read) return;
  winsys::replace_file(path, with_script_directory(settings, script_path));
}

bool CLaunchKVApp::start_job_program() {
  const launchkv_program* job = nullptr;
  switch (job_type) {
    case 1: job = &launchkv_program_for("sealcheck.exe"); break;
    case 2: job = &launchkv_program_for("restore.exe"); break;
    case 3: job = &launchkv_program_for("zant.exe"); break;
    // Backup is the one job that touches the script folder in the settings, and it does so before
    // its program starts and can read them.
    default:
      winsys::create_directory(exe_dir + "/KV");
      update_script_directory();
      job = &launchkv_program_for("backup.exe");
      break;
  }
  const std::string folder = exe_dir + "/" + job->folder;
  // The program gets no arguments and runs in its own folder; the launcher ends with it.
  const std::string program = folder + "/" + job->executable;
  pid_t pid = winsys::start_program(program, {}, folder);
  if (pid <= 0) {
    std::fprintf(stderr, "LaunchKV: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return false;
  }
  // The program's own exit status is dropped; true means that it was started.
  winsys::wait_program(pid);
  return true;
}
