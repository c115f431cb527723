// Fakes of the interpreter's services, and a helper that runs a script through them.
#pragma once
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interp.h"

namespace scripts::testing {

// Text for kStderr goes to err and everything else to out; all receives both in the order written,
// so a test can check how the two streams interleave.
struct FakeConsole : Console {
  std::string out, err, all;
  std::deque<std::string> input;
  bool terminal = true;  // false: a file or a pipe
  bool isTerminal(Stream) override { return terminal; }
  void write(Stream s, const std::string& text) override {
    (s == kStderr ? err : out) += text;
    all += text;
  }
  bool readLine(std::string& line) override {
    // An empty queue answers false, as at the end of input, and leaves line untouched.
    if (input.empty()) return false;
    line = input.front();
    input.pop_front();
    return true;
  }
};

// Time stands still except when sleepSeconds moves it, so waiting loops finish at once: after
// sleepSeconds(5) now() gives 1700000005 and slept is 5.
struct FakeClock : Clock {
  int64_t t = 1700000000;  // 2023-11-14 22:13:20 UTC, a Tuesday
  int slept = 0;
  int64_t now() override { return t; }
  void sleepSeconds(int s) override {
    t += s;
    slept += s;
  }
  bool localTime(int64_t v, std::tm& out) override;  // UTC, for stable results
};

struct FakeEnvironment : Environment {
  std::map<std::string, std::string> vars;
  std::string cwd = "/fake/dir";
  // A variable set to an empty text is still found; only an absent one answers false, and value
  // then keeps what it held.
  bool get(const std::string& name, std::string& value) override {
    auto it = vars.find(name);
    if (it == vars.end()) return false;
    value = it->second;
    return true;
  }
  std::string currentDirectory() override { return cwd; }
};

// A flat map from path to content. Paths are compared as exact text, with no directories and no
// normalising, so a test must store a file under the very spelling the script uses.
struct FakeFiles : Files {
  std::map<std::string, std::string> files;
  // Called on every exists(): lets a test make files appear while the cycle mode polls.
  std::function<void(FakeFiles&)> on_poll;
  bool exists(const std::string& p) override {
    // The hook runs before the lookup, so a file it adds is already seen by this same call. A hook
    // that calls exists() itself would enter this function again.
    if (on_poll) on_poll(*this);
    return files.count(p) != 0;
  }
  bool readAll(const std::string& p, std::string& d, std::string& why) override {
    auto it = files.find(p);
    if (it == files.end()) {
      why = "No such file or directory";
      return false;
    }
    d = it->second;
    return true;
  }
  bool remove(const std::string& p) override { return files.erase(p) != 0; }
  bool rename(const std::string& a, const std::string& b) override {
    auto it = files.find(a);
    if (it == files.end()) return false;
    // An existing target is overwritten. Inserting into a std::map leaves its iterators valid, so
    // the source can still be read through it after the target's entry is made.
    files[b] = it->second;
    files.erase(a);
    return true;
  }
};

// Counts engine starts and ends so that a test can check they pair up; the other answers come from
// fields the test sets beforehand.
struct FakeLayer : EngineLayer {
  int starts = 0, ends = 0;
  std::vector<uint32_t> start_flags;
  uint32_t start_status = 0;
  bool has_partition = false;
  int disk = 0, index = 0;
  bool primary = true;
  uint32_t engineStart(uint32_t flags) override {
    // The attempt and its flags are recorded even when start_status makes the start fail, so
    // starts can be higher than the number of successful starts.
    ++starts;
    start_flags.push_back(flags);
    return start_status;
  }
  uint32_t engineEnd() override {
    ++ends;
    return 0;
  }
  std::string formatEngineVersion() override { return "test"; }
  void printPartitionList(int, int, int, int) override {}
  bool partitionIndexInDisk(int& d, bool& p, int& i) override {
    // With no partition the three outputs are left as the caller had them.
    if (!has_partition) return false;
    d = disk;
    p = primary;
    i = index;
    return true;
  }
  bool dailyCheckLastRun(const std::string&, int) override { return false; }
};

// Launches nothing: each request is recorded in order, and exit_code is the answer whether or not
// the caller asked to wait.
struct FakeProcess : ProcessStarter {
  struct Started {
    std::string program;
    std::vector<std::string> args;
    bool wait;
  };
  std::vector<Started> started;
  int exit_code = 0;
  int run(const std::string& program, const std::vector<std::string>& args, bool wait) override {
    started.push_back({program, args, wait});
    return exit_code;
  }
};

struct FakeRestart : RestartService {
  bool found = false;
  int restarts = 0;
  // One list for the service, install and restart steps, so a test can check their order as well
  // as their presence. The folder lookup and the privilege request are not recorded.
  std::vector<std::string> calls;
  bool last_force = false;
  bool findBootProgramFolder(std::string& f) override {
    // The folder is filled in even when found is false, so the caller has to go by the return
    // value.
    f = "/boot/";
    return found;
  }
  void deleteBootDriverService() override { calls.push_back("delete service"); }
  bool enableShutdownPrivilege() override { return true; }
  bool installPrebootRun(const std::string& folder, const ScriptOptions& o) override {
    calls.push_back("install " + folder + " " + o.input_path);
    return true;
  }
  bool createBootDriverService(const std::string& folder) override {
    calls.push_back("create service " + folder);
    return true;
  }
  bool restartSystem(bool force) override {
    calls.push_back(force ? "restart forced" : "restart");
    last_force = force;
    ++restarts;
    return true;
  }
};

// Keys and values by lower-case name.
struct FakeRegistry : Registry {
  std::map<std::pair<std::string, std::string>, std::pair<uint32_t, std::string>> values;
  // Makes reads and writes both fail, even for values already stored.
  bool broken = false;
  static std::string low(std::string s) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // above 0x7F can be.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool read(const std::string& key, const std::string& name, std::string& data, uint32_t& type) override {
    auto it = values.find({low(key), low(name)});
    if (broken || it == values.end()) return false;
    type = it->second.first;
    data = it->second.second;
    return true;
  }
  bool write(const std::string& key, const std::string& name, const std::string& data, uint32_t type) override {
    if (broken) return false;
    values[{low(key), low(name)}] = {type, data};
    return true;
  }
};

