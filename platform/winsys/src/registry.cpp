/*
 * Keeps a registry as a text file and appends requests to a journal, both in the state folder.
 * Each Registry call loads the file into a tree of Key maps and works on that tree; a change then
 * dumps the whole tree back through replace_file. The load has to succeed before anything is
 * saved, which is what protects a damaged file. Nothing locks the file between load and save, so
 * callers must not let two writers overlap.
 */
#include "winsys/registry.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "winsys/winsys.h"

namespace winsys {
namespace {

// The cast keeps bytes above 0x7f from reaching tolower as negative numbers, for which its result
// is undefined.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Key paths: parts between backslashes; empty parts (doubled or outer backslashes) are dropped.
std::vector<std::string> parts(const std::string& key) {
  std::vector<std::string> v;
  std::string cur;
  for (char c : key) {
    if (c == '\\') {
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last part has no backslash behind it and is added here. "\Software\\A\" gives "Software"
  // and "A".
  if (!cur.empty()) v.push_back(cur);
  return v;
}

// Tokens of the file: printable bytes as they are, others and '%' as %XX; "-" is the empty text.
std::string encode(const std::string& s) {
  if (s.empty()) return "-";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Spaces and line ends must be escaped because load splits lines at white space. A text that
    // is just "-" becomes %2D, so that it does not read back as the empty text.
    if (c > 0x20 && c < 0x7f && c != '%' && !(c == '-' && s.size() == 1)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool decode(const std::string& s, std::string& out) {
  out.clear();
  if (s == "-") return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the token: "%4" has size 2, and 0 + 2 >= 2 refuses it. The digit
    // checks also keep stoi from throwing.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// The result points into `root` and lives only as long as it does. An empty path finds the root
// itself.
const Registry::Key* find(const Registry::Key& root, const std::string& key) {
  const Registry::Key* k = &root;
  for (const auto& p : parts(key)) {
    auto it = k->keys.find(lower(p));
    if (it == k->keys.end()) return nullptr;
    k = &it->second;
  }
  return k;
}

Registry::Key& make(Registry::Key& root, const std::string& key) {
  Registry::Key* k = &root;
  for (const auto& p : parts(key)) {
    // The lookup adds a missing key. A new key has no name yet and takes the spelling given here;
    // an existing one keeps its first spelling.
    Registry::Key& child = k->keys[lower(p)];
    if (child.name.empty()) child.name = p;
    k = &child;
  }
  return *k;
}

void dump(const Registry::Key& k, const std::string& path, std::string& out) {
  // A key's values follow its own line and come before its subkeys, because load gives each V line
  // to the latest K line. The root's empty path is written as "K -".
  out += "K " + encode(path) + "\n";
  for (const auto& [low, v] : k.values)
    out += "V " + encode(v.first) + " " + std::to_string(v.second.type) + " " + encode(v.second.data) + "\n";
  for (const auto& [low, child] : k.keys) dump(child, path.empty() ? child.name : path + "\\" + child.name, out);
}

bool make_folder(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Makes each leading part in turn: "/a/b" makes "/a", then "/a/b". A part that exists is
    // accepted whatever it is, so the stat at the end checks that the result is a folder.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string state_folder() {
  std::string folder;
  const char* own = std::getenv("ZANTKIT_STATE_DIR");
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A non-empty ZANTKIT_STATE_DIR wins even when it is relative, and the check below then refuses
  // it without trying the others. A relative XDG_STATE_HOME is passed over in favour of HOME.
  if (own && *own) folder = own;
  else if (xdg && *xdg == '/') folder = std::string(xdg) + "/zantkit";
  else if (home && *home == '/') folder = std::string(home) + "/.local/state/zantkit";
  if (folder.empty() || folder.front() != '/' || !make_folder(folder)) return {};
  return folder;
}

Registry Registry::machine() {
  std::string folder = state_folder();
  return Registry(folder.empty() ? std::string() : folder + "/registry.txt");
}

bool Registry::load(Key& root) const {
  root = Key{};
  if (file_.empty()) return false;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    struct stat st;
    // Only a file that does not exist counts as empty. If an unreadable one did too, the next
    // write would replace its contents.
    return ::stat(file_.c_str(), &st) != 0 && errno == ENOENT;  // no file yet: an empty registry
  }
  // Stays valid while keys are added, since std::map does not move its elements. It is null until
  // the first K line, so a V line before that is refused.
  Key* cur = nullptr;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string tag, a, b, c;
    ls >> tag >> a;
    std::string text;
    if (tag == "K" && decode(a, text)) {
      cur = &make(root, text);
    } else if (tag == "V" && cur && (ls >> b >> c) && decode(a, text)) {
      RegValue v;
      char* end = nullptr;
      unsigned long type = std::strtoul(b.c_str(), &end, 10);
      // The type must be a number to its last character: for "1x" strtoul stops at the x and the
      // load fails.
      if (!end || *end || !decode(c, v.data)) return false;
      v.type = uint32_t(type);
      cur->values[lower(text)] = {text, v};
    } else {
      return false;
    }
  }
  // The loop ends at the end of the file and also on a read error; an error must not pass for a
  // shorter registry.
  return !in.bad();
}

bool Registry::save(const Key& root) const {
  std::string out;
  dump(root, std::string(), out);
  return replace_file(file_, out);
}

bool Registry::read(const std::string& key, const std::string& name, RegValue& out) const {
  Key root;
  if (!load(root)) return false;
  const Key* k = find(root, key);
  if (!k) return false;
  auto it = k->values.find(lower(name));
  if (it == k->values.end()) return false;
  out = it->second.second;
  return true;
}

bool Registry::write(const std::string& key, const std::string& name, const RegValue& value) {
  Key root;
  if (!load(root)) return false;
  Key& k = make(root, key);
  auto& slot = k.values[lower(name)];
  // Overwriting a value keeps the spelling its name was first stored with.
  if (slot.first.empty()) slot.first = name;
  slot.second = value;
  return save(root);
}

bool Registry::keyExists(const std::string& key) const {
  Key root;
  return load(root) && find(root, key) != nullptr;
}

bool Registry::createKey(const std::string& key) {
  Key root;
  if (!load(root)) return false;
  // An existing key needs no change, so the file is not rewritten.
  if (find(root, key)) return true;
  make(root, key);
  return save(root);
}

bool Registry::deleteKey(const std::string& key) {
  Key root;
  auto p = parts(key);
  // A path without parts would mean the root, which cannot be deleted.
  if (p.empty() || !load(root)) return false;
  std::string last = lower(p.back());
  p.pop_back();
  Key* parent = &root;
  for (const auto& part : p) {
    auto it = parent->keys.find(lower(part));
    if (it == parent->keys.end()) return false;
    parent = &it->second;
  }
  // The subkeys are held inside the erased entry and go with it.
  if (parent->keys.erase(last) == 0) return false;
  return save(root);
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

bool record_system_action(const std::string& op, const std::map<std::string, std::string>& fields) {
  std::string folder = state_folder();
  if (folder.empty()) return false;
  std::string line = "{\"op\":" + json_text(op);
  for (const auto& [k, v] : fields) line += "," + json_text(k) + ":" + json_text(v);
  line += "}\n";
  std::ofstream out(folder + "/system.jsonl", std::ios::binary | std::ios::app);
  out << line;
  // The text may still sit in the stream's buffer; flushing brings out a write error. A failed
  // open ends here as false too.
  return bool(out.flush());
}

}  // namespace winsys
