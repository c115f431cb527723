// The golden case files: "=== name" starts a section; the line end before the next marker is not
// part of the content.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace scripts::testing {

using Sections = std::map<std::string, std::string>;

// A folder of golden files below scripts/test of the source tree.
inline std::filesystem::path goldenFolder(const char* name) {
  const char* src = std::getenv("KIT_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "scripts" / "test" / name;
}

// The case files of a golden folder, in name order; empty when the folder is missing.
inline std::vector<std::filesystem::path> goldenCases(const char* name) {
  std::vector<std::filesystem::path> v;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(goldenFolder(name), ec))
    if (e.path().extension() == ".case") v.push_back(e.path());
  std::sort(v.begin(), v.end());
  return v;
}

inline Sections parseSections(const std::string& text) {
  Sections s;
  std::string name, body;
  bool in = false;
  std::istringstream in_stream(text);
  std::string line;
  auto flush = [&] {
    if (!in) return;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    s[name] = body;
  };
  while (std::getline(in_stream, line)) {
    if (line.rfind("=== ", 0) == 0) {
      flush();
      name = line.substr(4);
      body.clear();
      in = true;
    } else {
      body += line + "\n";
    }
  }
  flush();
  return s;
}

// The non-empty lines of a section.
inline std::vector<std::string> sectionLines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(line);
  return v;
}

inline std::string writeSections(const Sections& s, const std::vector<const char*>& order) {
  std::string out;
  for (const char* key : order) {
    auto it = s.find(key);
    if (it == s.end()) continue;
    out += std::string("=== ") + key + "\n" + it->second + "\n";
  }
  return out;
}

}  // namespace scripts::testing