// Records each request before answering it, so refused ones show in calls too.
struct FakeSystem : SystemActions {
  std::vector<std::string> calls;
  bool privilege = true;
  int shutdown_answer = 1;
  std::map<std::string, std::string> services;
  bool enablePrivilege(const std::string& name) override {
    calls.push_back("privilege " + name);
    return privilege;
  }
  bool createService(const std::string& name, const std::string& binary) override {
    calls.push_back("create " + name + " " + binary);
    // emplace keeps an existing entry: a second create under the same name leaves the first binary
    // in the map.
    services.emplace(name, binary);
    return true;
  }
  bool deleteService(const std::string& name) override {
    calls.push_back("delete " + name);
    // False when no service of that name was created through this fake.
    return services.erase(name) != 0;
  }
  int shutdown(int kind, bool force) override {
    // shutdown(1, true) is recorded as "shutdown 1 forced".
    calls.push_back("shutdown " + std::to_string(kind) + (force ? " forced" : ""));
    return shutdown_answer;
  }
};

struct FakeLock : InstanceLock {
  int acquire(std::string&) override { return 0; }
  void release() override {}
};

struct Fakes {
  FakeConsole console;
  FakeClock clock;
  FakeEnvironment env;
  FakeFiles files;
  FakeLayer layer;
  FakeProcess process;
  FakeRestart restart;
  FakeRegistry registry;
  FakeLock lock;
  FakeSystem system;
  Services services() {
    // These are pointers into this object, so it must outlive the interpreter and must not be
    // moved while one uses it. The order follows the members of Services.
    return Services{&console, &clock, &env, &files, &layer, &process, &restart, &registry, &lock, &system};
  }
};

// An interpreter over the fakes with its own options, for tests and fuzzers that drive it directly.
struct Harness {
  // The order of the members matters: they are built top to bottom, so the fakes exist before svc
  // points at them, and svc before the interpreter takes it. The options pointer set in the
  // constructor refers to this object's own o, so a copied Harness would still point at the
  // original's.
  Fakes f;
  Services svc = f.services();
  Interp I{svc};
  ScriptOptions o;
  Harness() { I.ctx.options = &o; }
};

struct Report {
  int32_t line;
  uint32_t code;
  std::vector<std::string> args;
  // Compares line, code and arguments, which lets tests compare whole report lists with ==.
  bool operator==(const Report&) const = default;
};

struct RunResult {
  // The parser's status when it is not 0, otherwise that of the run.
  uint32_t status = 0;
  std::string out, err, all;
  std::vector<Report> reports;
  long rescans = 0;  // rewinds that rescanned from the top
};

// Runs `script` (stored as the file "test.kwi") with the command-line arguments `args` (the
// script name is added unless an argument already names one) and the stdin lines.
RunResult runScript(Fakes& f, const std::string& script, std::vector<std::string> args = {},
                    std::vector<std::string> input = {},
                    const std::function<void(Interp&)>& setup = nullptr);

// Pass 1 alone over `script`: the reports it makes.
std::vector<Report> checkOnly(const std::string& script, std::vector<std::string> args = {});

}  // namespace scripts::testing
