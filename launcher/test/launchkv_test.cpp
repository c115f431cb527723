// The launcher's pure parts: command-line reading, language folders and the settings rewrite.
#include <gtest/gtest.h>

#include "LaunchKV.h"

namespace {

// One command line and the app state expected after reading it. The last two fields are compared
// even when has_job is false, so such rows must hold 0 and an empty path.
struct command_case {
  const char* line;
  bool has_job;
  int job_type;
  const char* script_path;
};

// A type is matched by its first three or four letters, case-sensitively: "zantara" gives 3, while
// "ZANT", "abc" and an empty value still count as a job but give 0. The script path runs from the
// first "-spath=" to the end of the line, so later switches become part of it. Without a job the
// path stays empty, even if "-spath=" is given.
TEST(LaunchKVCommandLine, JobTypeAndScriptPath) {
  const command_case cases[] = {
      {"", false, 0, ""},
      {"-spath=/srv/scripts", false, 0, ""},
      {"-job type=zant", false, 0, ""},
      {"-jobtype=bkp", true, 0, ""},
      {"-jobtype=vfy", true, 1, ""},
      {"-jobtype=rst", true, 2, ""},
      {"-jobtype=zant", true, 3, ""},
      {"-jobtype=abc", true, 0, ""},
      {"-jobtype=", true, 0, ""},
      {"-jobtype=ZANT", true, 0, ""},
      {"-jobtype=zantara", true, 3, ""},
      {"x-jobtype=rstuv", true, 2, ""},
      {"-jobtype=zant -jobtype=rst -jobtype=bkp", true, 0, ""},
      {"-jobtype=zant -jobtype=rst", true, 2, ""},
      {"-jobtype=bkp -spath=/srv/scripts", true, 0, "/srv/scripts"},
      {"-jobtype=bkp -spath=/srv/scripts -x -y", true, 0, "/srv/scripts -x -y"},
      {"-spath=/s -jobtype=vfy", true, 1, "/s -jobtype=vfy"},
      {"-jobtype=bkp -spath=", true, 0, ""},
      {"-jobtype=bkp -spath=a -spath=b", true, 0, "a -spath=b"},
  };
  for (const command_case& c : cases) {
    // A fresh app for each row, so no job type or path carries over from the row before.
    CLaunchKVApp app;
    EXPECT_EQ(app.read_command_line(c.line), c.has_job) << c.line;
    EXPECT_EQ(app.job_type, c.job_type) << c.line;
    EXPECT_EQ(app.script_path, c.script_path) << c.line;
  }
}

TEST(LaunchKVCommandLine, ArgumentsJoinedWithoutTheProgram) {
  // The program path itself contains "-jobtype=zant", so joining argv[0] by mistake would put a
  // second job type into the line.
  const char* argv[] = {"/opt/x-jobtype=zant/LaunchKV", "-jobtype=bkp", "-spath=/home/u/My Scripts", "-v"};
  // Arguments are joined by single spaces without quotes. A folder with a space survives because
  // the path is read to the end of the line, which also means the trailing -v would be read as
  // part of it.
  EXPECT_EQ(command_line_of(4, argv), "-jobtype=bkp -spath=/home/u/My Scripts -v");
  EXPECT_EQ(command_line_of(1, argv), "");
}

TEST(LaunchKVLanguage, FolderOfEachIdentifier) {
  // The whole number must match: 2055 and 1031 share their low ten bits (7), yet only 1031 gives
  // "de". Unlisted numbers, 0 included, fall back to "ea".
  const std::pair<unsigned, const char*> cases[] = {
      {1031, "de"}, {1034, "sp"}, {1036, "fr"}, {1033, "ea"}, {2055, "ea"}, {3082, "ea"}, {0, "ea"}};
  // STREQ compares the characters; EQ on two C strings would compare their addresses.
  for (const auto& [id, code] : cases) EXPECT_STREQ(language_code(id), code) << id;
}

TEST(LaunchKVXml, TextCannotChangeTheDocument) {
  // Quotes stay as they are because the result is element content, not an attribute. Line breaks
  // become character references, since a parser would turn a raw CR into LF. Control characters
  // other than tab, LF and CR are dropped, and each byte of a malformed or disallowed sequence
  // becomes its own U+FFFD, so a four-byte one gives four.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/scripts", "/srv/scripts"},
      {"D:\\Scripts", "D:\\Scripts"},
      {"a&b", "a&amp;b"},
      {"</DefaultScriptDirectory><Evil>x</Evil><DefaultScriptDirectory>",
       "&lt;/DefaultScriptDirectory&gt;&lt;Evil&gt;x&lt;/Evil&gt;&lt;DefaultScriptDirectory&gt;"},
      {"]]>", "]]&gt;"},
      {"&lt;", "&amp;lt;"},
      {"\"quoted\" 'too'", "\"quoted\" 'too'"},
      {"line\nbreak\r", "line&#10;break&#13;"},
      {"tab\there", "tab\there"},
      {std::string("bell\x07\x1b\x7f", 7), "bell\x7f"},
      {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_text(in), out) << in;
}

struct settings_case {
  const char* name;
  std::string before;
  // Given without the "/KV/" ending, which the rewrite appends; an empty path therefore yields
  // "/KV/".
  std::string script_path;
  std::string after;
};

// The rewrite goes line by line and replaces the text only where both tags share a line. Output
// lines end in LF, even a last line that had no ending, but empty input stays empty. A break in
// the path must be escaped, or the element would span two lines and a later rewrite would pass
// over it.
TEST(LaunchKVSettings, ScriptDirectoryRewrite) {
  const settings_case cases[] = {
      {"Plain", "<S>\n  <DefaultScriptDirectory>old</DefaultScriptDirectory>\n</S>\n", "/srv/s",
       "<S>\n  <DefaultScriptDirectory>/srv/s/KV/</DefaultScriptDirectory>\n</S>\n"},
      {"NoScriptPath", "<DefaultScriptDirectory>old</DefaultScriptDirectory>", "",
       "<DefaultScriptDirectory>/KV/</DefaultScriptDirectory>\n"},
      {"EmptyElement", "<DefaultScriptDirectory></DefaultScriptDirectory>  <!-- x -->\n", "/a",
       "<DefaultScriptDirectory>/a/KV/</DefaultScriptDirectory>  <!-- x -->\n"},
      {"CrLfAndLastLineKept", "<S>\r\n<DefaultScriptDirectory>o</DefaultScriptDirectory>\r\n</S>", "/b",
       "<S>\n<DefaultScriptDirectory>/b/KV/</DefaultScriptDirectory>\n</S>\n"},
      {"EveryElementLine", "<DefaultScriptDirectory>1</DefaultScriptDirectory>\n<DefaultScriptDirectory>2</DefaultScriptDirectory>\n",
       "/c", "<DefaultScriptDirectory>/c/KV/</DefaultScriptDirectory>\n<DefaultScriptDirectory>/c/KV/</DefaultScriptDirectory>\n"},
      {"TagAfterOtherMarkup", "<S><DefaultScriptDirectory>o</DefaultScriptDirectory></S>\n", "/d",
       "<S><DefaultScriptDirectory>/d/KV/</DefaultScriptDirectory></S>\n"},
      {"ClosingTagOnAnotherLineKept", "<DefaultScriptDirectory>\n  o\n</DefaultScriptDirectory>\n", "/e",
       "<DefaultScriptDirectory>\n  o\n</DefaultScriptDirectory>\n"},
      {"MarkupInPathEscaped", "<DefaultScriptDirectory>o</DefaultScriptDirectory>\n", "/x</DefaultScriptDirectory><y>&",
       "<DefaultScriptDirectory>/x&lt;/DefaultScriptDirectory&gt;&lt;y&gt;&amp;/KV/</DefaultScriptDirectory>\n"},
      {"LineBreakInPathKeepsOneLine", "<DefaultScriptDirectory>o</DefaultScriptDirectory>\n", "/a\nb",
       "<DefaultScriptDirectory>/a&#10;b/KV/</DefaultScriptDirectory>\n"},
      {"OtherLinesUntouched", "a\n\n<Default>x</Default>\n", "/f", "a\n\n<Default>x</Default>\n"},
      {"EmptyFile", "", "/g", ""},
  };
  // The row's name labels a failure, as the texts themselves span several lines.
  for (const settings_case& c : cases)
    EXPECT_EQ(with_script_directory(c.before, c.script_path), c.after) << c.name;
}

}  // namespace
