/*
 * Unpacks image files and lists their partitions and files by running outside tools and parsing
 * their text. UnpackImage gives the path of a plain image, PartitionOffsets the byte offsets of
 * its volumes, and FlsEntries the files and folders of the volume at such an offset. Lines that
 * don't fit the expected layout are skipped, not reported.
 */
#include "vexlkit/RealWorld.h"

#include <sstream>

#include "vexlkit/Tools.h"

namespace vexlkit {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> Fields(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

}  // namespace

std::string UnpackImage(const std::string& file, const std::string& dir) {
    // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole name stays.
    const std::string base = file.substr(file.rfind('/') + 1);
    for (const char* tool : {".gz", ".xz"}) {
        if (!EndsWith(base, tool)) continue;
        const std::string out = dir + "/" + base.substr(0, base.size() - 3);
        const char* program = std::string(tool) == ".gz" ? "gzip" : "xz";
        return RunProgram({program, "-dc", file}, out) == 0 ? out : "";
    }
    if (EndsWith(base, ".tgz") || EndsWith(base, ".tar")) {
        // GNU tar finds the compression (or its absence) itself
        const RunResult listed = Run({"tar", "-tf", file});
        if (listed.code != 0 || Run({"tar", "-xf", file, "-C", dir}).code != 0) return "";
        std::istringstream in(listed.out);
        std::string name;
        while (std::getline(in, name))
            if (!name.empty() && name.back() != '/') return dir + "/" + name;
        return "";
    }
    return file;
}

std::vector<std::uint64_t> PartitionOffsets(const std::string& image) {
    const RunResult r = Run({"mmls", "-B", image});
    // When mmls fails, the whole file counts as one volume at offset 0.
    if (r.code != 0) return {0};
    std::vector<std::uint64_t> offsets;
    std::istringstream in(r.out);
    std::string line;
    // "002:  000:000   0000000128   0000059519   0000059392   29M   NTFS / exFAT (0x07)"
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, kind, start;
        if (!(fields >> slot >> kind >> start) || slot.empty() || slot.back() != ':') continue;
        // Volume rows have a slot like 000:000; the table's own rows say Meta and gaps show
        // dashes.
        if (kind == "Meta" || kind.find("---") == 0 || kind.find(':') == std::string::npos) continue;
        // mmls counts in sectors: 128 * 512 gives byte 65536.
        offsets.push_back(std::stoull(start) * 512);
    }
    return offsets.empty() ? std::vector<std::uint64_t>{0} : offsets;
}

std::vector<FlsEntry> FlsEntries(const std::string& image, std::uint64_t offset) {
    const RunResult r = Run({"fls", "-o", std::to_string(offset / 512), "-r", "-p", "-l", image});
    std::vector<FlsEntry> entries;
    std::istringstream in(r.out);
    std::string line;
    // "r/r 64-128-2:\tdir/name\tmtime\tatime\tctime\tcrtime\tsize\tuid\tgid"
    while (std::getline(in, line)) {
        const std::vector<std::string> f = Fields(line, '\t');
        // A " * " marks a deleted entry, and the size is read from field 6, so shorter lines are
        // no use.
        if (f.size() < 7 || f[0].size() < 5 || f[0].find(" * ") != std::string::npos) continue;
        const std::string kind = f[0].substr(0, 3);
        if (kind != "r/r" && kind != "d/d") continue;
        FlsEntry e;
        e.path = "/" + f[1];
        e.dir = kind == "d/d";
        e.size = std::stoull(f[6]);
        // Drops the kind and the closing colon: "r/r 64-128-2:" gives 64-128-2.
        e.address = f[0].substr(4, f[0].size() - 5);
        // fls makes this folder up itself; the volume doesn't hold it.
        if (e.path.rfind("/$OrphanFiles", 0) == 0) continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace vexlkit
