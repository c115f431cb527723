// The engine's requests in console mode: every type with its text, its answers and its automatic
// value, the reports, and the end of input as an answer.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"
#include "lexmod/lexmod.h"
#include "requests.h"
#include "testkit.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts::testing {
namespace {

// Request parameters travel as a pointer, but for many types the pointer's value is itself the
// number, such as a mask or a disk kind. P(0x401) therefore passes the mask 0x401, and nothing may
// read memory through it.
void* P(uintptr_t n) { return reinterpret_cast<void*>(n); }
// 32-bit fields of an engine record, by offset.
void fields(uint8_t* r, std::initializer_list<std::pair<size_t, uint32_t>> values) {
  // Stores run in list order, so where two fields overlap the later one wins. The offsets need no
  // alignment: the wipe record below has fields at 106 and 110.
  for (auto [at, v] : values) Vexl::StoreLe32(r + at, v);
}
// Expected texts are looked up by number, so rewording a message does not break the tests, while
// picking the wrong number does.
std::string M(uint32_t n) { return getMessage(n); }

// One row of a table, filled by position, so the order of the members matters. An empty input list
// stands for the end of input at the first question, and an empty out demands that nothing was
// printed.
struct Case {
  const char* name;
  uint32_t type;
  void* parameter;
  int pass;
  bool confirm_off;
  std::vector<std::string> input;
  int32_t answer;
  std::string out;
};

// A fresh Harness per row keeps console output and queued input apart. What requestState() holds
// is reached without the harness and outlives it, so rows can still influence one another through
// that state.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the row in a failure message, since the line number would be the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    Harness h;
    h.I.ctx.pass_number = c.pass;
    h.I.ctx.confirm_off = c.confirm_off;
    for (const auto& l : c.input) h.f.console.input.push_back(l);
    // The call comes before the output check because it is what fills console.out. Comparing the
    // complete output also catches an extra question or a missing one.
    EXPECT_EQ(engineRequestCallback(h.I, c.type, c.parameter), c.answer);
    EXPECT_EQ(h.f.console.out, c.out);
  }
}

// The tail of a yes/no question. It is built during static initialisation, so getMessage has to
// work before main starts.
const std::string yn = M(1031) + " : ";

TEST(Requests, Confirmations) {
  static char record9[32] = {};
  // The file name sits at offset 16 of this record, and the zeroed array supplies its terminator.
  std::strcpy(record9 + 16, "a.txt");
  // In the error mask, bit 0 gives message 977, while the other bits used here fit 1009 minus the
  // bit: 10 gives 999, 11 gives 998 and 22 gives 987. Mask 0 has its own text, 976. Type 2 shows
  // its parameter plus one and answers its parameter minus one: 4 prints medium 5 and returns 3.
  // With confirmations off, types 8, 258 and 270 still ask here, and type 6 returns its parameter
  // unasked.
  runCases({
      {"errors: mask 0", 1, P(0), 3, false, {"yes"}, 1, M(976) + "\n" + yn},
      {"errors: bits 0 and 10", 1, P(0x401), 3, false, {"no"}, 0, M(977) + "\n" + M(999) + "\n" + yn},
      {"errors: bits 11 and 22", 1, P(0x400800), 3, false, {"yes"}, 1, M(998) + "\n" + M(987) + "\n" + yn},
      {"errors: confirmations off", 1, P(0x401), 3, true, {}, 1, ""},
      {"errors: end of input refuses", 1, P(1), 3, false, {}, 0, M(977) + "\n" + yn},
      {"errors: pass 2 answers without asking", 1, P(1), 2, false, {}, 1, ""},
      {"medium number", 2, P(4), 3, false, {}, 3, "Inserting medium 5.\n"},
      {"change", 3, P(0), 3, false, {"yes"}, 1, M(1000) + "\n" + yn},
      {"long", 3, P(1), 3, false, {"no"}, 0, M(1001) + "\n" + yn},
      {"twice", 3, P(2), 3, false, {"yes", "yes"}, 1, M(1000) + "\n" + yn + M(1002) + "\n" + yn},
      {"twice, second refused", 3, P(2), 3, false, {"yes", "no"}, 0, M(1000) + "\n" + yn + M(1002) + "\n" + yn},
      {"twice, confirmations off", 3, P(2), 3, true, {}, 1, ""},
      {"other kind", 3, P(7), 3, false, {}, 0, ""},
      {"not clean", 4, nullptr, 3, false, {"yes"}, 1, M(1010) + "\n" + yn},
      {"in use, locked", 6, P(1), 3, false, {"yes"}, 1, M(1011) + M(1012) + M(1014) + "\n" + yn},
      {"in use, not locked", 6, P(0), 3, false, {"yes"}, 1, M(1011) + M(1013) + M(1014) + "\n" + yn},
      {"in use, confirmations off: the parameter", 6, P(0), 3, true, {}, 0, ""},
      {"data lost", 7, nullptr, 3, false, {"no"}, 0, M(1015) + "\n" + yn},
      {"cannot be undone: asked with confirmations off", 8, nullptr, 3, true, {"yes"}, 1, M(1016) + M(1014) + "\n" + yn},
      {"replace", 9, record9, 3, false, {"yes"}, 1, M(1017) + "a.txt\n" + yn},
      {"nothing to ask", 10, nullptr, 3, false, {}, 1, ""},
      {"rewrite disk: no automatic answer", 258, P(0), 3, true, {"no"}, 0, M(1022) + "\n" + yn},
      {"rewrite partition", 258, P(1), 3, false, {"yes"}, 1, M(1023) + "\n" + yn},
      {"volume in use", 258, P(2), 3, false, {"ignore"}, 1, M(213) + M(1062) + " : "},
      {"rewrite: pass 2", 258, P(0), 2, false, {}, 0, ""},
      {"overwrite archive", 265, const_cast<char*>("x.img"), 3, false, {"no"}, 0, "The archive \"x.img\" exists. Overwrite it?" + yn},
      {"overwrite archive, confirmations off", 265, const_cast<char*>("x.img"), 3, true, {}, 1, ""},
      {"next medium", 266, nullptr, 3, false, {}, 1, M(300) + "\n"},
      {"cancelled", 268, nullptr, 3, false, {}, 1, M(208) + "\n"},
      {"folder exists: asked with confirmations off", 270, const_cast<char*>("d"), 3, true, {"yes"}, 1,
       "The folder \"d\" exists. Overwrite it?\n" + yn},
      {"unknown type", 9999, nullptr, 3, false, {}, 0, ""},
  });
}

