// Statement actions on files and directories and the value functions that ask about them. The
// statements act in the operative pass only; the value functions answer in every pass.
#include "interp.h"
#include "layer.h"
#include "lexmod/lexmod.h"

namespace scripts {

namespace {
// Matches the %lu and %lx formats used in the traces below.
unsigned long U(uint32_t v) { return static_cast<unsigned long>(v); }
}  // namespace

// Runs in two stages: the trace is written in each pass that is not skipping, the file system is
// touched in pass 3 alone. The order of names has to follow the FileStatement values, which index
// it here and in the error message.
void Interp::fileStatement(FileStatement which, const std::string& a, const std::string& b) {
  static const char* const names[] = {"FILEDELETE", "FILEMAKEDIR", "FILEDELETEDIR",
                                      "FILECOPY",   "FILEMERGE",   "FILERENAME"};
  if (!disks) return notImplemented(names[which]);
  if (skipState() != 0) return;
  switch (which) {
    case kFileDelete: trace("* Deleting file. Filename is: \"%s\".\n", a.c_str()); break;
    case kMakeDirectory: trace("* Creating directory. Directory name is: \"%s\".\n", a.c_str()); break;
    case kDeleteDirectory: trace("* Deleting directory. Directory name is: \"%s\".\n", a.c_str()); break;
    case kCopyFile:
      trace("* Copiyng file. Source name is: \"%s\", destinaton name is: \"%s\".\n", a.c_str(), b.c_str());
      break;
    // The operands are the other way round than for copy: a is the file merged into and b the one
    // it takes from, hence the swapped trace arguments. The layer call still gets them as a, b.
    case kMergeFiles:
      trace("* Merging files. Source name is: \"%s\", destinaton name is: \"%s\".\n", b.c_str(), a.c_str());
      break;
    case kRenameFile:
      trace("* Renaming file. Source name is: \"%s\", destinaton name is: \"%s\".\n", a.c_str(), b.c_str());
      break;
  }
  // Earlier passes stop here, so a script can be run through without a file being created, changed
  // or removed.
  if (ctx.pass_number != 3) return;
  DiskLayer::FileOutcome o;
  switch (which) {
    case kFileDelete: o = disks->fileDelete(a); break;
    case kMakeDirectory: o = disks->dirCreate(a); break;
    case kDeleteDirectory: o = disks->dirDelete(a); break;
    case kCopyFile: o = disks->fileCopy(a, b); break;
    case kMergeFiles: o = disks->fileMerge(a, b); break;
    case kRenameFile: o = disks->fileRename(a, b); break;
  }
  // The statement records nothing for ERRORCODE; its failure is on the console all the same.
  if (o.status != 0)
    logPrintf(kStderr, "%s:%d:%s: %s failed: %s (%s)\n", script_path.c_str(), stmtLine(), getMessage(960), names[which],
              getErrorDescription(o.status), o.reason.c_str());
}

// which is 0 for the size, 1 to 3 for the times and 4 for the number of directory entries; it
// indexes heads, whose strings each take one %s.
int32_t Interp::fileValue(const char* feature, int which, const std::string& location) {
  if (!disks) return layerValue(feature);
  if (skipState() != 0) return 0;
  static const char* const heads[] = {
      "* Getting file size, filename is:  \"%s\". Result is: ",
      "* Getting time of creation of file, filename is:  \"%s\". Result is: ",
      "* Getting time of last modification of file, filename is:  \"%s\". Result is: ",
      "* Getting time of last access of file, filename is:  \"%s\". Result is: ",
      "* Getting quantity of directory files and subdirectories for \"%s\". Result is: "};
  trace(heads[which], location.c_str());
  uint32_t v = 0;
  if (which == 0) {
    v = disks->fileGetSize(location);
  } else if (which <= 3) {
    // The layer counts the times from 0, so creation (1) becomes 0, modification 1 and last access
    // 2.
    v = disks->fileGetTimes(location, which - 1);
  } else {
    // Index -1 asks for no particular element; the returned name is dropped and the count comes
    // back through v.
    disks->dirGetElement(location, -1, v);
  }
  trace("%lu(0x%lx).\n", U(v), U(v));
  return int32_t(v);
}

int32_t Interp::fileTest(const char* feature, int which, const std::string& location) {
  if (!disks) return layerValue(feature);
  if (skipState() != 0) return 0;
  trace(which == 0 ? "* Checking if file exists. Filename is: \"%s\". Result is: "
                   : "* Checking if file is directory. Filename is: \"%s\". Result is: ",
        location.c_str());
  // Unlike the file statements, this asks the layer in all passes, because conditions in the
  // script depend on the answer.
  bool r = (which == 0 ? disks->fileExists(location) : disks->fileIsDirectory(location)) != 0;
  trace("%s", r ? "\"TRUE\".\n" : "\"FALSE\".\n");
  return r ? 1 : 0;
}

// A found name is returned in a string allocated here and not freed here, so it leaves with the
// pointer. The two early exits return emptyText() and never a null pointer.
std::string* Interp::directoryElement(const std::string& location, int32_t n) {
  if (!disks) {
    notImplemented("DIRELEMENT");
    return emptyText();
  }
  if (skipState() != 0) return emptyText();
  trace("* Getting %lu(0x%lx) element of directory \"%s\". Result is: ", U(uint32_t(n)), U(uint32_t(n)),
        location.c_str());
  // Filled by the layer as a by-product and not used; fileValue is the place where the count is
  // wanted.
  uint32_t count = 0;
  std::string* out = new std::string(disks->dirGetElement(location, n, count));
  trace("\"%s\".\n", out->c_str());
  return out;
}

}  // namespace scripts
