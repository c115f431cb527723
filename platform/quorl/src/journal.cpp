/*
 * Builds one JSON object field by field and appends it to a file. The constructor opens the brace,
 * so each field can start with a comma; Journal::write supplies the closing brace and newline, and
 * does nothing while no file is open.
 */
#include "journal.h"

#include <string_view>

#include "winsys/registry.h"

namespace quorl {
namespace {
void quote(std::string& out, const std::string& s) { out += winsys::json_text(s); }
}  // namespace

JournalLine::JournalLine(const char* op) {
  line_ = "{\"op\":";
  quote(line_, op);
}

JournalLine& JournalLine::num(const char* key, uint64_t value) {
  line_ += ',';
  quote(line_, key);
  line_ += ':' + std::to_string(value);
  return *this;
}

JournalLine& JournalLine::text(const char* key, const std::string& value) {
  if (std::string_view(key) == "error") error_ = value;
  line_ += ',';
  quote(line_, key);
  line_ += ':';
  quote(line_, value);
  return *this;
}

JournalLine& JournalLine::secret(const char* key, const std::string& value) {
  return text(key, value.empty() ? std::string() : std::string("***"));
}

bool Journal::open(const std::string& path) {
  close();
  f_ = std::fopen(path.c_str(), "ae");
  return f_ != nullptr;
}

void Journal::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

void Journal::write(JournalLine& line) {
  if (!f_) return;
  std::fputs(line.str().c_str(), f_);
  std::fputs("}\n", f_);
  // Flushed per line, so a reader sees this entry without waiting for close().
  std::fflush(f_);
}

}  // namespace quorl
