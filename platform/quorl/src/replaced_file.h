// A host file replaced whole: the new bytes go to a file beside it, reach the disk, and are renamed
// over it, so a failure at any point leaves the old file as it was.
#pragma once
#include <string>

namespace quorl {

// False with `error` ("PATH: reason") when the file could not be replaced; nothing is left beside it.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace quorl
