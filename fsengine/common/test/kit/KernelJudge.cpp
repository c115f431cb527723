/*
 * Queues jobs on disk images and runs them as one batch through an external Python script. Callers
 * register images, add jobs that name them by index, call Run, and then fetch each result by the
 * number its job was given. Run writes a JSON description and the jobs' scripts to a temporary
 * folder, starts the judge and reads back output files named by job number. Helpers escape text
 * for JSON, parse tab-separated listings and pick complaints out of the kernel log.
 */
#include "vexlkit/KernelJudge.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace vexlkit {

namespace {

// tools/kjudge/kjudge: $KJUDGE, else beside the sources the tests were built from.
std::string JudgeScript() {
    // A variable that is set but empty counts as unset, here and for the source folder below.
    if (const char* s = std::getenv("KJUDGE"); s != nullptr && *s != 0) return s;
    const char* src = std::getenv("KIT_SOURCE_DIR");
    const std::string root = src != nullptr && *src != 0 ? src : VEXLKIT_SOURCE_DIR;
    return root + "/tools/kjudge/kjudge";
}

// Runs the judge with its initramfs cached in the build tree when there is one.
RunResult RunJudge(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", JudgeScript()});
    RunOptions options;
    // A cache location already set in the environment wins. Otherwise one is placed next to the
    // binary folder, and with neither variable set the judge gets no cache option from here.
    if (std::getenv("KJUDGE_CACHE") == nullptr) {
        if (const char* bin = std::getenv("KIT_BIN_DIR"); bin != nullptr && *bin != 0) {
            options.env.push_back(std::string("KJUDGE_CACHE=") + bin + "/../kjudge-cache");
        }
    }
    return Run(args, options);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    // The bytes must be unsigned: as negative chars, those of a UTF-8 name would pass the < 0x20
    // test and index kHex out of range.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Undoes the escaping used in listings, where a raw tab or newline would break the field layout.
// It knows \t, \n and \x with two hex digits, so \x20 gives a space. Any other escaped character
// stands for itself, which turns a doubled backslash into one.
std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end of the text has nothing to escape and is kept.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
                   std::isxdigit((unsigned char)s[i + 2])) {
            out += char(std::strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The whole string has to be used up: in base 8, "755" gives 493, while "789" fails at the 8. The
// explicit empty check is needed because strtoull would consume nothing and still leave end at the
// terminator.
bool ToNumber(const std::string& s, int base, std::uint64_t* value) {
    if (s.empty()) return false;
    char* end = nullptr;
    *value = std::strtoull(s.c_str(), &end, base);
    return *end == 0;
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the unsigned parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

// Returns an empty string when the judge can run, else the reason it cannot. The static
// initializer runs the check once per process and later calls reuse the answer, so changes to the
// environment after the first call have no effect.
std::string KernelJudge::Missing() {
    static const std::string missing = [] {
        if (!HaveProgram("python3")) return std::string("kernel judge unavailable: python3 not installed");
        const RunResult r = RunJudge({"check"});
        if (r.code == 0) return std::string();
        std::string why = r.out.empty() ? r.err : r.out;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return why.empty() ? "kernel judge unavailable: " + JudgeScript() + " does not run" : why;
    }();
    return missing;
}

// Returns the index that jobs use to name the image. Run does not clear the images, so these
// indexes stay valid for later batches.
int KernelJudge::AddImage(const std::string& path, bool writable, std::uint64_t offset, std::uint64_t size) {
    images_.push_back(Image{path, writable, offset, size});
    return int(images_.size()) - 1;
}

// The reference points into the job vector, so it must not be used after another job is added,
// which may move the elements.
KernelJudge::Job& KernelJudge::NewJob(const char* kind, int image, const KernelMount& mount) {
    jobs_.emplace_back();
    Job& j = jobs_.back();
    j.kind = kind;
    j.image = image;
    j.mount = mount;
    return j;
}

// The returned number is the job's position in the current queue and later its index into the
// results. Numbering starts again at 0 after each Run.
int KernelJudge::List(int image, const KernelMount& mount, bool resourceForks) {
    NewJob("list", image, mount).resourceForks = resourceForks;
    return int(jobs_.size()) - 1;
}

int KernelJudge::CopyIn(int image, const KernelMount& mount, const std::string& hostTree, const std::string& script,
                        const std::string& dest) {
    Job& j = NewJob("copy-in", image, mount);
    j.tree = hostTree;
    j.script = script;
    j.dest = dest;
    return int(jobs_.size()) - 1;
}

int KernelJudge::Script(int image, const KernelMount& mount, const std::string& script, bool readOnly) {
    Job& j = NewJob("script", image, mount);
    j.script = script;
    j.readOnly = readOnly;
    return int(jobs_.size()) - 1;
}

// Returns true when the batch was carried out, even if single jobs failed; those are told apart by
// ok in their results. False means the batch as a whole did not work, with the reason in error_.
bool KernelJudge::Run(int timeoutSeconds) {
    // Sized before anything can fail, so job numbers still refer to an entry after an early
    // return.
    results_.assign(jobs_.size(), KernelJobResult{});
    error_.clear();
    dmesg_.clear();
    std::vector<Job> jobs;
    // Empties the queue up front, so a failed batch is not run again by the next call.
    jobs.swap(jobs_);
    TempDir tmp("kjudge");
    if (!tmp.Ok()) {
        error_ = "no temporary folder";
        return false;
    }
    std::ostringstream batch;
    batch << "{\"images\": [";
    for (std::size_t i = 0; i < images_.size(); ++i) {
        const Image& im = images_[i];
        batch << (i ? ", " : "") << "{\"path\": " << JsonString(im.path)
              << ", \"writable\": " << (im.writable ? "true" : "false") << ", \"offset\": " << im.offset
              << ", \"size\": " << im.size << "}";
    }
    batch << "], \"jobs\": [";
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const Job& j = jobs[k];
        batch << (k ? ", " : "") << "{\"kind\": " << JsonString(j.kind) << ", \"image\": " << j.image
              << ", \"fs\": " << JsonString(j.mount.fsType) << ", \"part\": " << j.mount.partition
              << ", \"options\": " << JsonString(j.mount.options)
              << ", \"rsrc\": " << (j.resourceForks ? "true" : "false")
              << ", \"readonly\": " << (j.readOnly ? "true" : "false");
        // The destination is passed only along with a tree, as it has no use without one.
        if (!j.tree.empty()) batch << ", \"tree\": " << JsonString(j.tree) << ", \"dest\": " << JsonString(j.dest);
        if (!j.script.empty()) {
            // Scripts travel as files, and the job index keeps their names apart: job 2 uses
            // script2.sh.
            const std::string path = tmp / ("script" + std::to_string(k) + ".sh");
            if (!WriteHostFile(path, j.script)) {
                error_ = "cannot write " + path;
                return false;
            }
            batch << ", \"script\": " << JsonString(path);
        }
        batch << "}";
    }
    batch << "]}\n";
    const std::string batchPath = tmp / "batch.json";
    const std::string out = tmp / "out";
    if (!WriteHostFile(batchPath, batch.str())) {
        error_ = "cannot write " + batchPath;
        return false;
    }
    const RunResult r = RunJudge({"run", batchPath, "--out", out, "--timeout", std::to_string(timeoutSeconds)});
    // Exit codes 0 and 1 both leave results worth reading, and the outcome of each job comes from
    // its own files. Any other code, including a failure to start, fails the batch.
    if (r.code != 0 && r.code != 1) {
        error_ = r.err.empty() ? "kjudge exited " + std::to_string(r.code) : r.err;
        return false;
    }
    dmesg_ = Slurp(out + "/dmesg.txt");
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const std::string base = out + "/" + std::to_string(k);
        KernelJobResult& res = results_[k];
        // Only the exact text "0" and a newline counts as success, so an empty or cut-off file
        // makes the job fail.
        res.ok = Slurp(base + ".rc") == "0\n";
        res.error = Slurp(base + ".err");
        res.dmesg = Slurp(base + ".dmesg");
        res.output = Slurp(base + ".out");
        // A successful list job whose listing does not parse is turned into a failed one, so
        // callers need to check only ok before using the listing.
        if (res.ok && jobs[k].kind == "list" && !ParseKernelListing(Slurp(base + ".list"), &res.listing)) {
            res.ok = false;
            res.error += "the listing cannot be parsed\n";
        }
    }
    return true;
}

// An unknown job number gives a shared failed result instead of reading out of bounds. A reference
// to a real result lasts only until the next Run, which refills the vector.
const KernelJobResult& KernelJudge::Result(int job) const {
    static const KernelJobResult kNone{false, "no such job", {}, {}, {}};
    return job >= 0 && std::size_t(job) < results_.size() ? results_[std::size_t(job)] : kNone;
}

// Returns the log lines that mention the driver and contain one of the words below. Matching
// ignores case, but the lines come back as logged. A negative job number searches the log of the
// whole batch.
std::vector<std::string> KernelJudge::Complaints(const std::string& driverTag, int job) const {
    // The space after "bad" matters: "bad block" matches, "badly" does not.
    static const char* const kWords[] = {"error", "warning", "corrupt", "bad ", "invalid", "fail", "unable",
                                         "not clean", "fsck", "cannot", "can't", "can not"};
    std::vector<std::string> lines;
    const std::string tag = Lower(driverTag);
    std::istringstream in(job >= 0 ? Result(job).dmesg : dmesg_);
    for (std::string line; std::getline(in, line);) {
        const std::string l = Lower(line);
        // reiserfs warns on every mount that it is deprecated: nothing the volume did
        if (l.find(tag) == std::string::npos || l.find("deprecated") != std::string::npos) continue;
        for (const char* w : kWords) {
            if (l.find(w) != std::string::npos) {
                lines.push_back(line);
                // One match is enough; going on would list a line twice when it holds both "error"
                // and "fail".
                break;
            }
        }
    }
    return lines;
}

// Reads one entry per line and stops at the first malformed one, leaving the earlier entries in
// the listing. If a path occurs twice, the later line wins.
bool ParseKernelListing(const std::string& text, KernelListing* listing) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            // Empty fields are kept, so two tabs in a row still count towards the twelve fields
            // required below.
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (f.size() != 12 || f[1].size() != 1) return false;
        KernelEntry e;
        std::uint64_t mode = 0, links = 0, uid = 0, gid = 0;
        e.type = f[1][0];
        // The mode is the one octal field: "644" is read as 420 decimal.
        if (!ToNumber(f[2], 10, &e.size) || !ToNumber(f[3], 8, &mode) || !ToNumber(f[4], 10, &links) ||
            !ToNumber(f[5], 10, &e.inode) || !ToNumber(f[6], 10, &uid) || !ToNumber(f[7], 10, &gid))
            return false;
        e.mode = std::uint32_t(mode);
        e.links = std::uint32_t(links);
        e.uid = std::uint32_t(uid);
        e.gid = std::uint32_t(gid);
        // A lone "-" marks a value that does not apply, and the member then keeps its default.
        if (f[8] != "-") e.sha256 = f[8];
        if (f[9] != "-") e.target = Unescape(f[9]);
        if (f[10] != "-") {
            // The flag tells an empty resource fork, with size 0, from an entry that has none.
            e.hasRsrc = true;
            if (!ToNumber(f[10], 10, &e.rsrcSize)) return false;
            e.rsrcSha256 = f[11];
        }
        (*listing)[Unescape(f[0])] = e;
    }
    return true;
}

}  // namespace vexlkit
