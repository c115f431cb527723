// The layer's system actions: programs, the per-script facts kept in the registry, restart and
// power-off, the run before the desktop, pauses, message boxes and an outside progress file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "services.h"

namespace scripts {

class Interp;

constexpr uint32_t kProgramOnEngineVolume = 73730;
constexpr uint32_t kProgramNotStarted = 73732;
constexpr const char* kScriptsKey = "Software\\Vantrel Software\\Scripts";
constexpr const char* kDailyKey = "Software\\Vantrel Software\\Scripts\\Daily";
constexpr int32_t kDailyEntries = 1000;
constexpr int kProgressStallSeconds = 86400;

// The location's status, 73730, 73732, or the program's exit code when waiting (else 0).
uint32_t runProgram(Interp& I, const std::string& location, bool wait, const std::vector<std::string>& args);
// The alternating flag: 1 every second call for the same name.
int registryReadScriptsValue(Registry& r, const std::string& name);
// 1 when the script already ran within the period; logs the check.
int dailyCheckLastRun(Registry& r, Clock& clock, const std::string& name, int days);
std::string todayText(Clock& clock);
int dayDifference(int year1, int year2, int month1, int month2, int day1, int day2);
int rebootOrShutdown(Interp& I, int kind, bool force);
// mode -1 cancels; folder and script may be null.
void requestPreBootRun(Interp& I, int mode, const std::string* folder, const std::string* script, bool restart);
void pauseForKey(Interp& I, int32_t seconds);
// type 0 information, 1 OK/Cancel, 2 Yes/No; -1 for a null text.
int showMessageBox(Interp& I, const std::string* text, int type, const std::string* caption);
void waitForProgressFile(Interp& I, const std::string& location);
// Ends the run as the process would end: the engine ended, the status given.
void endRunNow(Interp& I, int32_t status);

}  // namespace scripts
