// The run of a script before the desktop: the Session Manager's "BootExecute" entry that starts the
// boot-time program with the script and the run's options, and the boot-time driver's service.
#pragma once
#include <string>

#include "options.h"
#include "services.h"

namespace scripts {

constexpr const char* kBootProgram = "moravel.exe";
constexpr const char* kBootDriver = "Quessa_bs.sys";
constexpr const char* kBootService = "Quessa_BS";
constexpr const char* kSessionManagerKey = "System\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kBootExecute = "BootExecute";
constexpr size_t kBootExecuteMax = 1024;

// One argument of a command line as the boot-time program splits it: in double quotes, a quote
// escaped with a backslash, backslashes doubled where they stand before a quote (the closing one
// included), so that a value ending in a backslash keeps its closing quote.
std::string quoteArgument(const std::string& text);

// The boot-time command line: the program, "/scripts", the options and the script file.
std::string bootCommandLine(const std::string& program, const ScriptOptions& o, const std::string& script_file);

// Where the boot-time program lies: only below the installation folder (the program's own folder),
// never the current folder. `folder` gets the found folder with a trailing "/".
bool findBootProgramIn(const std::string& install_folder, std::string& folder);

// The set-up over the registry and the system: the run driver's restart service.
class BootRunSetup : public RestartService {
 public:
  // `install_folder`: the program's folder; `state_folder`: a private folder for the script text of
  // a run given with --input (the registry must not hold it, passwords included); empty: the
  // machine's state folder, found when first needed.
  BootRunSetup(Registry& registry, SystemActions& system, std::string install_folder, std::string state_folder)
      : registry_(registry), system_(system), install_(std::move(install_folder)),
        state_(std::move(state_folder)) {}

  bool findBootProgramFolder(std::string& folder) override { return findBootProgramIn(install_, folder); }
  void deleteBootDriverService() override { system_.deleteService(kBootService); }
  bool enableShutdownPrivilege() override { return system_.enablePrivilege("SeShutdownPrivilege"); }
  bool installPrebootRun(const std::string& folder, const ScriptOptions& options) override;
  bool createBootDriverService(const std::string& folder) override;
  bool restartSystem(bool force) override { return system_.shutdown(1, force) != 0; }

 private:
  // The absolute path of the script file for the entry, with its copy beside it made afresh.
  bool scriptFile(const ScriptOptions& o, std::string& path);
  Registry& registry_;
  SystemActions& system_;
  std::string install_, state_;
};

}  // namespace scripts
