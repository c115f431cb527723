/*
 * Writes, syncs and closes a temporary file and renames it last, and only if all of that
 * succeeded.
 */
#include "replaced_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace quorl {

bool replaceFile(const std::string& path, const std::string& bytes, std::string& error) {
  const std::string temp = path + ".new";
  FILE* f = std::fopen(temp.c_str(), "wbe");
  bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f) {
    ok = ok && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    // fclose stands first in the expression so that the stream is closed after a failed write too.
    ok = std::fclose(f) == 0 && ok;
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  error = path + ": " + std::strerror(errno);
  ::unlink(temp.c_str());
  return false;
}

}  // namespace quorl
