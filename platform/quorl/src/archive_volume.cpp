/*
 * Moves archive files between the host and a file system inside a disk image, in pieces of 1 MiB
 * through a mounted shell. Copying out mounts the partition read-only, or uses a mount the caller
 * already has. Copying in writes a temporary file beside the target and gives it the final name
 * only once all its bytes are written and it is closed. Failures come back as plain false, and a
 * host file partly written by then stays for the caller to remove.
 */
#include "archive_volume.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "archive_mount.h"

namespace quorl::archive {
namespace {

constexpr uint32_t kBlock = 1u << 20;

}  // namespace

// An unset or empty TMPDIR means /tmp. mkstemp writes the chosen name over the X characters, so it
// needs a writable, terminated buffer. It also creates the file, which reserves the name after the
// descriptor is closed; the caller deletes the file when done.
std::string privateHostFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/quorl-archive-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  return name.data();
}

// The source is opened before the host file, so a missing source does not truncate an existing
// host file. The mount stays the caller's to release.
bool copyOutOfMount(PartitionMount& m, const std::string& path, const std::string& host) {
  VexlHandle h = 0;
  if (m.shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0) != VEXL_SUCCESS) return false;
  std::FILE* out = std::fopen(host.c_str(), "wbe");
  bool ok = out != nullptr;
  std::vector<uint8_t> buf(kBlock);
  while (ok) {
    uint32_t got = 0;
    if (m.shell.ReadFile(&got, buf.data(), kBlock, h) != VEXL_SUCCESS) ok = false;
    else if (got == 0) break;
    else ok = std::fwrite(buf.data(), 1, got, out) == got;
  }
  m.shell.CloseFile(h);
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here first and
  // must count as a failed copy.
  if (out && std::fclose(out) != 0) ok = false;
  return ok;
}

bool copyOutOfVolume(const VolumePlace& v, const std::string& path, const std::string& host) {
  PartitionMount m;
  if (!m.mount(v.image, v.start, v.sectors, false)) return false;
  bool ok = copyOutOfMount(m, path, host);
  m.shell.Unmount();
  return ok;
}

bool copyIntoVolume(const std::string& host, const VolumePlace& v, const std::string& path) {
  std::FILE* in = std::fopen(host.c_str(), "rbe");
  if (!in) return false;
  PartitionMount m;
  bool ok = m.mount(v.image, v.start, v.sectors, true);
  std::string temp = path + ".part";
  // Zero means that no temporary file was opened, and the closing and deleting below depend on it.
  // After a failed mount the open is not tried, and h stays zero.
  VexlHandle h = 0;
  ok = ok && m.shell.OpenFile(&h, VEXL_NAME_8BIT, temp.c_str(), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE) == VEXL_SUCCESS;
  std::vector<uint8_t> buf(kBlock);
  while (ok) {
    size_t got = std::fread(buf.data(), 1, kBlock, in);
    if (got == 0) {
      // fread gives 0 both at the end and on an error; ferror tells them apart, so a broken read
      // does not pass as a complete archive.
      ok = std::ferror(in) == 0;
      break;
    }
    uint32_t done = 0;
    ok = m.shell.WriteFile(&done, buf.data(), uint32_t(got), h) == VEXL_SUCCESS && done == got;
  }
  std::fclose(in);
  // The file is closed before the rename, and a failed close counts as a failed write, so such a
  // file never gets the final name.
  if (h && m.shell.CloseFile(h) != VEXL_SUCCESS) ok = false;
  if (ok) {
    // The result is not looked at, because a first store has no older file to delete; the rename
    // decides.
    m.shell.DeleteFile(VEXL_NAME_8BIT, path.c_str());  // an older archive of that name goes
    ok = m.shell.Rename(VEXL_NAME_8BIT, temp.c_str(), path.c_str()) == VEXL_SUCCESS;
  }
  if (!ok && h) m.shell.DeleteFile(VEXL_NAME_8BIT, temp.c_str());
  // The mount was for writing, so success is reported only when the unmount succeeds too.
  if (m.shell.Unmount() != VEXL_SUCCESS) ok = false;
  return ok;
}

}  // namespace quorl::archive
