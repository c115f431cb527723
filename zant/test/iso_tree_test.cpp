// The wizard's ISO 9660 reader judged by isoinfo (names, extents, sizes, volume id) and osirrox (file
// bytes) on images genisoimage and xorriso made, and on ISO files written elsewhere.
#include <gtest/gtest.h>

#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <QString>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <sstream>

#include <base/ByteOrder.h>

#include "iso_root.h"
#include "iso_tree.h"
#include "peer_run.h"
#include "reader.h"

namespace {

using zanttest::merged;

struct listed {
    uint32_t extent = 0, size = 0;
    bool dir = false;
    bool operator==(const listed&) const = default;
};
void PrintTo(const listed& l, std::ostream* os) {
    *os << (l.dir ? "dir" : "file") << " at " << l.extent << ", " << l.size << " bytes";
}
// path -> records in order (files of several extents have several).
using listing = std::map<std::string, std::vector<listed>>;

// Our reader's tree, named the way isoinfo names it (Rock Ridge names with -R, identifiers otherwise).
void walk(reader& image, const iso_dir_ref& dir, const std::string& path, bool rr, listing& out, int depth = 0) {
    ASSERT_LT(depth, 64);
    for (const auto& e : iso_list_dir(image, dir)) {
        std::string name = (rr && !e.rr.name.isEmpty() ? e.rr.name : e.iso_name).toStdString();
        out[path + name].push_back({e.extent, e.length, e.is_dir()});
        if (e.is_dir()) walk(image, {e.extent, e.length}, path + name + "/", rr, out, depth + 1);
    }
}

// The same from `isoinfo [-R] -l`.
listing isoinfo_listing(const std::string& iso, bool rr) {
    std::vector<std::string> args = {"isoinfo", "-i", iso, "-l"};
    if (rr) args.push_back("-R");
    auto r = vexlkit::Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    listing out;
    std::string dir;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const std::string head = "Directory listing of ";
        if (line.rfind(head, 0) == 0) {
            dir = line.substr(head.size());
            if (dir.size() > 1) dir = dir.substr(1);  // "/A/B/" -> "A/B/"
            else dir.clear();
            continue;
        }
        auto close = line.find(']');
        if (close == std::string::npos || line.size() < close + 3) continue;
        std::string name = line.substr(close + 3);
        if (!name.empty() && name.back() == ' ') name.pop_back();
        if (name == "." || name == "..") continue;
        // A symbolic link shows its target after " -> ".
        if (auto arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
        // Without Rock Ridge (or without it in that image) the identifier without its version.
        name = name.substr(0, name.find(';'));
        std::istringstream fields(line.substr(0, line.find('[')));
        std::string perms, links, uid, gid, size;
        fields >> perms >> links >> uid >> gid >> size;
        uint32_t extent = uint32_t(std::stoul(line.substr(line.find('[') + 1)));
        out[dir + name].push_back({extent, uint32_t(std::stoul(size)), perms[0] == 'd'});
    }
    return out;
}

std::string isoinfo_volume_id(const std::string& iso) {
    auto r = vexlkit::Run({"isoinfo", "-d", "-i", iso});
    auto at = r.out.find("Volume id: ");
    if (at == std::string::npos) return "?";
    auto end = r.out.find('\n', at);
    return r.out.substr(at + 11, end - at - 11);
}

// Every file's bytes through our reader equal what osirrox extracted (Rock Ridge names).
void expect_bytes_equal(reader& image, const iso_dir_ref& dir, const std::string& host, int depth = 0) {
    ASSERT_LT(depth, 64);
    std::map<std::string, std::string> files;
    for (const auto& e : iso_list_dir(image, dir)) {
        std::string name = (e.rr.name.isEmpty() ? e.iso_name : e.rr.name).toStdString();
        // osirrox names a plain identifier without its closing dot.
        if (e.rr.name.isEmpty() && name.size() > 1 && name.back() == '.') name.pop_back();
        if (e.is_dir()) {
            EXPECT_TRUE(std::filesystem::is_directory(host + "/" + name)) << host << "/" << name;
            expect_bytes_equal(image, {e.extent, e.length}, host + "/" + name, depth + 1);
            continue;
        }
        if (!e.rr.sl.empty()) continue;  // a symbolic link: osirrox makes a link
        std::string part(e.length, '\0');
        if (e.length) image.read(uint64_t(e.extent) * 2048, part.data(), e.length);
        files[name] += part;  // the extents of one file, in order
    }
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(bytes == vexlkit::Slurp(host + "/" + name)) << host << "/" << name;
}

void judge(const std::string& iso, bool rr) {
    auto image = std::make_shared<file_reader>(QString::fromStdString(iso));
    EXPECT_EQ(iso_volume_id(*image).toStdString(), isoinfo_volume_id(iso)) << iso;
    listing ours;
    walk(*image, iso_root_dir(*image), "", rr, ours);
    listing theirs = isoinfo_listing(iso, rr);
    // isoinfo shows moved directories (Rock Ridge relocation) at no usable place: osirrox judges those.
    bool moved = false;
    for (const auto& [path, records] : theirs)
        for (const auto& l : records) moved = moved || l.extent >= 0xFFFFFF00u;
    for (const auto& [path, records] : theirs) {
        auto found = ours.find(path);
        if (moved) break;
        if (found == ours.end()) {
            ADD_FAILURE() << iso << ": " << path << " not read";
            continue;
        }
        // isoinfo lists only the last record of a file in several extents.
        if (records.size() == 1 && found->second.size() > 1)
            EXPECT_EQ(found->second.back(), records[0]) << iso << ": " << path;
        else
            EXPECT_EQ(found->second, records) << iso << ": " << path;
    }
    for (const auto& [path, records] : ours)
        if (!moved) EXPECT_TRUE(theirs.count(path)) << iso << ": " << path << " read but not listed by isoinfo";
    if (!rr) return;
    vexlkit::TempDir out("zantx");
    auto x = vexlkit::Run({"osirrox", "-read_fs", "nojoliet", "-indev", iso, "-extract", "/", out / "t"}, merged());
    ASSERT_EQ(x.code, 0) << x.out;
    expect_bytes_equal(*image, iso_root_dir(*image), out / "t");
}

struct maker {
    const char* label;
    std::vector<std::string> args;  // before "-o out.iso tree"; "BOOT" stands for the boot file options
    bool rr;
};
void PrintTo(const maker& m, std::ostream* os) { *os << m.label; }

class IsoTreePeer : public ::testing::TestWithParam<maker> {};

TEST_P(IsoTreePeer, EntriesExtentsAndBytesEqualThePeers) {
    const maker& m = GetParam();
    std::string tool = m.args[0] == "xorriso" ? "xorriso" : "genisoimage";
    if (auto missing = vexlkit::MissingPrograms({tool, "isoinfo", "osirrox"}); !missing.empty())
        GTEST_SKIP() << missing;
    vexlkit::TempDir tmp("zantiso");
    std::string tree = tmp / "tree";
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/readme.txt", "rescue\n"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/Mixed Case Name.text", vexlkit::Pattern(5000, 1)));
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/big.bin", vexlkit::Pattern(300000, 2)));
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/empty", ""));
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/a", "one letter"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/sub/deeper/x.dat", vexlkit::Pattern(2048, 3)));
    // A Rock Ridge name long enough that writers split it over NM entries.
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/sub/" + std::string(200, 'n') + ".long", "long"));
    // Many entries: a root directory of several sectors.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/many/file_with_a_long_name_" + std::to_string(i), "x"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/boot/floppy.img", vexlkit::Pattern(1474560, 4)));
    ASSERT_TRUE(vexlkit::WriteHostFile(tree + "/boot/noemu.bin", vexlkit::Pattern(4096, 5)));
    std::vector<std::string> args;
    for (const auto& a : m.args) {
        if (a == "FLOPPY") {
            args.insert(args.end(), {"-b", "boot/floppy.img", "-c", "boot/boot.cat"});
        } else if (a == "NOEMU") {
            args.insert(args.end(), {"-b", "boot/noemu.bin", "-no-emul-boot", "-boot-load-size", "4", "-c",
                                     "boot/boot.cat"});
        } else {
            args.push_back(a);
        }
    }
    std::string iso = tmp / "out.iso";
    args.insert(args.end(), {"-V", "ZANT_PEER", "-o", iso, tree});
    auto r = vexlkit::Run(args, merged());
    ASSERT_EQ(r.code, 0) << r.out;
    judge(iso, m.rr);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, IsoTreePeer,
    ::testing::Values(maker{"genisoimage_plain", {"genisoimage", "-quiet"}, false},
                      maker{"genisoimage_rr", {"genisoimage", "-quiet", "-R"}, true},
                      maker{"genisoimage_rr_floppy", {"genisoimage", "-quiet", "-R", "FLOPPY"}, true},
                      maker{"xorriso_rr", {"xorriso", "-as", "mkisofs", "-quiet", "-R"}, true},
                      maker{"xorriso_plain", {"xorriso", "-as", "mkisofs", "-quiet"}, false},
                      maker{"xorriso_rr_noemu", {"xorriso", "-as", "mkisofs", "-quiet", "-R", "NOEMU"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IsoTreeRealWorld, FilesWrittenElsewhere) {
    std::string dir = vexlkit::RealWorldDir("iso");
    if (dir.empty()) GTEST_SKIP() << "no real-world ISO files (shared/realworld/iso)";
    if (auto missing = vexlkit::MissingPrograms({"isoinfo", "osirrox"}); !missing.empty()) GTEST_SKIP() << missing;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int seen = 0;
    while (dirent* ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".iso") continue;
        SCOPED_TRACE(name);
        judge(dir + "/" + name, true);
        judge(dir + "/" + name, false);
        ++seen;
    }
    closedir(d);
    if (seen == 0) GTEST_SKIP() << "no .iso file in " << dir;
}

// Records built by hand: the Rock Ridge scan and the walk of sector-bounded directories.
std::vector<uint8_t> record(const std::string& id, const std::vector<std::vector<uint8_t>>& susp, uint8_t flags = 0) {
    std::vector<uint8_t> r(33 + id.size() + (id.size() % 2 ? 0 : 1));
    std::memcpy(&r[33], id.data(), id.size());
    r[32] = uint8_t(id.size());
    r[25] = flags;
    for (const auto& e : susp) r.insert(r.end(), e.begin(), e.end());
    r[0] = uint8_t(r.size());
    return r;
}
std::vector<uint8_t> nm(const std::string& part, bool more) {
    std::vector<uint8_t> e = {'N', 'M', uint8_t(5 + part.size()), 1, uint8_t(more ? 1 : 0)};
    e.insert(e.end(), part.begin(), part.end());
    return e;
}

TEST(RockRidge, NamesLinksAndMalformedAreas) {
    std::vector<uint8_t> px = {'P', 'X', 12, 1, 0xA4, 0x81, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> sl = {'S', 'L', 8, 1, 0, 0, 1, 'x'};
    auto r = record("A.TXT;1", {px, nm("first-", true), nm("second", false), sl});
    auto rr = parse_rock_ridge(r.data(), uint32_t(r.size()));
    EXPECT_EQ(rr.name, "first-second") << "a split name is joined";
    EXPECT_EQ(rr.px, px);
    EXPECT_EQ(rr.sl, sl);
    // Two whole names: the last one counts.
    r = record("B;1", {nm("old", false), nm("new", false)});
    EXPECT_EQ(parse_rock_ridge(r.data(), uint32_t(r.size())).name, "new");
    // UTF-8 names.
    r = record("C;1", {nm("\xC3\xA9t\xC3\xA9", false)});
    EXPECT_EQ(parse_rock_ridge(r.data(), uint32_t(r.size())).name, QString::fromUtf8("\xC3\xA9t\xC3\xA9"));
    // An entry length of zero, and one running past the record, end the scan.
    r = record("D;1", {{'N', 'M', 0, 1}, nm("lost", false)});
    EXPECT_TRUE(parse_rock_ridge(r.data(), uint32_t(r.size())).name.isEmpty());
    r = record("E;1", {nm("whole", false), {'N', 'M', 200, 1, 0, 'x'}});
    EXPECT_EQ(parse_rock_ridge(r.data(), uint32_t(r.size())).name, "whole");
}

}  // namespace
