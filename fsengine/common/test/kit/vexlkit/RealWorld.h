// vexlkit: files that other systems wrote (images, hives, archives), kept outside the repository in a
// folder shared/realworld/<format>/ beside a checkout or one of its parents; tests read them where
// they are and skip when the folder is absent.
#pragma once

#include <string>
#include <vector>

namespace vexlkit {

// The folder for one format ("ext", "ntfs", ...): $VEXLKIT_REALWORLD/<format> when that variable is
// set, else the first shared/realworld/<format> found above the working folder or this program. ""
// when there is none.
std::string RealWorldDir(const std::string& format);

// The regular files of that folder, sorted by name (empty when the folder is absent).
std::vector<std::string> RealWorldFiles(const std::string& format);

}  // namespace vexlkit
