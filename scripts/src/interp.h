// The interpreter's run state, shared by the scanner, both parsers and the statement actions.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <string>
#include <vector>

#include "archive_state.h"
#include "disk_state.h"
#include "flow_state.h"
#include "layer_context.h"
#include "options.h"
#include "partition_state.h"
#include "output_state.h"
#include "parse_state.h"
#include "run_state.h"
#include "services.h"
#include "settings_state.h"
#include "system_state.h"
#include "variable_state.h"
#include "xfind.h"

namespace scripts {

union SemValue {
  int32_t num;
  std::string* str;
};

enum RunMode : int32_t {
  MODE_RUN = 0,
  MODE_SEEK_LABEL = 1,
  MODE_SKIP_THEN = 2,
  MODE_SKIP_ELSE = 3,
  MODE_SYNTAX_ONLY = 4,
  MODE_SEEK_FOR = 5,
  MODE_SEEK_RETURN = 6,
  MODE_STOP = 7,
  MODE_SEEK_DO = 8,
  MODE_SEEK_XFIND = 9,
  MODE_BREAK = 10,
  MODE_SKIP_LOOP = 11,  // a loop over engine objects that this build cannot run: skip its body
};

// script_error_code values used across the interpreter.
namespace err {
constexpr uint32_t kNestedComment = 0x20;
constexpr uint32_t kOpenComment = 0x10010;
constexpr uint32_t kLabelExpected = 0x20011;
constexpr uint32_t kIdentNoColon = 0x30011;
constexpr uint32_t kBadChar = 0x40011;
constexpr uint32_t kStrayCommentEnd = 0x50010;
constexpr uint32_t kNewlineInString = 0x60010;
constexpr uint32_t kOpenString = 0x70010;
constexpr uint32_t kOneOfTwo = 0x80013;
constexpr uint32_t kValueExpected = 0x90012;
constexpr uint32_t kExpected = 0xA0012;
constexpr uint32_t kNotFs = 0xB0011;
constexpr uint32_t kUnknownItem = 0xC0011;
constexpr uint32_t kNoStatement = 0xE0011;
constexpr uint32_t kBlockMismatch = 0xF0012;
constexpr uint32_t kExpected16 = 0x100012;
constexpr uint32_t kElseNoEnd = 0x110012;
constexpr uint32_t kNoComparison = 0x120011;
constexpr uint32_t kExpected19 = 0x130012;
constexpr uint32_t kEqNeOnly = 0x140011;
constexpr uint32_t kLabelInBlock = 0x150012;
constexpr uint32_t kLabelInLoop = 0x150022;
constexpr uint32_t kLabelUnused = 0x160021;
constexpr uint32_t kLabelUndefined = 0x170011;
constexpr uint32_t kLabelTwice = 0x180022;
constexpr uint32_t kScoInBlock = 0x190011;
constexpr uint32_t kScoInLoop = 0x190021;
constexpr uint32_t kDivByZero = 0x1A0010;
constexpr uint32_t kPartNoDisk = 0x1B0010;
constexpr uint32_t kFreeNoDisk = 0x1C0010;
constexpr uint32_t kCopyPartNoDisk = 0x1D0010;
constexpr uint32_t kCopyFreeNoDisk = 0x1E0010;
constexpr uint32_t kNoPartition = 0x1F0010;
constexpr uint32_t kNotDriveLetter = 0x200011;
constexpr uint32_t kNextNoPart = 0x210010;
constexpr uint32_t kCopyNextNoPart = 0x220010;
constexpr uint32_t kCopyDiskNoDisks = 0x230010;
constexpr uint32_t kNotSetting = 0x240011;
constexpr uint32_t kCompression = 0x250021;
constexpr uint32_t kNotOs = 0x260011;
constexpr uint32_t kNotHideMode = 0x270011;
constexpr uint32_t kWipeDiskNoDisk = 0x290010;
constexpr uint32_t kMountNoDisk = 0x2A0010;
constexpr uint32_t kDriveLetterWarn = 0x2C0020;
constexpr uint32_t kIdentExpected = 0x2D0011;
constexpr uint32_t kNumVarUndefined = 0x2E0011;
constexpr uint32_t kNumVarUnused = 0x2F0021;
constexpr uint32_t kDeleteAllNoDisk = 0x300010;
constexpr uint32_t kNumVarUnknown = 0x310011;
constexpr uint32_t kNumVarUnknownWarn = 0x320021;
constexpr uint32_t kParamNameExpected = 0x330011;
constexpr uint32_t kNoIntParam = 0x340011;
constexpr uint32_t kNoStringParam = 0x350011;
constexpr uint32_t kDriveDesignation = 0x360020;
constexpr uint32_t kStrVarUndefined = 0x380011;
constexpr uint32_t kStrVarUnused = 0x390021;
constexpr uint32_t kStrVarUnknown = 0x3B0011;
constexpr uint32_t kStrVarUnknownWarn = 0x3C0021;
constexpr uint32_t kBreakOutside = 0x3E0010;
constexpr uint32_t kNotWipeMethod = 0x400012;
constexpr uint32_t kNotVoqKeyword = 0x420011;
constexpr uint32_t kOptionsMissing = 0x450010;
constexpr uint32_t kSlotsNoDisk = 0x460010;
constexpr uint32_t kEndInsideStatement = 0x470010;
}  // namespace err

class DiskLayer;

class Interp;

// The scanner of both parsers (hand-written, flex semantics: longest match, keyword before
// identifier).
class Scanner {
 public:
  explicit Scanner(Interp& I) : I(I) {}
  int next(SemValue* value);
  // Lines of the last token returned and of the one before it.
  int32_t token_line = 1, prev_token_line = 1;
  int32_t last_token_line = 1;  // of the last token that was not the end of the script
  bool at_eof = false;
  // Back to the start of the script buffer; start condition and counters are kept.
  void restart();
  void resetState();  // start condition, comment state, counters (a new run)

