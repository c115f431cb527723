// Hives from real Windows installations (the shared real-world folder; skipped when it is absent),
// mounted read-only and compared with what hivex reads: every key, every value's name, type (control
// code 251) and bytes; every key lists again through the shell by the path its names make.
//
// Legitimate differences, applied to hivex's side before comparing:
// - a '/' inside a key or value name is shown as U+FF0F, as paths cannot hold it;
// - the unnamed value is "(default)".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "reg.h"
#include "base/ByteOrder.h"
#include "vexl/driver/Types.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

// Decompresses the hive and writes hivex's view of it: "K <path>" per key and
// "V <path> <name> <type> <data>" per value, every field hex of its UTF-8 (data: of its bytes).
const char kHivexDump[] = R"(
import hivex, lzma, sys
with lzma.open(sys.argv[1]) as src, open(sys.argv[2], 'wb') as dst:
    dst.write(src.read())
h = hivex.Hivex(sys.argv[2])
def shown(name):
    return name.replace('/', '\uff0f').encode('utf-8', 'surrogatepass').hex()
out = []
def walk(node, path):
    out.append('K ' + path.encode('utf-8', 'surrogatepass').hex())
    for v in h.node_values(node):
        name = h.value_key(v) or '(default)'
        t, data = h.value_value(v)
        out.append('V %s %s %d %s' % (path.encode('utf-8', 'surrogatepass').hex(), shown(name), t, data.hex()))
    for c in h.node_children(node):
        walk(c, path.rstrip('/') + '/' + h.node_name(c).replace('/', '\uff0f'))
sys.setrecursionlimit(10000)
walk(h.root(), '/')
sys.stdout.write('\n'.join(out) + '\n')
)";

// The system's Python carries python3-hivex; a python3 of the user's own on the path may not.
std::string PythonWithHivex() {
    for (const char* p : {"python3", "/usr/bin/python3"}) {
        if (vexlkit::Run({p, "-c", "import hivex"}).code == 0) return p;
    }
    return {};
}

std::string Unhex(const std::string& h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
}

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

struct Tree {
    std::set<std::string> keys;
    std::map<std::string, std::string> values;  // "path|name" -> "type data(hex)"
};

Tree ParseDump(const std::string& text) {
    Tree t;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string kind, path, name, type, data;
        f >> kind >> path;
        if (kind == "K") {
            t.keys.insert(Unhex(path));
        } else if (kind == "V") {
            f >> name >> type >> data;
            t.values[Unhex(path) + "|" + Unhex(name)] = type + " " + data;
        }
    }
    return t;
}

// Our view, walked through the key objects: every listed name opens as a key or a value.
class OurWalk {
public:
    OurWalk(vexlkit::MountedVolume& m, Tree* t) : m_(m), t_(t) {}

