// The system services of this machine: the registry in the state folder, and privileges,
// services and restarts recorded there, never carried out.
#include "services_system.h"

#include "winsys/registry.h"
#include "winsys/winsys.h"

namespace scripts {

namespace {
// Answers system requests from state kept through winsys instead of changing the real system,
// except that programs are really started. Registry values go to the machine registry, a service
// is a key with its values below the prefix here, and privileges and shutdowns only leave a
// record. createService and deleteService build the same key from a name, so a delete finds what
// an earlier create wrote.
constexpr const char* kServicesKey = "System\\CurrentControlSet\\Services\\";
}

bool StateRegistry::read(const std::string& key, const std::string& name, std::string& data, uint32_t& type) {
  winsys::RegValue v;
  if (!winsys::Registry::machine().read(key, name, v)) return false;
  data = v.data;
  type = v.type;
  return true;
}

bool StateRegistry::write(const std::string& key, const std::string& name, const std::string& data, uint32_t type) {
  winsys::Registry r = winsys::Registry::machine();
  return r.write(key, name, winsys::RegValue{type, data});
}

bool RecordedSystem::enablePrivilege(const std::string& name) {
  return winsys::record_system_action("enable privilege", {{"name", name}});
}

bool RecordedSystem::createService(const std::string& name, const std::string& binary) {
  winsys::Registry r = winsys::Registry::machine();
  std::string key = kServicesKey + name;
  // An existing service is left as it is, even when binary differs, and nothing is recorded.
  if (r.keyExists(key)) return true;
  // A kernel driver started on demand with normal error control.
  bool ok = r.write(key, "DisplayName", {winsys::kRegString, name}) &&
            r.write(key, "ImagePath", {winsys::kRegString, binary}) &&
            r.write(key, "Type", {winsys::kRegDword, std::string("\x01\0\0\0", 4)}) &&
            r.write(key, "Start", {winsys::kRegDword, std::string("\x03\0\0\0", 4)}) &&
            r.write(key, "ErrorControl", {winsys::kRegDword, std::string("\x01\0\0\0", 4)});
  if (!ok) {
    // A half-written key must go, or the next call would find it and answer that the service
    // exists.
    r.deleteKey(key);
    return false;
  }
  return winsys::record_system_action("create service", {{"name", name}, {"binary", binary}});
}

bool RecordedSystem::deleteService(const std::string& name) {
  winsys::Registry r = winsys::Registry::machine();
  if (!r.deleteKey(kServicesKey + name)) return false;
  // The key is already gone, so the answer is true whether or not the record succeeds.
  winsys::record_system_action("delete service", {{"name", name}});
  return true;
}

int RecordedSystem::shutdown(int kind, bool force) {
  bool ok = winsys::record_system_action(
      "shutdown", {{"kind", kind == 1 ? "restart" : "power off"}, {"force", force ? "1" : "0"}});
  return ok ? 1 : 0;
}

std::string installFolder() { return winsys::module_folder(); }
std::string stateFolder() { return winsys::state_folder(); }

int SpawnProcess::run(const std::string& program, const std::vector<std::string>& args, bool wait) {
  std::string folder = winsys::module_folder();
  char cwd[4096];
  // The module folder is used only when the current one cannot be read, for instance after its
  // deletion.
  if (::getcwd(cwd, sizeof cwd)) folder = cwd;
  pid_t pid = winsys::start_program(program, args, folder);
  if (pid <= 0) return -1;
  // Without waiting, 0 says only that the program started; -1 above means it did not.
  if (!wait) return 0;
  return winsys::wait_program(pid);
}

}  // namespace scripts