  std::string token_text;
  std::string previous_token_text;
  std::string identifier_text;
  int32_t comment_line = 0;
  int32_t string_line = 0;
  bool quote_in_comment = false;
  int32_t loop_depth = 0, if_depth = 0, else_depth = 0, settings_depth = 0, xfind_depth = 0;
  int32_t for_count_on_line = 0, do_count_on_line = 0, xfind_count_on_line = 0,
          call_count_on_line = 0;
  // Ordinals of the opening keywords on the current line: two loops on one line differ here even
  // where the running counts above are equal.
  int32_t for_ordinal_on_line = 0, do_ordinal_on_line = 0, xfind_ordinal_on_line = 0;
  enum Cond { INITIAL, BLOCKCOMMENT, STRING, LINECOMMENT, SHEBANG } cond = INITIAL;

  // Points in front of rewind targets (DO, CALL, FOR, XFIND, identifiers that may be labels), kept
  // while the executing parser runs; a token's point is taken before the token changes any state.
  uint64_t tokens_returned = 0;
  uint64_t last_begin = 0;  // index of the last BEGIN token: the end of an XFIND head
  int64_t do_heads = 0, xfind_heads = 0;
  // Kinds ('1' disks, '2' partitions) of the FOR ALL heads reduced from the top, in order: a search
  // from the top announces each one it passes.
  std::string for_heads;
  bool keep_points = false;
  ScanPoint last_do, last_call, last_ident, last_for, last_xfind;
  void resume(const ScanPoint& p);

 private:
  void mark(ScanPoint& p) const;
  size_t token_start = 0;
  int scan(SemValue* value);
  int getc();
  int peek(size_t ahead = 0) const;
  void newline();
  void addMacro(const std::string& name, std::string& text);
  int keyword(const std::string& word);
  Interp& I;
};

const char* parserText(const char* msgid);

class Interp : private LayerOutput {
 public:
  explicit Interp(Services& s) : svc(s), ctx(s), scanner(*this) {
    ctx.archive = &archive;
    ctx.out = this;
  }
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Services& svc;
  ArchiveState archive;  // archive names, store and restore options (semantic_archives.cpp)
  // The options, the pass, the trace and expert switches: what the disk layer reads as well.
  LayerContext ctx;

  // --- output (console, copy file, script errors): the state in OutputState (output.cpp)
  OutputState output;
  // Read by the system actions' layer as well.
  bool force_output = false;
  std::string script_path;

