// The machine state that Windows keeps for the programs, on Linux: a registry in a file of a state
// folder, and a journal of the service, privilege and shutdown requests, which are recorded and
// never acted on.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace winsys {

// The state folder: $ZANTKIT_STATE_DIR, else $XDG_STATE_HOME/zantkit, else
// $HOME/.local/state/zantkit; made when missing. Empty when none can be named or made.
std::string state_folder();

enum RegType : uint32_t { kRegString = 1, kRegDword = 4, kRegMultiString = 7 };

struct RegValue {
  uint32_t type = kRegString;
  std::string data;  // the value's bytes as stored (a string without its terminating zero)
};

// HKEY_LOCAL_MACHINE: keys are nested maps whose names compare without case; values are typed byte
// strings that nothing here ever uses as a path. Every call reads the file afresh and every change
// replaces it whole, so a crash leaves the old or the new registry. A damaged file is never
// overwritten: reads and writes fail on it.
class Registry {
 public:
  explicit Registry(std::string file) : file_(std::move(file)) {}
  // The registry of the state folder ("registry.txt"); unusable when there is no state folder.
  static Registry machine();

  bool read(const std::string& key, const std::string& name, RegValue& out) const;
  // Creates the key and the keys above it when missing.
  bool write(const std::string& key, const std::string& name, const RegValue& value);
  bool keyExists(const std::string& key) const;
  bool createKey(const std::string& key);
  // Removes the key with everything below it; false when it did not exist.
  bool deleteKey(const std::string& key);
  const std::string& file() const { return file_; }

  struct Key {
    std::string name;
    std::map<std::string, Key> keys;  // by lower-case name
    std::map<std::string, std::pair<std::string, RegValue>> values;  // by lower-case name
  };

 private:
  bool load(Key& root) const;
  bool save(const Key& root) const;
  std::string file_;
};

// A JSON string literal of the text (quotes, backslashes and control characters escaped).
std::string json_text(const std::string& s);

// One line of "system.jsonl" in the state folder for a request that a real system would carry out
// (a restart, a privilege, a service); false when the journal cannot be written.
bool record_system_action(const std::string& op, const std::map<std::string, std::string>& fields);

}  // namespace winsys
