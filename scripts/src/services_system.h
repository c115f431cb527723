// The system services of this machine (see services.h for what each does).
#pragma once
#include <unistd.h>

#include "boot_run.h"
#include "services.h"

namespace scripts {

// HKEY_LOCAL_MACHINE in the registry file of the state folder.
struct StateRegistry : Registry {
  bool read(const std::string& key, const std::string& name, std::string& data, uint32_t& type) override;
  bool write(const std::string& key, const std::string& name, const std::string& data, uint32_t type) override;
};

// Privileges are granted, services kept as keys of the registry file, restarts and power-offs
// written to the state folder's journal: none of them touches this machine.
struct RecordedSystem : SystemActions {
  bool enablePrivilege(const std::string& name) override;
  bool createService(const std::string& name, const std::string& binary) override;
  bool deleteService(const std::string& name) override;
  int shutdown(int kind, bool force) override;
};

// Programs by absolute path with an argument vector, in the current folder, never through a shell,
// with no handle of ours but the standard three.
struct SpawnProcess : ProcessStarter {
  int run(const std::string& program, const std::vector<std::string>& args, bool wait) override;
};

std::string installFolder();
std::string stateFolder();

}  // namespace scripts
