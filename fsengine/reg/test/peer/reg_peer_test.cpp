// Hives grown by hivexsh (keys, many subkeys, inline and cell values; hivexsh takes no value long
// enough for segmented data) read by our driver and compared
// with what hivexsh lists and with the bytes hivexsh was asked to store.
#include <sys/wait.h>
#include <unistd.h>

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
#include <vector>

#include "../reg_hive.h"
#include "vexl/Types.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(ss, dir, ':');) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Runs a command line built only from our own fixed words and temporary paths; answers its output.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    *status = pclose(p);
    return out;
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

std::vector<std::uint8_t> Data(std::size_t n, int seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 509);
    return v;
}

struct Fixture {
    fs::path dir;
    Fixture() {
        char tmpl[] = "/tmp/vexl_reg_peer_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Fixture() { if (!std::getenv("KEEP")) fs::remove_all(dir); }
};

struct Mounted {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    std::unique_ptr<vexlkit::MemoryDevice> dev;
    std::unique_ptr<VexlVolume> shell;

    VexlStatus Mount(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes.resize((bytes.size() + 511) / 512 * 512, 0);
        dev = std::make_unique<vexlkit::MemoryDevice>(bytes.size());
        dev->Bytes() = bytes;
        shell.reset(new (&mem) VexlVolume(&mem));
        return shell->Mount(&strings, dev.get(), VEXL_FS_ALL, &clock, nullptr, 0);
    }
    ~Mounted() {
        shell.reset();
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    }
    std::set<std::string> List(const std::string& path, bool dirs) {
        std::set<std::string> names;
        VexlHandle f = 0;
        if (shell->FindFirst(&f, VEXL_NAME_8BIT, path.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return names;
        FsEntryInfo info;
        while (shell->FindNext(f, &info) == VEXL_SUCCESS) {
            if (((info.attributes & 0x10) != 0) == dirs) names.insert(std::string(info.longName.narrow, info.longNameLength));
        }
        shell->FindClose(&f);
        return names;
    }
    std::vector<std::uint8_t> Get(const std::string& path, VexlStatus* st) {
        std::vector<std::uint8_t> out;
        VexlHandle h = 0;
        *st = shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0);
        if (*st != VEXL_SUCCESS) return out;
        std::vector<std::uint8_t> buf(7000);
        for (;;) {
            std::uint32_t n = 0;
            *st = shell->ReadFile(&n, buf.data(), static_cast<std::uint32_t>(buf.size()), h);
            if (*st != VEXL_SUCCESS || n == 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        shell->CloseFile(h);
        return out;
    }
};

// hivexsh's "ls" of a key: one subkey name a line.
std::set<std::string> HivexKeys(const fs::path& hive, const std::string& key) {
    const fs::path script = hive.string() + ".ls";
    std::ofstream(script) << "cd " << key << " \nls\n";
    int status = 0;
    std::string out = RunCommand("hivexsh -f '" + script.string() + "' '" + hive.string() + "'", &status);
    std::set<std::string> names;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
        if (!line.empty()) names.insert(line);
    }
    return names;
}

TEST(RegPeer, HivexshWrittenHiveReadsBack) {
    if (!OnPath("hivexsh")) GTEST_SKIP() << "hivexsh missing";
    Fixture fx;
    const fs::path hive = fx.dir / "test.hiv";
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
    const fs::path cmds = fx.dir / "build.cmds";
    std::ofstream(cmds) << script.str();
    int status = 0;
    const std::string out = RunCommand("hivexsh -w -f '" + cmds.string() + "' '" + hive.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;

    Mounted m;
    ASSERT_EQ(m.Mount(hive), VEXL_SUCCESS);
    EXPECT_EQ(m.List("/", true), HivexKeys(hive, "\\"));
    const std::set<std::string> sw = m.List("/Software", true);
    EXPECT_EQ(sw.size(), 301u);
    EXPECT_EQ(sw, HivexKeys(hive, "\\Software"));
    for (const Val& v : values) {
        std::string path = "/" + v.key + "/" + (v.name.empty() ? "(default)" : v.name);
        std::replace(path.begin(), path.end(), '\\', '/');
        SCOPED_TRACE(path);
        VexlStatus st = 0;
        EXPECT_EQ(m.Get(path, &st), v.data);
        EXPECT_EQ(st, VEXL_SUCCESS);
    }
    EXPECT_EQ(m.List("/Software/Vendor", false), (std::set<std::string>{"x", "Five"}));
}

// hivexsh's "lsval" of a key: name -> bytes, for hex(3) values.
std::map<std::string, std::vector<std::uint8_t>> HivexValues(const fs::path& hive, const std::string& key) {
    const fs::path script = hive.string() + ".lsval";
    std::ofstream(script) << "cd " << key << " \nlsval\n";
    int status = 0;
    std::string out = RunCommand("hivexsh -f '" + script.string() + "' '" + hive.string() + "'", &status);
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
class RegPeerWrite : public ::testing::TestWithParam<std::uint32_t> {};

// Minor version 3 makes "lf" lists and one-cell data; 5 makes "lh" lists and "db" segments.
TEST_P(RegPeerWrite, HivexReadsWhatWeWrite) {
    if (!OnPath("hivexsh") || !OnPath("hivexml")) GTEST_SKIP() << "hivex tools missing";
    Fixture fx;
    const fs::path hive = fx.dir / "ours.hiv";
    regtest::Key root;
    root.name = "ROOT";
    const auto base = regtest::Build(root, GetParam());
    std::map<std::string, std::vector<std::uint8_t>> values = {
        {"Tiny", Data(3, 1)}, {"Cell", Data(200, 2)}, {"Segments", Data(40000, 3)}, {"(default)", Data(9, 4)}};
    std::set<std::string> keys;
    {
        vexlkit::CheckedMemory mem;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock;
        vexlkit::MemoryDevice dev(base.size() + (1 << 20));
        std::copy(base.begin(), base.end(), dev.Bytes().begin());
        {
            VexlVolume shell(&mem);
            ASSERT_EQ(shell.Mount(&strings, &dev, VEXL_FS_REGISTRY, &clock, nullptr, 0), VEXL_SUCCESS);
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
            ASSERT_EQ(shell.Unmount(), VEXL_SUCCESS);
        }
        EXPECT_TRUE(mem.AllFreed());
        const std::uint32_t length = Vexl::LoadLe32(&dev.Bytes()[40]);
        std::ofstream(hive, std::ios::binary).write(reinterpret_cast<const char*>(dev.Bytes().data()), 4096 + length);
    }
    int status = 0;
    const std::string xml = RunCommand("hivexml '" + hive.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << xml.substr(0, 2000);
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
    const fs::path cmds = fx.dir / "more.cmds";
    std::ofstream(cmds) << "cd \\Made\nadd FromHivex\ncd FromHivex\nsetval 1\nW\nhex:3:0a0b0c0d0e0f\ncommit\n";
    const std::string out = RunCommand("hivexsh -w -f '" + cmds.string() + "' '" + hive.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    Mounted m;
    ASSERT_EQ(m.Mount(hive), VEXL_SUCCESS);
    VexlStatus st = 0;
    EXPECT_EQ(m.Get("/Made/FromHivex/W", &st), (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(m.Get("/Made/Segments", &st), values["Segments"]);
    EXPECT_EQ(m.List("/Made", true).size(), keys.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Minor, RegPeerWrite, ::testing::Values(3u, 5u));

}  // namespace
