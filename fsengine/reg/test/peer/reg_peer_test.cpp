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
#include "vexl/Volume.h"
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
    vexlkit::FullStrings strings;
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

}  // namespace
