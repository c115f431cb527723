// The journal: one JSON object a line for every call into the engine, for tests to read.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace quorl {

class JournalLine {
 public:
  explicit JournalLine(const char* op);
  JournalLine& num(const char* key, uint64_t value);
  JournalLine& text(const char* key, const std::string& value);
  // A secret (a password): the journal shows only that one was given.
  JournalLine& secret(const char* key, const std::string& value);
  const std::string& str() const { return line_; }
  // The last "error" field given, for the caller's report.
  const std::string& error() const { return error_; }

 private:
  std::string line_;
  std::string error_;
};

class Journal {
 public:
  ~Journal() { close(); }
  bool open(const std::string& path);  // appends
  void close();
  void write(JournalLine& line);  // ends the object and the line

 private:
  FILE* f_ = nullptr;
};

}  // namespace quorl
