#include "layer_system.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "interp.h"
#include "layer.h"
#include "lexmod/lexmod.h"

namespace scripts {

uint32_t runProgram(Interp& I, const std::string& location, bool wait, const std::vector<std::string>& args) {
  std::string name = location;
  if (I.disks) {
    std::unique_ptr<Location> loc;
    uint32_t st = I.disks->resolveLocation(location, loc, name);
    if (st != 0) return st;
    if (loc->vexl || loc->orv) return kProgramOnEngineVolume;
  }
  if (name.empty()) return kProgramNotStarted;
  if (name.front() != '/') name = I.svc.env->currentDirectory() + "/" + name;
  // Each argument is one element of the program's argument vector, whatever spaces or quotes it holds.
  int code = I.svc.process->run(name, args, wait);
  if (code < 0) return kProgramNotStarted;
  return wait ? uint32_t(code) : 0;
}

int registryReadScriptsValue(Registry& r, const std::string& name) {
  std::string value;
  uint32_t type = kRegString;
  if (!r.read(kScriptsKey, name, value, type)) {
    value.clear();
    type = kRegString;
  }
  if (value.size() > 1024) value.resize(1024);
  int answer;
  if (value.empty() || value[0] == '\0') {
    value = "1";
    answer = 0;
  } else if (value[0] == '0') {
    value[0] = '1';
    answer = 0;
  } else {
    value[0] = '0';
    answer = 1;
  }
  // A registry that cannot keep the flag cannot alternate: the run goes on as on the first call.
  if (!r.write(kScriptsKey, name, value, type)) return 0;
  return answer;
}

std::string todayText(Clock& clock) {
  std::time_t t = std::time_t(clock.now());
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "0.0.0";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d.%d.%d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

int dayDifference(int year1, int year2, int month1, int month2, int day1, int day2) {
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  auto days = [](int m) { return m >= 1 && m <= 12 ? before[m - 1] : 0; };
  return (year1 - year2) * 365 + day1 + days(month1) - day2 - days(month2);
}

int dailyCheckLastRun(Registry& r, Clock& clock, const std::string& name, int days) {
  auto entryName = [&](long k) { return name + "(" + std::to_string(k) + ")"; };
  auto read = [&](const std::string& value_name, std::string& out, uint32_t& type) {
    if (!r.read(kDailyKey, value_name, out, type)) return false;
    if (out.size() > 1024) out.resize(1024);
    out.resize(strnlen(out.c_str(), out.size()));
    return true;
  };
  std::string text;
  uint32_t counter_type = kRegString;
  long n = 0;
  if (read(name, text, counter_type) && !text.empty()) n = std::strtol(text.c_str(), nullptr, 10);
  else counter_type = kRegString;
  if (n < 0 || n > kDailyEntries) n = kDailyEntries;  // a damaged counter keeps the log bounded
  if (n == kDailyEntries) {
    for (long k = 1; k < kDailyEntries; ++k) {
      std::string next;
      uint32_t type = kRegString;
      if (read(entryName(k + 1), next, type) && !next.empty()) r.write(kDailyKey, entryName(k), next, type);
    }
  }
  std::string today = todayText(clock);
  std::string last = today;
  int answer = 0;
  std::string entry;
  uint32_t entry_type = kRegString;
  if (read(entryName(n), entry, entry_type)) {
    int d1, m1, y1, d2, m2, y2, td, tm, ty;
    if (std::sscanf(entry.c_str(), "%d.%d.%d: Last run date: %d.%d.%d", &d1, &m1, &y1, &d2, &m2, &y2) == 6 &&
        std::sscanf(today.c_str(), "%d.%d.%d", &td, &tm, &ty) == 3) {
      if (dayDifference(ty, y2, tm, m2, td, d2) < days) {
        answer = 1;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d.%d.%d", d2, m2, y2);
        last = buf;
      }
    }
  } else {
    entry_type = kRegString;
  }
  long m = n == kDailyEntries ? kDailyEntries : n + 1;
  if (r.write(kDailyKey, entryName(m), today + ": Last run date: " + last, entry_type) && n != kDailyEntries)
    r.write(kDailyKey, name, std::to_string(n + 1), counter_type);
  return answer;
}

namespace {
// A message box of the console: the text on the error stream, as the system's boxes are not here.
void errorBox(Interp& I, const char* text) { I.logPrintf(kStderr, "%s: %s\n", getMessage(146), text); }
}  // namespace

int rebootOrShutdown(Interp& I, int kind, bool force) {
  if (!I.svc.system || !I.svc.system->enablePrivilege("SeShutdownPrivilege")) {
    errorBox(I, "Can't set privilege level");
    return 1;
  }
  int answer = I.svc.system->shutdown(kind, force);
  if (answer == 0) errorBox(I, kind == 1 ? "Can't reboot" : "Can't shutdown");
  // The system services of this program record the request; the machine keeps running.
  else
    I.logPrintf(kStderr, "%s:%d:%s: the %s was recorded and not carried out\n", I.script_path.c_str(), I.stmtLine(),
                getMessage(961), kind == 1 ? "restart" : "shutdown");
  return answer;
}

void endRunNow(Interp& I, int32_t status) {
  I.endEngine();
  I.exit_status = status;
  I.run_mode = MODE_STOP;
  ++I.stop_count;
}

void requestPreBootRun(Interp& I, int mode, const std::string* folder, const std::string* script, bool restart) {
  RestartService& rs = *I.svc.restart;
  if (mode == -1) {
    rs.deleteBootDriverService();
    return;
  }
  std::string where;
  if (folder && !folder->empty()) {
    where = *folder;
    if (where.back() != '/') where += '/';
  } else if (!rs.findBootProgramFolder(where)) {
    I.logPrintf(kStderr, "%s\n", getMessage(1064));
    return;
  }
  rs.deleteBootDriverService();
  if (!rs.enableShutdownPrivilege()) return;
  ScriptOptions copy = *I.ctx.options;
  copy.has_script_text = false;
  copy.script_text.clear();
  copy.input_path = script && !script->empty() ? *script : "script.kwl";
  if (rs.installPrebootRun(where, copy) && rs.createBootDriverService(where)) {
    if (!restart) return;
    rs.restartSystem((I.ctx.options->flags & OPT_FORCE_REBOOT) != 0);
    I.scriptExit(-1);
    endRunNow(I, 0);
    return;
  }
  I.logPrintf(kStderr, "%s\n", getMessage(1065));
  rs.deleteBootDriverService();
}

void pauseForKey(Interp& I, int32_t seconds) {
  if (seconds < 0 || (seconds == 0 && I.ctx.confirm_off)) return;
  if (seconds > 0) {
    I.svc.clock->sleepSeconds(seconds);
    return;
  }
  I.force_output = true;
  I.logPrintf(kStdout, "%s", getMessage(1066));
  I.force_output = false;
  // One line stands for the key; the end of input ends the pause too.
  std::string line;
  I.readConsoleLine(line, 2);
}

int showMessageBox(Interp& I, const std::string* text, int type, const std::string* caption) {
  (void)caption;  // the console has no caption line
  if (!text) return -1;
  std::string t = *text;
  if (t.size() > 1) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'n') {
        out += '\n';
        ++i;
      } else {
        out += t[i];
      }
    }
    t = out;
  }
  const char* answers = type == 0 ? "Ok" : type == 2 ? "Yes/No" : getMessage(1031);
  if (I.ctx.confirm_off) return 1;
  return I.askUser((t + "\n").c_str(), 0, answers) == 1 ? 1 : 0;
}