    void Key(FsDir* dir, const std::string& path, int depth) {
        ASSERT_LT(depth, 128);
        t_->keys.insert(path);
        FsFind* find = nullptr;
        ASSERT_EQ(dir->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
        std::vector<std::pair<std::string, bool>> entries;
        FsEntryInfo info;
        VexlStatus st;
        while ((st = dir->FindNext(find, &info)) == VEXL_SUCCESS) {
            entries.emplace_back(vexlkit::EntryName(info), (info.attributes & VEXL_ATTR_DIRECTORY) != 0);
        }
        delete find;
        ASSERT_EQ(st, VEXL_ERR_NOT_FOUND) << path;
        const std::string prefix = path == "/" ? path : path + "/";
        for (const auto& [name, isKey] : entries) {
            if (isKey) {
                FsDir* sub = nullptr;
                ASSERT_EQ(dir->OpenSubdir(VEXL_NAME_8BIT, name.c_str(), static_cast<std::uint32_t>(name.size()), &sub),
                          VEXL_SUCCESS)
                    << prefix << name;
                Key(sub, prefix + name, depth + 1);
                ASSERT_EQ(dir->CloseSubdir(sub), VEXL_SUCCESS);
            } else {
                Value(dir, path, name);
            }
        }
    }

private:
    void Value(FsDir* dir, const std::string& path, const std::string& name) {
        FsFile* f = nullptr;
        ASSERT_EQ(dir->OpenFile(VEXL_NAME_8BIT, name.c_str(), static_cast<std::uint32_t>(name.size()), &f), VEXL_SUCCESS)
            << path << " " << name;
        std::uint64_t size = 0;
        ASSERT_EQ(f->GetSize(&size, nullptr), VEXL_SUCCESS);
        std::string data(size, '\0');
        std::uint32_t done = 0;
        const std::uint64_t at = 0;
        EXPECT_EQ(f->Read(&at, &done, data.data(), static_cast<std::uint32_t>(size)), VEXL_SUCCESS) << path << " " << name;
        data.resize(done);
        std::uint8_t in[8] = {}, out[4] = {};
        Vexl::StoreLe32(in, f->Token());
        EXPECT_EQ(m_.Shell().Volume()->IoControl(Vexl::CtlGetValueType, in, 8, out, 4, nullptr), VEXL_SUCCESS);
        t_->values[path + "|" + name] = std::to_string(Vexl::LoadLe32(out)) + " " + Hex(data);
        EXPECT_EQ(dir->CloseFile(f), VEXL_SUCCESS);
    }

    vexlkit::MountedVolume& m_;
    Tree* t_;
};

class RegRealWorld : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(RegRealWorld, ReadsAsHivexReads) {
    const char* name = std::get<0>(GetParam());
    // Read whole, or bin by bin through a small cache.
    const RegCacheLimitsScope mode(std::get<1>(GetParam()) ? 0 : 0xFFFFFFFFu, 256u << 10);
    const std::string dir = vexlkit::RealWorldDir("registry");
    const fs::path xz = fs::path(dir) / (std::string(name) + ".xz");
    if (dir.empty() || !fs::exists(xz)) GTEST_SKIP() << "no real-world hive " << xz << " (set KIT_REALWORLD_DIR)";
    const std::string python = PythonWithHivex();
    if (python.empty()) GTEST_SKIP() << "python3 with python3-hivex is not installed";
    vexlkit::TempDir fx("vexl_reg_realworld");
    ASSERT_TRUE(fx.Ok());
    const fs::path script = fs::path(fx.Path()) / "dump.py";
    const fs::path hive = fs::path(fx.Path()) / name;
    std::ofstream(script) << kHivexDump;
    const vexlkit::RunResult dump = vexlkit::Run({python, script.string(), xz.string(), hive.string()});
    ASSERT_EQ(dump.code, 0) << dump.err;
    const Tree theirs = ParseDump(dump.out);
    ASSERT_FALSE(theirs.keys.empty());

    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(hive.string(), VEXL_FS_REGISTRY, 0, /*readOnly=*/true), VEXL_SUCCESS);
    Tree ours;
    OurWalk(m, &ours).Key(m.Shell().Volume()->Root(), "/", 0);
    // Every key lists through the shell by the path its listed names make.
    for (const auto& k : ours.keys) {
        std::vector<vexlkit::ListedEntry> entries;
        EXPECT_EQ(m.List(k, &entries), VEXL_SUCCESS) << k;
    }
    EXPECT_EQ(ours.keys.size(), theirs.keys.size());
    for (const auto& k : theirs.keys) EXPECT_TRUE(ours.keys.count(k)) << "missing key " << k;
    for (const auto& k : ours.keys) EXPECT_TRUE(theirs.keys.count(k)) << "extra key " << k;
    EXPECT_EQ(ours.values.size(), theirs.values.size());
    for (const auto& [name, v] : theirs.values) {
        auto it = ours.values.find(name);
        if (it == ours.values.end()) {
            ADD_FAILURE() << "missing value " << name;
        } else {
            EXPECT_EQ(it->second.substr(0, 200), v.substr(0, 200)) << name;
            EXPECT_EQ(it->second, v) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hives, RegRealWorld,
                         ::testing::Combine(::testing::Values("regipy-BCD", "regipy-NTUSER-WSL.DAT",
                                                              "regipy-NTUSER.DAT", "regipy-SAM", "regipy-SECURITY",
                                                              "regipy-SYSTEM", "regipy-SYSTEM_WIN_10_1709",
                                                              "regipy-UsrClass.dat", "regipy-amcache.hve"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             std::string n = std::string(std::get<0>(info.param)) +
                                             (std::get<1>(info.param) ? "_by_bin" : "_whole");
                             for (char& c : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

// The damaged SYSTEM hive: its bins stop short of the length its base block gives. hivex refuses
// it ("trailing garbage"); so do we, with a clear status and no crash.
TEST(RegRealWorldDamaged, RefusedWithAClearError) {
    const std::string dir = vexlkit::RealWorldDir("registry");
    const fs::path xz = fs::path(dir) / "regipy-corrupted_system_hive.xz";
    if (dir.empty() || !fs::exists(xz)) GTEST_SKIP() << "no real-world hive " << xz << " (set KIT_REALWORLD_DIR)";
    VEXLKIT_SKIP_WITHOUT("python3", "hivexml");
    vexlkit::TempDir fx("vexl_reg_realworld");
    ASSERT_TRUE(fx.Ok());
    const fs::path hive = fs::path(fx.Path()) / "corrupted";
    const vexlkit::RunResult unpacked = vexlkit::Run(
        {"python3", "-c", "import lzma,sys; open(sys.argv[2],'wb').write(lzma.open(sys.argv[1]).read())", xz.string(),
         hive.string()});
    ASSERT_EQ(unpacked.code, 0) << unpacked.err;
    EXPECT_NE(vexlkit::Run({"hivexml", hive.string()}).code, 0);
    vexlkit::MountedVolume m;
    EXPECT_NE(m.MountImage(hive.string(), VEXL_FS_REGISTRY, 0, /*readOnly=*/true), VEXL_SUCCESS);
    // The driver itself says why.
    const std::string bytes = vexlkit::Slurp(hive.string());
    vexlkit::MemoryDevice dev(bytes.size());
    std::copy(bytes.begin(), bytes.end(), dev.Bytes().begin());
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    FsVolume* v = CreateRegVolume(&mem, &strings, &clock);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Init(&dev, 0), VEXL_ERR_CORRUPT);
    delete v;
    EXPECT_TRUE(mem.AllFreed());
}

}  // namespace
