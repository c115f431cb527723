// LaunchKV, the job launcher: prepares the installation for the user's language, puts kelpiso.dll
// into the Windows system folder when it is missing there, writes the script folder into the backup
// program's settings, starts the program of the job and waits until it ends.
#pragma once

#include <string>
#include <string_view>

class CLaunchKVApp {
 public:
  std::string exe_dir;      // folder of LaunchKV itself, without a trailing '/'
  std::string script_path;  // the value of "-spath=", empty when absent
  int job_type = 0;         // 0 backup, 1 archive verification, 2 restore, 3 rescue media

  // The whole run, with main's arguments. Its exit status: 0 when the job's program was started
  // (whatever it answered) or the usage asked for, 1 when the program could not be started, 2 for a
  // command line that names no job or holds an argument the launcher does not know.
  int InitInstance(int argc, const char* const* argv);

  // Takes job_type and script_path from the command line; false when it holds no "-jobtype=".
  bool read_command_line(std::string_view command_line);

  void install_kelpiso_dll();
  void select_language_files();
  void update_script_directory();
  // False, with the program and the reason on stderr, when the job's program could not be started.
  bool start_job_program();
};

// What the command line asks of the launcher before any job: the usage (--help or -h), a usage
// error (why names it), or the run. Arguments after the one holding "-spath=" belong to the script
// folder and are not looked at.
struct command_line_check {
  enum kind_t { run, help, usage_error } kind = run;
  std::string why;
};
command_line_check check_arguments(int argc, const char* const* argv);

// The usage text, ending in a line break.
const char* launchkv_usage();

// With `wildcard` whether `path` is a folder that can be searched, else whether an entry of that
// name exists.
bool path_exists(const std::string& path, bool wildcard);

// The language folder of a language identifier: "de", "sp", "fr", or "ea" for every other one.
const char* language_code(unsigned language_id);

// The command line after the program name: the arguments joined by single spaces.
std::string command_line_of(int argc, const char* const* argv);

// `text` as XML character data: markup characters and line breaks escaped, characters that XML
// cannot carry left out, bytes that are not UTF-8 replaced by U+FFFD.
std::string xml_text(std::string_view text);

// The settings file `settings` with the text of every <DefaultScriptDirectory> element set to
// script_path + "/KV/"; every line ends in "\n".
std::string with_script_directory(std::string_view settings, std::string_view script_path);