TEST(Requests, RetriesAndErrors) {
  // The part number 3 is at offset 0 and the count 5 at offset 4, which gives "3 of 5 parts" in
  // the text.
  static uint8_t parts[8];
  Vexl::StoreLe32(parts, 3);
  Vexl::StoreLe32(parts + 4, 5);
  // The sector is a 32-bit value at offset 0 and the disk number a single byte at offset 6. The
  // value 2 stored there appears as "disk 2".
  static uint8_t write52[8] = {};
  Vexl::StoreLe32(write52, 77);
  write52[6] = 2;
  static char damaged[64] = {};
  // The path starts at offset 20. The expected text shows "file.txt", the part after the last
  // colon; cutting at the backslash would leave "dir:file.txt".
  std::strcpy(damaged + 20, "C:\\dir:file.txt");
  // The typed choice is turned into a number that need not match it: for a missing part "3"
  // returns 2, and for a damaged file "skip" returns 0 and "stop" returns -1. In type 273 the two
  // top bits pick the heading (01 gives 146, 10 gives 144, 11 gives 145) and the low bits hold the
  // message number, here 1000. In type 281 the parameter is a mask of formats: 2 offers Multi
  // beside Old, and 7 adds Uni and Standard.
  runCases({
      {"read", 51, const_cast<char*>("f"), 3, false, {"yes"}, 1, "Cannot read \"f\". Retry?\n" + yn},
      {"read, confirmations off", 51, const_cast<char*>("f"), 3, true, {}, 1, ""},
      {"write", 52, write52, 3, false, {"no"}, 0, "Cannot write to disk 2 at sector 77. Retry?\n" + yn},
      {"not ready", 54, nullptr, 3, false, {"yes"}, 1, M(1094) + yn},
      {"locked file", 56, const_cast<char*>("f"), 3, false, {"yes"}, 1, "The file \"f\" is locked. Retry?\n" + yn},
      {"locked folder", 57, const_cast<char*>("d"), 3, false, {}, 0, "The folder \"d\" is locked. Retry?\n" + yn},
      {"nothing to ask 53", 53, nullptr, 3, false, {}, 1, ""},
      {"missing part", 259, parts, 3, false, {"3"}, 2,
       "Part 3 of the archive is missing (3 of 5 parts, 5 read).\n" + M(1025) + "1/2/3 : "},
      {"missing part, confirmations off", 259, parts, 3, true, {}, 2, ""},
      {"missing part, pass 2", 259, parts, 2, false, {}, 1, ""},
      {"damaged file", 269, damaged, 3, false, {"skip"}, 0,
       "The file \"file.txt\" is damaged. 1 - go on, 2 - skip it, 3 - stop.\n" + M(1063) + " : "},
      {"damaged file: stop", 269, damaged, 3, false, {"stop"}, -1,
       "The file \"file.txt\" is damaged. 1 - go on, 2 - skip it, 3 - stop.\n" + M(1063) + " : "},
      {"damaged file, confirmations off", 269, damaged, 3, true, {}, 0, ""},
      {"status question", 273, P(0x40000000u | 0x10000000u | 1000), 3, false, {"yes"}, 1,
       M(146) + ":" + M(1000) + "\n" + yn},
      {"status notice", 273, P(0x80000000u | 1000), 3, false, {"cancel"}, 0, M(144) + ":" + M(1000) + "\n" + M(377) + " : "},
      {"status, confirmations off", 273, P(0xC0000000u | 1000), 3, true, {}, 1, M(145) + ":" + M(1000) + "\n"},
      {"name format: Multi", 281, P(2), 3, false, {"multi"}, 2, M(380) + "Multi/Old : "},
      {"name format: Old", 281, P(2), 3, false, {"old"}, 0, M(380) + "Multi/Old : "},
      {"name format: all", 281, P(7), 3, false, {"standard"}, 3, M(380) + "Uni/Multi/Standard/Old : "},
      {"name format: pass 2", 281, P(7), 2, false, {}, 0, ""},
  });
  // The flag is still set although the harnesses that asked the retry questions are gone, and the
  // later rows that ask no retry do not clear it.
  EXPECT_TRUE(requestState().retry_asked);
}

