// Rearranging an archive: an increment and the bases it builds on become one archive that restores
// alone, the same sectors a restore of the chain writes.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "archive_file.h"
#include "engine.h"

namespace quorl {
namespace archive {

// Writes what the chain (oldest first, each with its password) restores into one archive at path:
// every sector from the newest archive that holds it. The header gives the source's fields, level
// and label; its id is kept, so that increments made on the chain's newest archive still find
// their base in the result.
Result rearrangeChain(const std::vector<std::pair<std::string, std::string>>& chain, const std::string& path,
                      const Header& header, const std::string& password);

}  // namespace archive

// Command 318.
uint32_t rearrangeArchiveCommand(Engine& e, Call& c);

}  // namespace quorl
