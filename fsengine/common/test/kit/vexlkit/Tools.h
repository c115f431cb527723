// What the drivers' tests, peer tests and fuzzers share: running a peer program with an argument vector
// (never a shell), finding it, reading and writing host files whole, and walking a mounted tree.
//
//   vexlkit::RunResult r = vexlkit::Run({"fsck.fat", "-n", image});
//   if (r.code != 0) ... r.out, r.err
//   vexlkit::RunOptions o;  o.mergeErrors = true;  o.env = {"MTOOLS_SKIP_CHECK=1"};
//   vexlkit::Run({"mdir", "-i", image, "::/"}, o);
//
// Programs run in UTC (TZ=UTC) with /sbin and /usr/sbin added to the caller's PATH.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexl/driver/FsObject.h"
#include "vexl/Status.h"

class VexlVolume;

namespace vexlkit {

struct RunOptions {
    std::vector<std::string> env;  // "NAME=value" entries set on top of the caller's environment
    bool mergeErrors = false;      // standard error joins RunResult::out
    std::string inputPath;         // standard input from this file ("" : /dev/null)
    std::string outPath;           // standard output into this file instead of RunResult::out
    std::string workDir;           // the program's working folder ("" : the caller's)
};

struct RunResult {
    int code = -1;    // the exit status; -1 when the program could not run or died of a signal
    std::string out;  // standard output (and errors with mergeErrors)
    std::string err;  // standard error
};

// Runs args[0] (searched on the path unless it holds a '/') with its arguments.
RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs a program and hands its standard output to sink piece by piece as it comes, for outputs too big
// to hold (a file of gigabytes); errors are dropped. When sink answers false the rest is not read and
// the program is stopped. Answers the exit status as Run does.
int RunStreamed(const std::vector<std::string>& args, const std::function<bool(const char*, std::size_t)>& sink);

// A program left running while the test goes on (a FUSE daemon kept in the foreground), its outputs
// dropped; Wait answers its exit status as Run does. One still running when the object goes is killed.
class StartedProgram {
public:
    StartedProgram() = default;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram();
    // False when args is empty, its program cannot be found or one is already running here.
    bool Start(const std::vector<std::string>& args, const RunOptions& options = {});
    bool Running();
    // Waits for the end (at most timeoutMs, then stops it): the exit code, -1 when it was stopped
    // or died of a signal.
    int Wait(int timeoutMs = 30000);

private:
    int pid_ = 0;
    int code_ = -1;
};

// Runs a program with its standard output into a file and its errors dropped; answers its exit code.
int RunProgram(const std::vector<std::string>& args, const std::string& out = "/dev/null");

// The path of a program this build made (in $KIT_BIN_DIR) when it can run there, else "".
std::string BuiltProgram(const std::string& name);

// True when the program can be found the way Run finds it.
bool HaveProgram(const std::string& program);
// "" when every program is there, else a line naming the missing ones (a test's skip message).
std::string MissingPrograms(const std::vector<std::string>& programs);

// The bytes of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);
// Writes a host file whole, making the folders on the way; false when it could not.
bool WriteHostFile(const std::string& path, const std::string& data);

// Makes the file anew (emptied when it exists) as one hole of the given size; false when it could not.
bool MakeSparseFile(const std::string& path, std::uint64_t bytes);

// The folder for temporary files: $TMPDIR, or /tmp when it is not set.
std::string TempBase();

// The folder of files written by other systems for one format ("iso", "zip", ...): $KIT_REALWORLD_DIR/format
// when that variable is set, else shared/realworld/format beside the source tree or one of the folders
// above it (../shared/realworld from a checkout, ../../shared/realworld from a worktree); "" when absent.
std::string RealWorldDir(const std::string& format);

// An entry's long name in UTF-8 (a UTF-16 name converted). bounded: the length is held to the name
// buffer (256 UTF-16 units, 513 bytes), for entries a damaged volume answered.
std::string EntryName(const FsEntryInfo& info, bool bounded = false);

// One directory entry as FindNext answered it, its name in UTF-8.
struct ListedEntry {
    std::string name;
    bool wideName = false;  // the driver answered a UTF-16 name
    FsEntryInfo info{};
    bool IsDir() const noexcept { return (info.attributes & VEXL_ATTR_DIRECTORY) != 0; }
};

// Appends every entry FindNext answers for the pattern, in its order ("." and ".." included when the
// driver answers them).
VexlStatus ListDir(VexlVolume& shell, const std::string& dir, std::vector<ListedEntry>* entries,
                   const char* pattern = "*");
// The whole file, read through the shell chunk bytes at a time.
VexlStatus ReadWhole(VexlVolume& shell, const std::string& path, std::string* out, std::uint32_t chunk = 65536);
// Opens with flags and writes data chunk bytes at a time; the close's status counts.
VexlStatus WriteWhole(VexlVolume& shell, const std::string& path, const std::string& data, std::uint32_t flags,
                      std::uint32_t chunk = 65536);

// A volume's tree as the bounded walk found it: paths from the root ("/a/b"), depth first.
struct TreeWalk {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
};

// Walks the tree below dir through the shell: at most 16 levels and about budget entries, so that a
// damaged volume's loops end. Names come as UTF-8 whatever the driver answers; "." and ".." and names
// that cannot be a path component are passed over.
TreeWalk WalkTree(VexlVolume& shell, const std::string& dir = "/", int budget = 2000);

// Opens each path and reads its first bytes (four reads of up to 70,000 bytes): what a fuzzer asks of a
// damaged volume's files.
void ReadFiles(VexlVolume& shell, const std::vector<std::string>& files);

}  // namespace vexlkit
