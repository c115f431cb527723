// What the drivers' peer tests and fuzzers share: running a peer program, reading a file whole, and
// collecting the files of a mounted tree.
#pragma once

#include <string>
#include <vector>

class VexlVolume;

namespace vexlkit {

// Runs a program with its arguments (no shell) in UTC with /sbin on the path, its standard output into
// a file and its errors dropped; answers its exit code, -1 when it could not run.
int RunProgram(const std::vector<std::string>& args, const std::string& out = "/dev/null");

// The bytes of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);

// The paths of the files below dir (8-bit names), depth first, at most 16 levels and about budget
// entries: a bounded walk for damaged volumes.
void CollectFiles(VexlVolume& shell, const std::string& dir, int depth, int* budget, std::vector<std::string>* files);

// Opens each path and reads its first bytes (four reads of up to 70,000 bytes): what a fuzzer asks of a
// damaged volume's files.
void ReadFiles(VexlVolume& shell, const std::vector<std::string>& files);

}  // namespace vexlkit