TEST(Requests, Texts) {
  {
    Harness h;
    // Type 55 lengthens the text in place by one character. With 62 characters the result is 63
    // plus the terminator, which exactly fills 64 bytes. The second call would need 65, so it is
    // refused with 0, as is a null pointer.
    char t[64];
    std::memset(t, 'a', 62);
    t[62] = 0;
    EXPECT_EQ(engineRequestCallback(h.I, 55, t), 1);
    EXPECT_EQ(std::strlen(t), 63u);
    EXPECT_EQ(engineRequestCallback(h.I, 55, t), 0);
    EXPECT_EQ(engineRequestCallback(h.I, 55, nullptr), 0);
  }
  {
    Harness h;
    uint8_t r[20];
    // The 0xEE filling makes the writes visible: a field the request left alone would read as
    // 0xEEEEEEEE, not as 0 or 2. The record ends right after the field at offset 16.
    std::memset(r, 0xEE, sizeof r);
    EXPECT_EQ(engineRequestCallback(h.I, 267, r), 1);
    EXPECT_EQ(Vexl::LoadLe32(r + 12), 0u);
    EXPECT_EQ(Vexl::LoadLe32(r + 16), 2u);
  }
}

// The buffer is both input and output: its old path is shown in the prompt, and it is overwritten
// when a new one is accepted. An empty line, "EXIT" and the end of input leave it as it was and
// answer 0. Backslashes in an accepted path become slashes.
TEST(Requests, PathQuestion) {
  struct PathCase {
    std::vector<std::string> input;
    int32_t answer;
    const char* path;
  } cases[] = {{{"C:\\new\\place"}, 1, "C:/new/place"},
               {{""}, 0, "/old"},
               {{"EXIT"}, 0, "/old"},
               {{}, 0, "/old"}};
  for (const auto& c : cases) {
    Harness h;
    h.I.ctx.pass_number = 3;
    for (const auto& l : c.input) h.f.console.input.push_back(l);
    char buffer[260] = "/old";
    EXPECT_EQ(engineRequestCallback(h.I, 11, buffer), c.answer);
    EXPECT_STREQ(buffer, c.path);
    EXPECT_EQ(h.f.console.out, M(1018) + "\n" + "New path: [/old]:");
  }
  Harness h;
  char buffer[260] = "/old";
  // On pass 2 the request returns 0 without printing or asking, though no input was queued that
  // could have refused it.
  h.I.ctx.pass_number = 2;
  EXPECT_EQ(engineRequestCallback(h.I, 14, buffer), 0);
  EXPECT_EQ(h.f.console.out, "");
}