  void logPrintf(Stream s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void vlogPrintf(Stream s, const char* fmt, va_list ap);
  void logProgressLine(bool keep, Stream s, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  void printProgressText(Stream s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  std::string utf8ToAnsi(const std::string& text);
  bool consoleSuppressed(Stream s) const;
  void reportScriptError(uint32_t code, const char* a = nullptr, const char* b = nullptr,
                         const char* c = nullptr);
  void reportInternalError(const char* file, int line);
  void reportOutOfMemory(const char* file, int line);
  bool readConsoleLine(std::string& line, size_t size);
  int askUser(const char* question, int always, const char* answers);
  void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  static bool strPrefixEqualNoCase(const std::string& text, const char* prefix, size_t length);
  void engineLogCallback(int type, const std::string& text);
  void printOperationLine(const std::string& text);
  int promptTargetLocation();  // the console dialogue that chooses output.target

  // --- run driver: the script, its position and the passes' lists in RunState (driver.cpp)
  RunState run_state;
  // Read by the system actions' layer as well, which ends a run.
  int32_t run_mode = MODE_RUN;
  int32_t stop_count = 0;
  int32_t exit_status = 0;

  uint32_t run(ScriptOptions* o);
  // Ends the run with `code`; an output copy that could not be written turns a code of 0 into 1.
  void scriptExit(int32_t code);
  // Opens the output copy the options name; false, with the reason on stderr, when it cannot be.
  bool openOutputCopy();
  // A write to the output copy failed: said once on stderr, the copy closed, the run to fail.
  void outputCopyFailed(int error);
  void resetRunState();
  void freeRunLists();
  void blockPop(BlockKind k);
  void checkOpenBlocks();
  int scriptBufferSeek(long offset, int whence);
  bool loadScript(const std::string& text, bool from_file);
  void rewind();
  // Resumes at the kept point at `at`, or rescans from the top when there is none.
  void rewindTo(size_t at);
  size_t keepPoint(const ScanPoint& p, uint64_t tokens_since);
  void countRewind();
  void startExecutingPass();
  uint32_t startEngine(uint32_t flags);
  uint32_t endEngine();
  uint32_t runOnce(bool cycle, const std::string& stop_marker, bool& leave_cycle);
  void printUsage();

  // --- scanner
  Scanner scanner;

  // --- executing parser state
  FlowState flow;  // the open IFs, loops and calls, the label sought (semantic.cpp)
  VariableState vars;  // variables, the value stack, the statements' results (semantic.cpp)

  int skipState() const;
  void notImplemented(const char* feature);
  void internalError(int line);
  void printGlobalParameters(int pass);
  void printPassSummary(int pass);
  // A statement's status for ERRORCODE; an engine status that is a failure is also reported in the
  // operative run (a program's exit code is not).
  void recordResult(uint32_t status, bool engine_status = true);
  void reportFailedOperation(uint32_t status);
  void reportDroppedBatches(const std::vector<int32_t>& lines);
  void rewindFor(int32_t mode, bool trace_scan, size_t at = SIZE_MAX);

  // flow control
  void reachLabel(const std::string& label);
  void gotoLabel(const std::string& label);
  void callSubroutine(const std::string& label);
  void endCall();
  void beginIf(int32_t cond);
  void endIf();
  void endElse();
  void beginWhileIteration();
  void whileClause(int32_t cond);
  void beginForIteration(int kind);
  void endCycleIteration();
  void breakCycle();
  void setSyntaxCheckOnly(int32_t on);
  void exitScript(int32_t value);
  void printMessage(const std::string& text);
  void printDecimal(int32_t n);
  void printHexadecimal(int32_t n);
  int32_t askYesNo();

  // expressions and value functions
  int32_t divide(int32_t a, int32_t b);
  int32_t compareOs(bool equal, int32_t code);
  int32_t compareTime(int32_t hour, int32_t minute, int32_t day, int32_t month, int32_t year);
  int32_t stringsCompare(int kind, const std::string& a, const std::string& b);
  int32_t errorCode(int32_t n);
  void printErrorText(int32_t code);
  int32_t stringLength(const std::string& s);
  int32_t charCode(const std::string& s);
  int32_t secondsSince1970();
  int32_t timeField(int which, int32_t t);
  std::string* makeString(const std::string& s);
  std::string* concat(std::string* a, std::string* b);
  std::string* numberToDecimal(int32_t n);
  std::string* numberToHex(int32_t n);
  std::string* codeToChar(int32_t n);
  std::string* timeName(int which, int32_t t);
  std::string* substring(const std::string& s, int32_t begin, int32_t length);
  std::string* userString();
  std::string* environmentVariable(const std::string& name);
  std::string* resolveLocation(std::string* text);
  std::string* emptyText() { return new std::string(); }

  // variables, parameters, value stack
  void setNumberVariable(const std::string& name, int32_t value);
  void setPartitionVariable(const std::string& name);
  uint32_t partitionOfVariable(const std::string& name);
  void setStringVariable(const std::string& name, const std::string& value);
  int32_t getNumberVariable(const std::string& name);
  std::string* getStringVariable(const std::string& name);
  int32_t getParameter(const std::string& name);
  std::string* getStringParameter(const std::string& name);
  void pushValue(const std::string* text, int32_t number);
  std::string* popString();
  int32_t popNumber();

  // --- disks and partitions (null: this build has no disk engine; the statements say so)
  DiskLayer* disks = nullptr;
  DiskState disk_state;  // the search a selection or designator names (semantic_disks.cpp)
  uint32_t findDiskAction(int32_t number);
  uint32_t currentDiskRef();
  uint32_t partitionRef(uint32_t disk);
  void selectDisk(int32_t number, bool copy);
  void selectPartition(bool copy);
  void selectAllPartitions();
  void selectFreeSpace(bool copy);
  void unselectAll(int32_t only_list);
  int32_t diskValue(const char* feature, uint32_t disk);
  int32_t partitionValue(const char* feature, int which, uint32_t id);
  int32_t partitionTest(const char* feature, int which, uint32_t id);
  int32_t compareFileSystem(uint32_t id, bool equal, int32_t code);
  int32_t compareMount(uint32_t id, bool equal, const std::string& text);
  int32_t compareLabel(uint32_t id, bool equal, const std::string& text);
  int32_t exists(const char* feature, uint32_t id);
  void listDiskInfo(int32_t disk, int32_t partition, int kind);

  // --- checking parser (check.cpp); its selections and the syntax errors of both parsers in ParseState
  ParseState parse;

  // Line of the statement a check action belongs to: the lookahead may already stand on the next.
  int32_t stmtLine() const { return parse.lookahead_pending ? scanner.prev_token_line : scanner.token_line; }
  void reportStatic(uint32_t code, const char* a = nullptr, const char* b = nullptr);
  // Syntax errors point at the token found; at the end of the script, at the last token there is.
  int32_t errorLine() const;
  void reportAtError(uint32_t code, const char* a = nullptr, const char* b = nullptr, const char* c = nullptr);
  void checkNoteLabel(const std::string& name);
  void checkNoteLabelUse(const std::string& name);
  void checkIntParameterExists(const std::string& name);
  void checkStringParameterExists(const std::string& name);
  void checkScoOffNesting();
  void checkDriveLetter(const std::string& text);
  void checkCompressionLevel(int32_t level);
  void checkNeedsPartition();
  void checkNeedsDisk(uint32_t code);
  // The error alternatives' reports; `found` is the token text of the lookahead.
  void expect(uint32_t code, const char* what);
  void expectOneOf(const char* a, const char* b);
  void reportFound(uint32_t code);
  void expect(uint32_t code, const char* a, const char* b);
  void checkDriveDesignation();
  void checkSelectPartition(int kind, bool copy);
  void checkSelectFree(bool copy);
  void checkUnselectAll();
  void checkCreate();
  void checkCopy();
  void checkCopyDisk();
  void checkMerge();
  void checkOptionsGiven(bool given);
  void checkForAllBegin(int kind);
  void checkForAllEnd();
  void reportWipeMethod();

  // --- shared by both parsers
  void parserError(const char* msg);
  void parseStarted();
  void parseFinished();
  int32_t layerValue(const char* feature);
  int32_t compare(int op, int32_t a, int32_t b);
  void beginXfind();
  void endXfind();
  void setSilent(int32_t on);
  void mountAll(bool mount);
  void eject(const std::string& drive);
  void delayTest(const std::string& text);

  // --- SETTINGS block (semantic_settings.cpp)
  SettingsState settings;

  // --- system actions (semantic_system.cpp)
  SystemState sys;
  void appendArgument(const std::string& text);
  void rebootComputer(bool shutdown);
  void execProgram(bool wait, const std::string& location);
  void setConfirmation(int32_t on);
  void pauseStatement(int32_t seconds);
  int32_t messageBox(const std::string& text, int32_t kind, const std::string* caption);
  void followExternalProgress(const std::string& location);
  void voqOptions(int32_t scenario, int32_t os, const std::string& install_dir);
  void bmOptions();
  void bootTimeDriver(int mode, const std::string* program, const std::string* script, bool reboot);
  void addFileToIso(const std::string& a, const std::string& b, const std::string& c);
  void installRecoveryEnv();
  void uninstallRecoveryEnv();
  void installBootManager(int32_t disk_number);
  void uninstallBootManager();
  void fixBootIni();
  void fixBcd();
  void fixUniversalRestore();
  int32_t getMbrSignature(uint32_t disk);
  void clearStatementOptions();
  // --- partition operations (semantic_partitions.cpp)
  PartitionState popt;  // the option variables of the partition statements
  void createPartition(int32_t code);
  void formatPartition(int32_t code, bool nt_format);
  void deletePartition(const std::string& label);
  void deleteAllPartitions();
  void setPartitionFlags(int32_t active, int32_t hidden);
  void convertPartition(int32_t code);
  void dynamicToBasic(int32_t primaries);
  void changeFsStructureSize(int32_t kind, int32_t value);
  enum ResizeStatement { kResizeTo, kResizeLarger, kResizeSmaller, kResizeSpaceAfter, kResizeSpaceBefore,
                         kExtendedLeft, kExtendedLeftLarger, kExtendedLeftSmaller, kMoveLeft, kMoveRight };
  void resizePartition(ResizeStatement which, int32_t value);
  void movePartition();
  void copyPartition();
  void copyDisk();
  void wipePartition(bool whole_disk, int32_t kind, int32_t method);
  void checkWipeMethod(int32_t code);
  void partitionLabel(const std::string* label);
  void partitionSerial(bool set, int32_t value);
  void partitionId(bool set, int32_t value);
  void protectSwitch(int32_t on, int32_t which);
  void setDiskReadOnly(int32_t on);
  void checkFilesystem(int32_t kind);
  void checkFsIntegrity();
  void defragmentPartition(bool mft);
  void compactMft();
  void applyOperations(int32_t count);
  void undoOperations(int32_t count);
  void changeSid(bool disk, const std::string& text);
  void mountPartition(const std::string* letter);
  void setPrimarySlots(int32_t s0, int32_t s1, int32_t s2, int32_t s3);
  void setMbrSignature(uint32_t disk, int32_t value);
  void updateMbr();
  void mergeToDirectory(const std::string& directory);

  // --- files and directories (semantic_files.cpp)
  enum FileStatement { kFileDelete, kMakeDirectory, kDeleteDirectory, kCopyFile, kMergeFiles, kRenameFile };
  void fileStatement(FileStatement which, const std::string& a, const std::string& b = std::string());
  // which: 0 size, 1 creation, 2 modification, 3 access time, 4 number of entries.
  int32_t fileValue(const char* feature, int which, const std::string& location);
  // which: 0 exists, 1 is a directory.
  int32_t fileTest(const char* feature, int which, const std::string& location);
  std::string* directoryElement(const std::string& location, int32_t n);

  // --- XFIND (semantic_xfind.cpp)
  enum XfindOption { kXfindResult, kXfindRecursive, kXfindLevel, kXfindDirectories, kXfindFiles, kXfindMask,
                     kXfindStart, kXfindSearch };
  void clearXfindOptions();
  void setXfindOption(XfindOption which, int32_t value, const std::string& text = std::string());
  void saveXfindOptions();
  bool xfindNextMatch();
  void freeXfindSearches() { xfind.searches.clear(); }
  XfindState xfind;  // semantic_xfind.cpp

 private:
  // --- LayerOutput (output.cpp)
  void vprint(Stream s, const char* fmt, va_list ap) override { vlogPrintf(s, fmt, ap); }
  void vtrace(const char* fmt, va_list ap) override;
  void progressText(const std::string& text) override { printProgressText(kStdout, "%s", text.c_str()); }
  void progressLine(bool keep, const std::string& text) override {
    logProgressLine(keep, kStdout, "%s", text.c_str());
  }
  void engineLog(int type, const std::string& text) override { engineLogCallback(type, text); }
  uint32_t engineRequest(uint32_t type, void* parameter) override;
  int ask(const char* question, int always, const char* answers) override {
    return askUser(question, always, answers);
  }
  int32_t statementLine() const override { return stmtLine(); }
};

// Wrapping 32-bit arithmetic.
inline int32_t wrapAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wrapSub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t wrapMul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
inline int32_t wrapNeg(int32_t a) { return int32_t(0u - uint32_t(a)); }

}  // namespace scripts

// Parsers generated from the grammar.
int exec_parse(scripts::Interp& I);
int check_parse(scripts::Interp& I);