void waitForProgressFile(Interp& I, const std::string& location) {
  std::string name = location;
  if (I.disks) {
    std::unique_ptr<Location> loc;
    if (I.disks->resolveLocation(location, loc, name) != 0) return;
  }
  name = I.utf8ToAnsi(name);
  // A writer that never comes, or that stopped, must not hold the run forever: a day without the
  // file, or without a change in it, ends the wait.
  if (!I.svc.files->exists(name)) {
    I.logPrintf(kStdout, "Waiting for file \"%s\" ...", name.c_str());
    for (int waited = 0; waited < kProgressStallSeconds && !I.svc.files->exists(name); ++waited)
      I.svc.clock->sleepSeconds(1);
    I.logPrintf(kStdout, "%s\n", I.svc.files->exists(name) ? " Found." : " Breaked.");
  }
  // The file is read afresh each time: a file that is removed or emptied ends the wait, where a
  // handle kept open would go on reading the old contents forever.
  int unchanged = 0;
  int32_t previous = -1;
  for (;;) {
    std::string data, why;
    if (!I.svc.files->readAll(name, data, why) || data.empty()) break;
    uint32_t value = uint8_t(data[0]);
    if (value == 255) break;
    unchanged = int32_t(value) == previous ? unchanged + 1 : 0;
    previous = int32_t(value);
    if (unchanged >= kProgressStallSeconds) break;
    if (value > 100) value = 100;
    if (I.disks) {
      I.disks->showPercent(1, value);
      I.disks->showPercent(0, value);
    }
    I.svc.clock->sleepSeconds(1);
  }
}

}  // namespace scripts
