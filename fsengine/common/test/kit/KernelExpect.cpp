// The GoogleTest checks of Expect.h that compare with a kernel judge's listing.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Sha256.h"

namespace vexlkit {

namespace {

// An ignored path covers itself and what lies below it. The slash test stops "/a" from also hiding
// "/ab", while "/a/b" is hidden.
bool Ignored(const ListingCompare& compare, const std::string& path) {
    for (const auto& i : compare.ignore) {
        if (path == i || (path.size() > i.size() && path.compare(0, i.size(), i) == 0 && path[i.size()] == '/'))
            return true;
    }
    return false;
}

// The listing's entries of the given kinds that the comparison keeps.
std::set<std::string> Kept(const KernelListing& listing, const ListingCompare& compare, const std::string& kinds) {
    std::set<std::string> out;
    for (const auto& [path, e] : listing) {
        // Each character of kinds is one entry type, so "fd" would keep files and directories.
        if (kinds.find(e.type) != std::string::npos && !Ignored(compare, path)) out.insert(path);
    }
    return out;
}

// Reports the difference in both directions, one failure for each path, so a mismatch names the
// side that has the entry.
void CompareSets(const std::set<std::string>& ours, const std::set<std::string>& theirs, const char* what,
                 const char* oursName, const char* theirsName) {
    for (const auto& p : ours) {
        if (theirs.count(p) == 0) ADD_FAILURE() << p << " (" << what << "): " << oursName << " only";
    }
    for (const auto& p : theirs) {
        if (ours.count(p) == 0) ADD_FAILURE() << p << " (" << what << "): " << theirsName << " only";
    }
}

}  // namespace

// Walks the volume and compares its directories and files with the listing as two separate sets,
// so an entry of the wrong kind shows up in both comparisons. It then reads each remaining file
// and checks its size and SHA-256 against the kernel's values.
void ExpectVolumeMatchesListing(VexlVolume& volume, const KernelListing& listing, const ListingCompare& compare) {
    std::set<std::string> skipped;  // links and other entries: what the engine makes of them is its own business
    for (const auto& [path, e] : listing) {
        if (e.type != 'f' && e.type != 'd') skipped.insert(path);
    }
    // The limit leaves room for unexpected entries to be found and reported, yet still bounds the
    // walk on a volume whose directories loop. A listing of 10 entries gives 120.
    const TreeWalk walk = WalkTree(volume, "/", int(listing.size()) * 2 + 100);
    std::set<std::string> dirs, files;
    for (const auto& d : walk.dirs) {
        if (!Ignored(compare, d) && skipped.count(d) == 0) dirs.insert(d);
    }
    for (const auto& f : walk.files) {
        if (!Ignored(compare, f) && skipped.count(f) == 0) files.insert(f);
    }
    CompareSets(dirs, Kept(listing, compare, "d"), "directory", "on the volume", "in the kernel's listing");
    CompareSets(files, Kept(listing, compare, "f"), "file", "on the volume", "in the kernel's listing");
    for (const auto& path : files) {
        auto it = listing.find(path);
        // A file missing from the listing, or of another kind there, was already reported by
        // CompareSets and has no hash to compare with.
        if (it == listing.end() || it->second.type != 'f') continue;
        std::string data;
        if (ReadWhole(volume, path, &data) != VEXL_SUCCESS) {
            ADD_FAILURE() << path << ": cannot be read from the volume";
            continue;
        }
        // The size is checked first because a length mismatch says more than two unequal hashes.
        if (data.size() != it->second.size) {
            ADD_FAILURE() << path << ": " << data.size() << " bytes read, " << it->second.size << " in the kernel's listing";
        } else if (Sha256Hex(data) != it->second.sha256) {
            ADD_FAILURE() << path << ": the bytes read differ from the kernel's (SHA-256 " << it->second.sha256 << ")";
        }
    }
}

// Builds a listing of the host tree in the same form as the kernel's, so the same filter and set
// comparison serve both. Entries present on both sides are then compared by kind, and after that
// by the details that matter for the kind.
void ExpectListingMatchesHostTree(const KernelListing& listing, const std::string& hostDir,
                                  const ListingCompare& compare) {
    namespace fs = std::filesystem;
    KernelListing host;
    std::error_code ec;
    const fs::path root(hostDir);
    // The error_code overloads end the loop on failure instead of throwing, and the error is
    // reported after it. By default the iterator does not descend through links to directories.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // lexically: a link is an entry of its own, not what it points at
        const std::string path = "/" + it->path().lexically_relative(root).string();
        struct stat st;
        // Describes a link itself; stat would follow it and record the target's kind and size.
        if (lstat(it->path().c_str(), &st) != 0) {
            ADD_FAILURE() << it->path() << ": cannot be read on the host";
            continue;
        }
        KernelEntry e;
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so 0100644
        // becomes 0644.
        e.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            e.type = 'f';
            e.size = std::uint64_t(st.st_size);
            e.sha256 = Sha256Hex(Slurp(it->path().string()));
        } else if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            e.target = fs::read_symlink(it->path(), ec).string();
        }
        host[path] = e;
    }
    if (ec) ADD_FAILURE() << hostDir << ": " << ec.message();
    // Unlike the volume comparison, this one also keeps links and other entries, since both sides
    // can describe them.
    const std::set<std::string> theirs = Kept(listing, compare, "fdlo");
    const std::set<std::string> ours = Kept(host, compare, "fdlo");
    CompareSets(ours, theirs, "entry", "on the host", "in the kernel's listing");
    for (const auto& path : ours) {
        auto k = listing.find(path);
        // Already reported by CompareSets as being on the host only.
        if (k == listing.end()) continue;
        // The path came from host, so this lookup finds an entry and does not insert one.
        const KernelEntry& want = host[path];
        const KernelEntry& got = k->second;
        if (got.type != want.type) {
            ADD_FAILURE() << path << ": kind '" << got.type << "' in the kernel's listing, '" << want.type << "' on the host";
            continue;
        }
        // Modes are compared only on request. A mismatch does not skip the content checks below,
        // so one entry can give several failures.
        if (compare.modes && got.mode != want.mode) {
            ADD_FAILURE() << path << ": mode " << std::oct << got.mode << " in the kernel's listing, " << want.mode
                          << " on the host" << std::dec;
        }
        // Size and hash count only for regular files; a directory's size depends on the file
        // system that holds it.
        if (want.type == 'f' && (got.size != want.size || got.sha256 != want.sha256)) {
            ADD_FAILURE() << path << ": " << got.size << " bytes, SHA-256 " << got.sha256 << " in the kernel's listing; "
                          << want.size << " bytes, " << want.sha256 << " on the host";
        }
        if (want.type == 'l' && got.target != want.target) {
            ADD_FAILURE() << path << ": links to \"" << got.target << "\" in the kernel's listing, \"" << want.target
                          << "\" on the host";
        }
    }
}

}  // namespace vexlkit