// The location question: keep, refuse, or a new place through the dialogue (a host path here).
TEST(Requests, LocationQuestion) {
  struct LocCase {
    const char* name;
    uint32_t kind;
    std::vector<std::string> input;
    int32_t answer;
    std::string shown, path;
  } cases[] = {
      {"keep", 0, {"1"}, 1, "/a/b", "/a/b"},
      {"refuse", 0, {"3"}, 0, "/a/b", "/a/b"},
      {"end of input", 0, {}, 0, "/a/b", "/a/b"},
      {"engine place shown", 3, {"1"}, 1, "vexl://hard1/logical2/a/b", "/a/b"},
      {"another path", 0, {"2", "2", "1", "/new/longer/place/than/before"}, 1, "/a/b", "/new/longer/place/than/before"},
      {"dialogue: back and exit", 0, {"2", "1", "back", "3"}, 0, "/a/b", "/a/b"},
  };
  // Static, because the lambda must stay without captures to convert to a plain function pointer,
  // and because the record it returns is read after the callback has finished.
  static std::vector<uint8_t> grown;
  static LocationResizeFn resize = [](uint8_t* old, uint32_t size) -> uint8_t* {
    grown.assign(size, 0);
    // Copies the fixed part, bytes 0 to 55. The path begins at 56 and is left for the request to
    // write.
    std::memcpy(grown.data(), old, 56);
    return grown.data();
  };
  // The record's field at offset 52 has 32 bits, which may be too few for a pointer, so it carries
  // a token. The token stands for the address of the function pointer, not of the function, and so
  // resize must outlive the loop.
  uint32_t token = kit::TokenTable::Instance().Issue(reinterpret_cast<void*>(&resize), kTokenLocationResize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.I.ctx.pass_number = 3;
    for (const auto& l : c.input) h.f.console.input.push_back(l);
    std::vector<uint8_t> rec(64, 0);
    // Offset 0 holds the record's size, 4 the kind of place, 8 and 12 the numbers used in an
    // engine address, 52 the resize token and 56 the path.
    Vexl::StoreLe32(rec.data(), 64);
    Vexl::StoreLe32(rec.data() + 4, c.kind);
    Vexl::StoreLe32(rec.data() + 8, 1);
    Vexl::StoreLe32(rec.data() + 12, 2);
    Vexl::StoreLe32(rec.data() + 52, token);
    std::strcpy(reinterpret_cast<char*>(rec.data() + 56), "/a/b");
    // The request gets the address of this pointer so that it can swap in a larger record. After
    // the call, read through p and not through rec.
    uint8_t* p = rec.data();
    EXPECT_EQ(engineRequestCallback(h.I, 256, &p), c.answer);
    EXPECT_EQ(reinterpret_cast<const char*>(p + 56), c.path);
    std::string head = M(1018) + "\nThe place is \"" + c.shown + "\".";
    // Just the start is compared, since some rows go on into the dialogue and print more.
    EXPECT_EQ(h.f.console.out.substr(0, head.size()), head);
    // The size is 56 bytes of fixed part, the path and its terminator. The new path has 29
    // characters, so the record needs 86 bytes, more than the original 64, and the kind is reset
    // to 0 for a host path.
    if (p != rec.data()) {
      EXPECT_EQ(Vexl::LoadLe32(p), uint32_t(c.path.size() + 57));
      EXPECT_EQ(Vexl::LoadLe32(p + 4), 0u);
    }
  }
  kit::TokenTable::Instance().Release(token, kTokenLocationResize);
}

// One object plays both the source of run lists and the list itself, so runsOf can hand out this.
// Disks other than 1 have no list.
struct Runs : SectorRuns, SectorRunList {
  bool available() override { return true; }
  SectorRunList* runsOf(uint32_t disk) override { return disk == 1 ? this : nullptr; }
  uint32_t covered() override { return 1000; }
  bool next(uint32_t start, uint32_t end, uint32_t& first, uint32_t& last) override {
    // Gives the first run lying wholly inside start to end. A search from 0 finds 0x10 to 0x20,
    // one from 0x21 finds 0x100 to 0x1ff, and one from 0x200 returns false, which ends the walk.
    for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{0x10, 0x20}, {0x100, 0x1ff}})
      if (a >= start && b <= end) {
        first = a, last = b;
        return true;
      }
    return false;
  }
};

