// Everything the interpreter reaches outside itself, behind interfaces so that tests can fake it.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace scripts {

enum Stream { kStdout = 1, kStderr = 2 };

struct Console {
  virtual ~Console() = default;
  virtual void write(Stream s, const std::string& text) = 0;
  // One line without its line end; false at the end of input.
  virtual bool readLine(std::string& line) = 0;
  // A terminal takes a progress line written over itself; a file or a pipe gets whole lines.
  virtual bool isTerminal(Stream) { return true; }
};

struct Clock {
  virtual ~Clock() = default;
  virtual int64_t now() = 0;  // seconds since 1970
  virtual void sleepSeconds(int seconds) = 0;
  virtual bool localTime(int64_t t, std::tm& out) = 0;
};

struct Environment {
  virtual ~Environment() = default;
  virtual bool get(const std::string& name, std::string& value) = 0;
  virtual std::string currentDirectory() = 0;
};

struct Files {
  virtual ~Files() = default;
  virtual bool exists(const std::string& path) = 0;
  // The whole of a regular file; false with the reason in `why` otherwise (a folder, a FIFO or a
  // device is never opened).
  virtual bool readAll(const std::string& path, std::string& data, std::string& why) = 0;
  virtual bool remove(const std::string& path) = 0;
  virtual bool rename(const std::string& from, const std::string& to) = 0;
};

// The disk-engine layer as far as the language needs it; the real body comes with the layer.
struct EngineLayer {
  virtual ~EngineLayer() = default;
  virtual uint32_t engineStart(uint32_t flags) = 0;
  virtual uint32_t engineEnd() = 0;
  virtual std::string formatEngineVersion() = 0;
  virtual void printPartitionList(int disk, int partition, int a, int b) = 0;
  // Position of the current partition for "(select)" locations; false when there is none.
  virtual bool partitionIndexInDisk(int& disk, bool& primary, int& index) = 0;
  virtual bool dailyCheckLastRun(const std::string& script, int days) = 0;
  // Why the engine's start or its last failed command failed, as the engine said (empty when it did
  // not); taking it clears it.
  virtual std::string takeEngineReason() { return std::string(); }
};

struct ProcessStarter {
  virtual ~ProcessStarter() = default;
  // Argument vector, never a shell; returns the exit code when waiting.
  virtual int run(const std::string& program, const std::vector<std::string>& args, bool wait) = 0;
};

struct ScriptOptions;

// The restart into the boot-time run (the run driver's side of it).
struct RestartService {
  virtual ~RestartService() = default;
  virtual bool findBootProgramFolder(std::string& folder) = 0;
  virtual void deleteBootDriverService() = 0;
  virtual bool enableShutdownPrivilege() = 0;
  virtual bool installPrebootRun(const std::string& folder, const ScriptOptions& options) = 0;
  virtual bool createBootDriverService(const std::string& folder) = 0;
  virtual bool restartSystem(bool force) = 0;
};

// HKEY_LOCAL_MACHINE; a key is created when a value is written to it.
struct Registry {
  virtual ~Registry() = default;
  virtual bool read(const std::string& key, const std::string& name, std::string& data, uint32_t& type) = 0;
  virtual bool write(const std::string& key, const std::string& name, const std::string& data, uint32_t type) = 0;
};
constexpr uint32_t kRegString = 1, kRegMultiString = 7;

// Privileges, services and shutdown requests of the system.
struct SystemActions {
  virtual ~SystemActions() = default;
  virtual bool enablePrivilege(const std::string& name) = 0;
  // True when the service exists afterwards.
  virtual bool createService(const std::string& name, const std::string& binary) = 0;
  // True when a service was deleted.
  virtual bool deleteService(const std::string& name) = 0;
  // kind 1 restart, 2 power off; non-zero when the request was taken.
  virtual int shutdown(int kind, bool force) = 0;
};

struct InstanceLock {
  virtual ~InstanceLock() = default;
  // 0: this is the only instance; 1: another one runs (its title, when known, in `other`).
  virtual int acquire(std::string& other) = 0;
  virtual void release() = 0;
};

struct Services {
  Console* console = nullptr;
  Clock* clock = nullptr;
  Environment* env = nullptr;
  Files* files = nullptr;
  EngineLayer* layer = nullptr;
  ProcessStarter* process = nullptr;
  RestartService* restart = nullptr;
  Registry* registry = nullptr;
  InstanceLock* lock = nullptr;
  SystemActions* system = nullptr;
};

// The services of this machine (console on stdio, system clock, real files, the layer stand-in
// that reports its features as not implemented, the instance lock as a lock file).
Services& posixServices();

}  // namespace scripts
