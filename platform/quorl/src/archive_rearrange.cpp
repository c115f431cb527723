/*
 * Merges a chain of archives into one by walking it from the newest link to the oldest and
 * writing, of each sector object, just the parts no newer link has supplied. The map of written
 * runs carries that knowledge from link to link. The command handler checks both records, takes
 * the chain from the open archive's handle and passes the merge to runOrQueue as a piece of work.
 * That work owns its paths and passwords, since the handles may be gone by the time it runs, and
 * wipes the passwords at its end. The new archive is finished only when every link was read
 * without an error; otherwise it is abandoned.
 */
#include "archive_rearrange.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "archive_database.h"
#include "archive_table.h"
#include "base/TokenTable.h"

namespace quorl {
namespace archive {
namespace {

// Sectors already written, as [first, end) runs that neither overlap nor touch.
using Runs = std::map<uint64_t, uint64_t>;

// Calls f(first, end) for each part of [a, b) that no run covers, in order.
template <typename F>
void eachGap(const Runs& runs, uint64_t a, uint64_t b, F f) {
  // Runs do not overlap, so only the last run starting at or before a can contain it, and then the
  // search begins at that run's end. With runs [0, 8) and [16, 24), a request for [4, 20) moves a
  // to 8, calls f(8, 16), moves a to 24 and ends.
  auto it = runs.upper_bound(a);
  if (it != runs.begin() && std::prev(it)->second > a) a = std::prev(it)->second;
  while (a < b) {
    if (it == runs.end() || it->first >= b) {
      f(a, b);
      return;
    }
    if (it->first > a) f(a, it->first);
    a = std::max(a, it->second);
    ++it;
  }
}

// Adds [a, b) and merges it with each run it overlaps or touches, which keeps the rule eachGap
// depends on when it looks at a single earlier run. The comparisons include equality so that
// neighbours join: [0, 8) and then [8, 16) leave the one run [0, 16).
void cover(Runs& runs, uint64_t a, uint64_t b) {
  auto it = runs.upper_bound(a);
  if (it != runs.begin() && std::prev(it)->second >= a) {
    it = std::prev(it);
    a = it->first;
    b = std::max(b, it->second);
    it = runs.erase(it);
  }
  while (it != runs.end() && it->first <= b) {
    b = std::max(b, it->second);
    it = runs.erase(it);
  }
  runs[a] = b;
}

}  // namespace

Result rearrangeChain(const std::vector<std::pair<std::string, std::string>>& chain, const std::string& path,
                      const Header& header, const std::string& password) {
  Header h = header;
  // These flags describe the newest source archive. The result has no base, so it must not be
  // marked as an increment, and its protection follows from the password given to create, which
  // need not be the source's.
  h.flags &= ~uint32_t(kIncrement | kEncrypted);
  h.kdf = KdfParams{};  // the key of the new archive is made as a store makes it
  Writer w;
  Result r = w.create(path, h, password, true);
  // Newest first: a sector goes out from the first archive that holds it, as the newest write of a
  // restore of the chain leaves it.
  Runs written;
  for (auto link = chain.rbegin(); r == kFine && link != chain.rend(); ++link) {
    // The ranges of this link are gathered apart and joined to the written ones only after the
    // whole link is read. Were a sector stored twice within one archive, both copies would go out
    // in their order, and the later one would not be hidden by the earlier.
    Runs here;
    r = eachObject(link->first, link->second, [&](const Object& o) {
      if (o.type != kSectors) return kFine;
      if (o.position + o.count > h.source_sectors) return kDamaged;
      Result added = kFine;
      // One object may leave several pieces. For 20 sectors at 100 with [104, 110) already
      // written, sectors 100 to 103 go out from byte 0 of the data and 110 to 119 from byte 5120.
      // eachGap cannot be stopped midway, so after a failed add the remaining gaps are passed
      // over.
      eachGap(written, o.position, o.position + o.count, [&](uint64_t a, uint64_t b) {
        if (added == kFine)
          added = w.add(kSectors, a, uint32_t(b - a), o.data.data() + (a - o.position) * 512, (b - a) * 512);
      });
      cover(here, o.position, o.position + o.count);
      return added;
    });
    for (const auto& [a, b] : here) cover(written, a, b);
  }
  if (r == kFine) return w.finish();
  // A failure of create, of reading a link or of adding a piece ends here, so a partial result is
  // never finished as an archive.
  w.abandon();
  return r;
}

}  // namespace archive

namespace {

namespace ar = archive;

const TokenText* recordOf(uint32_t token) {
  return kit::TokenTable::Instance().LookupAs<TokenText>(token, kTokenRecord);
}

// The first test follows links and compares the files themselves, but it needs both to exist. For
// a target not made yet it gives an error and false, and the two database forms of the paths are
// compared instead.
bool samePlace(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return ar::databasePath(a) == ar::databasePath(b);
}

}  // namespace

uint32_t rearrangeArchiveCommand(Engine& e, Call& c) {
  const TokenText* source = recordOf(get(c.record, rearrange::source));
  const TokenText* target = recordOf(get(c.record, rearrange::store_record));
  // Both sizes must be checked before the fixed fields below are read.
  if (!source || !target || source->size < rearrange::kSourceFixed || target->size < kStoreRecordFixed)
    return kInvalidArgument;
  const auto* src = reinterpret_cast<const uint8_t*>(source->data);
  const auto* st = reinterpret_cast<const uint8_t*>(target->data);
  uint32_t label_at = get(st, store::label_copy);
  // The name may run up to where the label copy begins. That offset comes from the caller, so it
  // is held between the name's own offset and the record size: an offset beyond the record gives
  // the record size as the limit.
  std::string name = recordText(st, std::min(target->size, std::max(label_at, store::name.offset)), store::name);
  std::string base_location = recordText(src, source->size, rearrange::source_location);
  c.line.text("name", name).text("source", base_location);
  if (get(st, store::bits17) & store::kOptical) {
    c.line.text("error", "archives are not kept on optical drives");
    return kNotPossible;
  }
  if (get(st, store::volume)) {
    c.line.text("error", "a rearranged archive is written on the host, not on an engine volume");
    return kNotPossible;
  }
  if (name.empty()) return kBadName;
  OpenArchive* a = findArchive(get(src, rearrange::source_base));
  if (!a) return kInvalidArgument;
  if (a->header.kind == ar::kFiles || a->header.kind == ar::kSet) {
    c.line.text("error", "only disk and partition archives are rearranged");
    return kNotPossible;
  }
  // The chain holds copies of the open archives, passwords included. It comes back empty when a
  // base handle is gone, which is answered as a damaged archive.
  std::vector<OpenArchive> chain = chainOf(*a);
  if (chain.empty()) return kArchiveDamaged;
  // The result may replace the archive it comes from, never a base that archive builds on.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (samePlace(chain[i].path, name)) {
      c.line.text("error", name + " is a base of the archive rearranged");
      return kInvalidArgument;
    }
  // The id and source fields come from the newest archive; only the level and label are the
  // request's. A level above 10 is lowered to 10, so 15 gives 10.
  ar::Header h = a->header;
  h.level = std::min<uint32_t>(get(st, store::level), 10);
  h.label = recordText(st, target->size, store::label, store::kLabelMax);
  // The list is shared so that copies of the work refer to the same passwords, and wiping them
  // once clears them for all copies. Each password in the chain is wiped as soon as the list has
  // it.
  auto links = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  for (auto& link : chain) {
    links->emplace_back(link.path, link.password);
    cleanse(link.password);
  }
  std::string password = recordText(st, target->size, store::password, kArchivePasswordSize);
  c.line.secret("password", password).num("links", chain.size());
  // The lambda is mutable because it wipes its own password. The archive is recorded only after a
  // successful merge, while the wiping follows success and failure alike.
  auto work = [links, name, h, password](Engine& en, JournalLine& line) mutable -> uint32_t {
    uint32_t r = archiveStatus(ar::rearrangeChain(*links, name, h, password));
    if (r == kOk) recordStoredArchive(en, name, line);
    for (auto& link : *links) cleanse(link.second);
    cleanse(password);
    return r;
  };
  return runOrQueue(e, c, std::move(work));
}

}  // namespace quorl
