// Hives grown by hivexsh (keys, many subkeys, inline and cell values; hivexsh takes no value long
// enough for segmented data) read by our driver and compared
// with what hivexsh lists and with the bytes hivexsh was asked to store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../reg_hive.h"
#include "reg.h"
#include "vexl/driver/Types.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

// Runs a hivex tool; its errors join its output when asked.
vexlkit::RunResult Hivex(const std::vector<std::string>& args, bool withErrors = false) {
    vexlkit::RunOptions options;
    options.mergeErrors = withErrors;
    return vexlkit::Run(args, options);
}

std::string Hex(const std::vector<std::uint8_t>& data) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < data.size(); ++i) {
        s += d[data[i] >> 4];
        s += d[data[i] & 15];
    }
    return s;
}

std::vector<std::uint8_t> Data(std::size_t n, int seed) { return vexlkit::PatternBytes(n, seed); }

using Mounted = vexlkit::MountedVolume;

// Mounts a hive file (padded to whole sectors) from memory.
VexlStatus MountHive(Mounted& m, const fs::path& file) {
    std::string bytes = vexlkit::Slurp(file.string());
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
    return m.MountBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The names of a key's subkeys (dirs) or values.
std::set<std::string> Names(Mounted& m, const std::string& path, bool dirs) {
    std::vector<vexlkit::ListedEntry> entries;
    m.List(path, &entries);
    std::set<std::string> names;
    for (const auto& e : entries) {
        if (e.IsDir() == dirs) names.insert(e.name);
    }
    return names;
}

// A value's bytes, read 7000 at a time.
std::vector<std::uint8_t> Get(Mounted& m, const std::string& path, VexlStatus* st) {
    std::string out;
    *st = m.ReadFile(path, &out, 7000);
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// hivexsh's "ls" of a key: one subkey name a line.
std::set<std::string> HivexKeys(const fs::path& hive, const std::string& key) {
    const fs::path script = hive.string() + ".ls";
    std::ofstream(script) << "cd " << key << " \nls\n";
    const std::string out = Hivex({"hivexsh", "-f", script.string(), hive.string()}).out;
    std::set<std::string> names;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
        if (!line.empty()) names.insert(line);
    }
    return names;
}

TEST(RegPeer, HivexshWrittenHiveReadsBack) {
    VEXLKIT_SKIP_WITHOUT("hivexsh");
    vexlkit::TempDir fx("vexl_reg_peer");
    ASSERT_TRUE(fx.Ok());
    const fs::path hive = fs::path(fx.Path()) / "test.hiv";
    {
        regtest::Key root;
        root.name = "ROOT";
        const auto bytes = regtest::Build(root, 3);
        std::ofstream(hive, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Values of every data form, in keys spread over a flat and a nested tree.
    struct Val {
        std::string key, name;
        std::vector<std::uint8_t> data;
    };
    std::vector<Val> values = {
        {"Software", "", Data(3, 1)},          {"Software", "Four", Data(4, 2)},
        {"Software", "Cell", Data(100, 3)},    {"Software", "Large", Data(3900, 4)},
        {"Software\\Vendor", "x", Data(0, 6)},
        {"Software\\Vendor", "Five", Data(5, 7)},
    };
    std::ostringstream script;
    script << "add Software\nadd System\ncd Software\nadd Vendor\n";
    for (int i = 0; i < 300; ++i) script << "add Many" << i << "\n";
    script << "cd \\ \n";
    std::map<std::string, std::vector<const Val*>> byKey;
    for (const Val& v : values) byKey[v.key].push_back(&v);
    for (const auto& [key, vals] : byKey) {
        script << "cd \\" << key << "\nsetval " << vals.size() << "\n";
        for (const Val* v : vals) {
            script << (v->name.empty() ? "@" : v->name) << "\nhex:3:" << Hex(v->data) << "\n";
        }
    }
    script << "commit\n";
    const fs::path cmds = fs::path(fx.Path()) / "build.cmds";
    std::ofstream(cmds) << script.str();
    const vexlkit::RunResult built = Hivex({"hivexsh", "-w", "-f", cmds.string(), hive.string()}, true);
    ASSERT_EQ(built.code, 0) << built.out;

    Mounted m;
    ASSERT_EQ(MountHive(m, hive), VEXL_SUCCESS);
    EXPECT_EQ(Names(m, "/", true), HivexKeys(hive, "\\"));
    const std::set<std::string> sw = Names(m, "/Software", true);
    EXPECT_EQ(sw.size(), 301u);
    EXPECT_EQ(sw, HivexKeys(hive, "\\Software"));
    for (const Val& v : values) {
        std::string path = "/" + v.key + "/" + (v.name.empty() ? "(default)" : v.name);
        std::replace(path.begin(), path.end(), '\\', '/');
        SCOPED_TRACE(path);
        VexlStatus st = 0;
        EXPECT_EQ(Get(m, path, &st), v.data);
        EXPECT_EQ(st, VEXL_SUCCESS);
    }
    EXPECT_EQ(Names(m, "/Software/Vendor", false), (std::set<std::string>{"x", "Five"}));
}

// hivexsh's "lsval" of a key: name -> bytes, for hex(3) values.
std::map<std::string, std::vector<std::uint8_t>> HivexValues(const fs::path& hive, const std::string& key) {
    const fs::path script = hive.string() + ".lsval";
    std::ofstream(script) << "cd " << key << " \nlsval\n";
    const std::string out = Hivex({"hivexsh", "-f", script.string(), hive.string()}).out;
    std::map<std::string, std::vector<std::uint8_t>> values;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
        const std::size_t eq = line.find("=hex(3):");
        if (line.empty() || eq == std::string::npos) continue;
        std::string name = line.substr(1, line.find('"', 1) - 1);
        if (name == "@") name = "(default)";
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = eq + 8; i + 2 <= line.size(); i += 3) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        values[name] = bytes;
    }
    return values;
}

// Our writes, judged by hivex: the whole hive parses (hivexml), hivexsh lists the keys we made and
// the bytes we wrote, and hivexsh can go on writing into the hive, which we then read again.
// Minor version 3 makes "lf" lists and one-cell data; 5 makes "lh" lists and "db" segments; the
// hive is read whole, or bin by bin through a cache with no budget.
class RegPeerWrite : public ::testing::TestWithParam<std::tuple<std::uint32_t, bool>> {
protected:
    RegCacheLimitsScope limits_{std::get<1>(GetParam()) ? 0 : 0xFFFFFFFFu, 0};
};

TEST_P(RegPeerWrite, HivexReadsWhatWeWrite) {
    VEXLKIT_SKIP_WITHOUT("hivexsh", "hivexml");
    vexlkit::TempDir fx("vexl_reg_peer");
    ASSERT_TRUE(fx.Ok());
    const fs::path hive = fs::path(fx.Path()) / "ours.hiv";
    regtest::Key root;
    root.name = "ROOT";
    const auto base = regtest::Build(root, std::get<0>(GetParam()));
    std::map<std::string, std::vector<std::uint8_t>> values = {
        {"Tiny", Data(3, 1)}, {"Cell", Data(200, 2)}, {"Segments", Data(40000, 3)}, {"(default)", Data(9, 4)}};
    std::set<std::string> keys;
    {
        vexlkit::MemoryDevice dev(base.size() + (1 << 20));
        std::copy(base.begin(), base.end(), dev.Bytes().begin());
        {
            vexlkit::MountedVolume mounted;
            ASSERT_EQ(mounted.Mount(dev, VEXL_FS_REGISTRY), VEXL_SUCCESS);
            VexlVolume& shell = mounted.Shell();
            ASSERT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/Made"), VEXL_SUCCESS);
            ASSERT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, "/Gone"), VEXL_SUCCESS);
            for (int i = 0; i < 1100; ++i) {
                const std::string k = "/Made/Key" + std::to_string(i);
                ASSERT_EQ(shell.CreateDirectory(VEXL_NAME_8BIT, k.c_str()), VEXL_SUCCESS);
                keys.insert(k.substr(6));
            }
            for (const auto& [name, data] : values) {
                VexlHandle h = 0;
                const std::string path = "/Made/" + name;
                ASSERT_EQ(shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), VEXL_OPEN_CREATE), VEXL_SUCCESS);
                std::uint32_t n = 0;
                ASSERT_EQ(shell.WriteFile(&n, data.data(), static_cast<std::uint32_t>(data.size()), h), VEXL_SUCCESS);
                ASSERT_EQ(shell.CloseFile(h), VEXL_SUCCESS);
            }
            ASSERT_EQ(shell.RemoveDirectory(VEXL_NAME_8BIT, "/Gone"), VEXL_SUCCESS);
            ASSERT_EQ(mounted.Unmount(), VEXL_SUCCESS);
        }
        const std::uint32_t length = Vexl::LoadLe32(&dev.Bytes()[40]);
        std::ofstream(hive, std::ios::binary).write(reinterpret_cast<const char*>(dev.Bytes().data()), 4096 + length);
    }
    ASSERT_TRUE(vexlkit::PeerClean({"hivexml", hive.string()}));
    EXPECT_EQ(HivexKeys(hive, "\\"), (std::set<std::string>{"Made"}));
    EXPECT_EQ(HivexKeys(hive, "\\Made"), keys);
    const auto got = HivexValues(hive, "\\Made");
    EXPECT_EQ(got.size(), values.size());
    for (const auto& [name, data] : values) {
        SCOPED_TRACE(name);
        auto it = got.find(name);
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->second, data);
    }
    // hivex goes on from there; we read its changes.
    const fs::path cmds = fs::path(fx.Path()) / "more.cmds";
    std::ofstream(cmds) << "cd \\Made\nadd FromHivex\ncd FromHivex\nsetval 1\nW\nhex:3:0a0b0c0d0e0f\ncommit\n";
    const vexlkit::RunResult more = Hivex({"hivexsh", "-w", "-f", cmds.string(), hive.string()}, true);
    ASSERT_EQ(more.code, 0) << more.out;
    Mounted m;
    ASSERT_EQ(MountHive(m, hive), VEXL_SUCCESS);
    VexlStatus st = 0;
    EXPECT_EQ(Get(m, "/Made/FromHivex/W", &st), (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(Get(m, "/Made/Segments", &st), values["Segments"]);
    EXPECT_EQ(Names(m, "/Made", true).size(), keys.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(MinorAndReading, RegPeerWrite, ::testing::Combine(::testing::Values(3u, 5u), ::testing::Bool()));

}  // namespace