TEST(Requests, WipeReport) {
  winsys::test::temp_folder dir;
  Runs runs;
  // Runs has two bases and the token keeps an untyped address, so the cast selects the base that
  // goes with this token kind before the type is lost.
  uint32_t runs_token = kit::TokenTable::Instance().Issue(static_cast<SectorRuns*>(&runs), kTokenSectorRuns);
  static uint8_t method[16] = {};
  // The method's name starts at offset 4 and, with its terminator, ends at 9, clear of the bytes
  // at 12 and 13. The 3 at offset 13 is the one the report prints.
  std::strcpy(reinterpret_cast<char*>(method + 4), "Zeros");
  method[12] = 0;
  method[13] = 3;
  uint32_t method_token = kit::TokenTable::Instance().Issue(method, kTokenWipeMethod);
  uint8_t rec[128] = {};
  // The store at 110 covers bytes 110 to 113, and the next one at 112 replaces the upper two,
  // leaving a 16-bit 100 at 110. Swapping these entries would damage the start time.
  fields(rec, {{0, 1}, {8, 1}, {12, 2}, {20, 1}, {32, 4096}, {106, method_token}, {110, 100}, {112, 1700000000},
               {116, 1700000060}, {120, runs_token}});
  std::strcpy(reinterpret_cast<char*>(rec + 40), "FAT16");
  // The name holds date and time as yymmdd_hhmm: 1700000000 is 14 November 2023, 22:13:20 UTC.
  std::string name = "wipe_231114_2213.log";

  Harness h;
  h.I.ctx.pass_number = 3;
  requestState().wipe_report_folder = dir.path() + "/";
  // The answer is 0 whether or not a report gets written, so the file and the console output carry
  // the real checks.
  EXPECT_EQ(engineRequestCallback(h.I, 276, rec), 0);
  std::string report = winsys::test::read_file(dir / name);
  std::string dash(64, '-');
  EXPECT_EQ(report.substr(0, report.find(dash)), "Scripts wipe reports\n" + M(1983) + "\n\n");
  EXPECT_NE(report.find(dash + "\n" + M(1975) + "\n" + dash + "\n" + M(1854) + ": " + M(389) + " " + M(201) +
                        " 2\n" + M(403) + " 4096\nFile system: FAT16\n" + M(1978) + ": " + M(281) + "\n" +
                        M(1980) + ": 14.11.2023 22:13:20\n" + M(1981) + ": 14.11.2023 22:14:20\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(M(1958) + ": Zeros\n" + M(450) + " 3\n" + M(1974) + " 0\n" + M(1447) + " 100%\n"),
            std::string::npos) << report;
  // The total 271 is the sum of last minus first over both runs: 0x20 - 0x10 is 16 and 0x1ff -
  // 0x100 is 255.
  EXPECT_NE(report.find(M(1173) + " 0x10 - 0x20\n" + M(1173) + " 0x100 - 0x1ff\n\n" + M(1979) + ": 271\n"),
            std::string::npos) << report;
  EXPECT_EQ(h.f.console.out, "The report was written to \"" + dir / name + "\".\n");
  // A second report is appended without the file's head.
  engineRequestCallback(h.I, 276, rec);
  report = winsys::test::read_file(dir / name);
  // The search starts at position 1 because the head at position 0 is expected; a match further on
  // would be a repeated head.
  EXPECT_EQ(report.find("Scripts wipe reports", 1), std::string::npos);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n') > 40, true);

  // An unwritable folder: a new path is asked for; the end of input ends the questions.
  Harness q;
  q.I.ctx.pass_number = 3;
  requestState().wipe_report_folder = dir / "missing/";
  // The first path is missing as well, so it leads to a second question, and the second path
  // works. A prompt ends without a line break, so each question adds one.
  q.f.console.input = {dir / "missing2/", dir.path() + "/"};
  EXPECT_EQ(engineRequestCallback(q.I, 276, rec), 0);
  EXPECT_EQ(std::count(q.f.console.out.begin(), q.f.console.out.end(), '\n'), 3);  // two questions, the notice
  // The path accepted a moment ago was not stored in wipe_report_folder, which still names the
  // missing folder, so this run has to ask again.
  Harness eof;
  eof.I.ctx.pass_number = 3;
  EXPECT_EQ(engineRequestCallback(eof.I, 276, rec), 0);
  EXPECT_EQ(eof.f.console.out, "Enter new path to store report.\nNew path: ");
  // With confirmations off, the unwritable folder leads to neither a question nor a notice.
  Harness off;
  off.I.ctx.pass_number = 3;
  off.I.ctx.confirm_off = true;
  EXPECT_EQ(engineRequestCallback(off.I, 276, rec), 0);
  EXPECT_EQ(off.f.console.out, "");
  // No folder: no report.
  requestState().wipe_report_folder.clear();
  Harness none;
  none.I.ctx.pass_number = 3;
  EXPECT_EQ(engineRequestCallback(none.I, 276, rec), 0);
  EXPECT_EQ(none.f.console.out, "");
  // Both tokens are released before runs goes out of scope, so that no token is left referring to
  // a dead object.
  kit::TokenTable::Instance().Release(runs_token, kTokenSectorRuns);
  kit::TokenTable::Instance().Release(method_token, kTokenWipeMethod);
}

TEST(Requests, FileSystemReport) {
  uint8_t r[96] = {};
  // The sizes are products rounded down to whole units: 1000 * 4096 bytes is 3.9 MB and prints as
  // 3 MB, 500 * 4096 prints as 1 MB, and 8 * 4096 as 32 KB.
  fields(r, {{0, 1}, {4, 2}, {8, 1000}, {12, 8}, {16, 4096}, {20, 12}, {28, 3}, {32, 500}, {56, 1u << 20}, {64, 4096},
             {72, 64}});
  // The version is two single bytes, and the minor one is padded to two digits: 3 and 1 print as
  // 3.01.
  r[84] = 3;
  r[85] = 1;
  Harness h;
  h.I.ctx.pass_number = 3;
  EXPECT_EQ(engineRequestCallback(h.I, 277, r), 0);
  EXPECT_EQ(h.f.console.out, "\nFile system:\nKind: primary partition\nFile system: NTFS\n\nSize: 3 MB\nFiles: 12\n"
                             "Folders: 3\nFree: 1 MB\nVersion: 3.01\nMaster file table: 1 MB\n"
                             "Master file table mirror: 4 KB\nMaster file table records: 64\nCluster size: 32 KB\n\n"
                             "Sectors per cluster: 4096\nClusters: 1000\nFree clusters: 8\n\n");
  Harness p2;
  p2.I.ctx.pass_number = 2;
  EXPECT_EQ(engineRequestCallback(p2.I, 277, r), 0);
  EXPECT_EQ(p2.f.console.out, "");
}

TEST(Requests, Sizes) {
  // The second argument limits how many units below GB may be used: 1 stops at MB, 2 at KB and 3
  // at bytes.
  EXPECT_EQ(formatSize(3ull << 30, 2, true), "3 GB");
  EXPECT_EQ(formatSize(5ull << 20, 2, true), "5 MB");
  EXPECT_EQ(formatSize(5ull << 10, 1, true), "0 MB");  // one step down: MB at the smallest
  EXPECT_EQ(formatSize(100, 3, true), "100 bytes");
  // 5 * 2^32 bytes are 20 GB. Passing false drops the unit's name but keeps the space before it.
  EXPECT_EQ(formatSize(5ull << 32, 3, false), "20 ");
}

TEST(Requests, DeleteLabel) {
  // Eleven characters padded with spaces, plus the terminator. The padding is ignored in the
  // comparison, so "DATA" matches.
  char label[12] = "DATA       ";
  Harness h;
  h.I.ctx.pass_number = 3;
  h.I.ctx.confirm_off = true;
  requestState().delete_label = "DATA";
  EXPECT_EQ(engineRequestCallback(h.I, 15, label), 1);
  requestState().delete_label = "OTHER";
  EXPECT_EQ(engineRequestCallback(h.I, 15, label), 0);
  Harness ask;
  ask.I.ctx.pass_number = 3;
  // delete_label is still "OTHER", but with confirmations on the user decides. The typed label is
  // cut to the field's 11 characters, giving "NEWLABEL_TO", and written back into the buffer.
  ask.f.console.input = {"yes", "NEWLABEL_TOO_LONG"};
  EXPECT_EQ(engineRequestCallback(ask.I, 15, label), 1);
  EXPECT_EQ(std::string(label, 11), "NEWLABEL_TO");
  EXPECT_EQ(ask.f.console.out, M(1020) + "\n" + yn + M(1021) + "DATA        ");
  // The state is shared with the other tests, so the label must not stay behind.
  requestState().delete_label.clear();
}

}  // namespace
}  // namespace scripts::testing
