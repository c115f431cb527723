// ReiserFS volumes made by mkreiserfs: the volume information equals debugreiserfs' for every format
// and hash; trees of chosen shapes (judged clean by reiserfsck) list and read as they were written;
// what the engine writes (a filled hole, a label) leaves reiserfsck clean.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "reiser.h"
#include "../reiser_image.h"
#include "vexl/Volume.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using reisertest::ImageBuilder;
using reisertest::Shape;

constexpr std::uint64_t kVolumeBytes = 3ull << 20;
constexpr std::uint64_t kStandardVolumeBytes = 40ull << 20;  // room for the standard journal

struct Format {
    const char* format;  // "3.5" / "3.6"
    const char* hash;    // "r5" / "tea" / "rupasov"
    const char* label;
    const char* uuid;
    bool ownJournal = true;  // the smallest journal ("ReIsEr3Fs"), else the standard one
};

std::string Describe(const Format& f) {
    std::string s = std::string("v") + f.format + "_" + f.hash + (f.ownJournal ? "" : "_standard");
    for (char& c : s) {
        if (c == '.') c = '_';
    }
    return s;
}

bool IsV36(const Format& f) { return std::string(f.format) == "3.6"; }

// mkreiserfs makes an empty volume of the format in dir; "" when it cannot.
std::string MakeVolume(const vexlkit::TempDir& dir, const Format& f) {
    const std::string image = dir / "vol.img";
    if (!vexlkit::MakeSparseFile(image, f.ownJournal ? kVolumeBytes : kStandardVolumeBytes)) return "";
    std::vector<std::string> args = {"mkreiserfs", "-q", "-f", "-f", "--format", f.format, "-h", f.hash};
    // The smallest journal keeps the volume small.
    if (f.ownJournal) args.insert(args.end(), {"-s", "513"});
    if (f.label[0] != '\0') args.insert(args.end(), {"-l", f.label});
    if (f.uuid[0] != '\0' && IsV36(f)) args.insert(args.end(), {"-u", f.uuid});
    args.push_back(image);
    return vexlkit::RunProgram(args) == 0 ? image : "";
}

std::vector<std::uint8_t> Load(const std::string& path) {
    const std::string s = vexlkit::Slurp(path);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// debugreiserfs' super block as "field: value" lines.
std::map<std::string, std::string> DebugSuper(const std::string& image) {
    std::map<std::string, std::string> m;
    std::istringstream in(vexlkit::Run({"debugreiserfs", image}).out);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
        if (line == "Filesystem is clean") m["state"] = "clean";
        if (line.find("Filesystem is NOT clean") != std::string::npos) m["state"] = "dirty";
    }
    return m;
}

std::string UuidText(const std::uint8_t* id) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[id[i] >> 4];
        s += hex[id[i] & 15];
    }
    return s;
}

std::uint64_t FreeBlocksOf(FsVolume* volume) {
    std::uint64_t free = 0;
    EXPECT_EQ(volume->GetVolumeInfo(&free, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    return free;
}

std::uint32_t StateOf(FsVolume* volume) {
    std::uint32_t state = 0;
    EXPECT_EQ(volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state, nullptr),
              VEXL_SUCCESS);
    return state;
}

::testing::AssertionResult FsckClean(const std::string& image) {
    vexlkit::RunOptions o;
    o.mergeErrors = true;
    return vexlkit::PeerClean({"reiserfsck", "--check", "-q", "-y", image}, o);
}

const Format kFormats[] = {
    {"3.6", "r5", "LABEL36", "01234567-89ab-cdef-0123-456789abcdef"},
    {"3.6", "tea", "", "fedcba98-7654-3210-fedc-ba9876543210"},
    {"3.6", "rupasov", "sixteen-chars-lb", ""},
    // Format 3.5 keeps no label and no identifier: mkreiserfs takes the label and stores nothing.
    {"3.5", "r5", "old", ""},
    {"3.5", "tea", "", ""},
    {"3.5", "rupasov", "yura", ""},
    {"3.6", "r5", "standard", "abcdef01-2345-6789-abcd-ef0123456789", false},
    {"3.5", "tea", "", "", false},
};

class ReiserVolumeInfo : public ::testing::TestWithParam<Format> {};

TEST_P(ReiserVolumeInfo, EqualsDebugreiserfs) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs", "debugreiserfs");
    vexlkit::TempDir dir("vexl-reiser");
    const std::string image = MakeVolume(dir, GetParam());
    ASSERT_FALSE(image.empty());
    auto peer = DebugSuper(image);

    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image, VEXL_FS_ALL, 0, true), VEXL_SUCCESS);
    EXPECT_EQ(m.Matched(), VEXL_FS_REISER);
    std::uint64_t freeBlocks = 0, total = 0;
    std::uint32_t blockSize = 0, state = 0, sector = 0;
    std::uint8_t id[16] = {};
    char label[64] = {};
    ASSERT_EQ(m.Volume()->GetVolumeInfo(&freeBlocks, &total, &blockSize, id, VEXL_NAME_8BIT, label, sizeof label,
                                        &state, &sector),
              VEXL_SUCCESS);
    EXPECT_EQ(std::to_string(total), peer["Count of blocks on the device"]);
    EXPECT_EQ(std::to_string(blockSize), peer["Blocksize"]);
    EXPECT_EQ(std::to_string(freeBlocks),
              peer["Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)"]);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(peer["state"], "clean");
    const std::string expectedLabel = IsV36(GetParam()) ? GetParam().label : "";
    EXPECT_EQ(std::string(label), expectedLabel);
    if (IsV36(GetParam())) {
        EXPECT_EQ(std::string(label), peer.count("LABEL") ? peer["LABEL"] : "");
        if (GetParam().uuid[0] != '\0') {
            EXPECT_EQ(UuidText(id), peer["UUID"]);
            EXPECT_EQ(UuidText(id), GetParam().uuid);
        }
    } else {
        EXPECT_EQ(UuidText(id), "00000000-0000-0000-0000-000000000000");
        EXPECT_EQ(peer.count("LABEL"), 0u);
    }
    EXPECT_NE(peer["Hash function used to sort names"].find(GetParam().hash), std::string::npos);

    // The label comes as UTF-16 too.
    char16_t wide[32] = {};
    ASSERT_EQ(m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_UTF16, wide, 32, nullptr,
                                        nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(wide).size(), expectedLabel.size());

    // An empty volume lists "." and "..", the latter being the root itself.
    std::vector<vexlkit::ListedEntry> entries;
    ASSERT_EQ(m.List("/", &entries), VEXL_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, ".");
    EXPECT_EQ(entries[1].name, "..");
    EXPECT_EQ(entries[1].info.identity, 2u);
    std::uint32_t type = 0, returned = 0;
    EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlGetFsType, nullptr, 0, &type, 4, &returned), VEXL_SUCCESS);
    EXPECT_EQ(type, VEXL_FS_REISER);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReiserVolumeInfo, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return Describe(info.param); });

// Two names of the same hash for the volume's hash function.
std::pair<std::string, std::string> Colliding(Vexl::reiser::HashFunction hash) {
    std::unordered_map<std::uint32_t, std::string> seen;
    for (std::uint32_t i = 0; i < 400000; ++i) {
        // Names that vary in every byte: names that differ in one place alone rarely meet.
        std::string name = "c";
        for (std::uint32_t x = i * 2654435761u, k = 0; k < 7; ++k, x = x * 1103515245u + 12345u) {
            name += static_cast<char>('a' + (x >> 16) % 26);
        }
        const std::uint32_t h = hash(name.data(), static_cast<std::uint32_t>(name.size())) & 0x7FFFFF80u;
        auto [it, fresh] = seen.emplace(h, name);
        if (!fresh) return {it->second, name};
    }
    return {"", ""};
}

std::string Bytes(std::size_t n, int seed) { return vexlkit::Pattern(n, static_cast<std::uint32_t>(seed)); }

// The shapes every format and hash is tried with.
std::vector<Shape> Shapes(const ImageBuilder& b) {
    const std::size_t bs = b.BlockSize();
    const auto pair = Colliding(b.Hash());
    std::vector<Shape> s;
    s.push_back(reisertest::File("tail.txt", Bytes(100, 1), true));
    s.push_back(reisertest::File("mixed.bin", Bytes(2 * bs + 300, 2), true));
    s.push_back(reisertest::File("plain.bin", Bytes(3 * bs + 17, 3), false));
    Shape sparse = reisertest::File("sparse.bin", Bytes(5 * bs - 5, 4), false, {1, 2});
    for (std::size_t i = bs; i < 3 * bs; ++i) sparse.data[i] = '\0';
    s.push_back(sparse);
    s.push_back(reisertest::File("empty", "", false));
    s.push_back(reisertest::Dir("sub"));
    s.push_back(reisertest::File("inner.txt", Bytes(777, 5), true, {}, "sub"));
    s.push_back(reisertest::File(pair.first, Bytes(10, 6), true));
    s.push_back(reisertest::File(pair.second, Bytes(20, 7), true));
    s.push_back(reisertest::File("Mixed Case", Bytes(5, 8), true));
    return s;
}

class ReiserShapes : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("mkreiserfs", "reiserfsck");
        const std::string empty = MakeVolume(dir_, GetParam());
        ASSERT_FALSE(empty.empty());
        ImageBuilder b(Load(empty));
        shapes_ = Shapes(b);
        ASSERT_FALSE(shapes_[7].name.empty());
        for (const auto& s : shapes_) b.Add(s);
        const auto bytes = b.Build();
        image_ = dir_ / "shaped.img";
        ASSERT_TRUE(vexlkit::WriteHostFile(image_, std::string(bytes.begin(), bytes.end())));
        sparseBlock_ = b.BlockOf(3, 0);
        bs_ = b.BlockSize();
    }

    std::string Path(const Shape& s) const { return (s.parent.empty() ? "/" : "/" + s.parent + "/") + s.name; }

    vexlkit::TempDir dir_{"vexl-reiser"};
    std::vector<Shape> shapes_;
    std::string image_;
    std::uint32_t sparseBlock_ = 0;
    std::uint32_t bs_ = 0;
};

TEST_P(ReiserShapes, ListAndReadAsWritten) {
    ASSERT_TRUE(FsckClean(image_));
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image_, VEXL_FS_REISER, 0, true), VEXL_SUCCESS);
    std::map<std::string, std::string> expected;
    for (const auto& s : shapes_) {
        if (!s.dir) expected[Path(s)] = s.data;
    }
    std::map<std::string, std::string> listed;
    for (const std::string dir : {"/", "/sub"}) {
        std::vector<vexlkit::ListedEntry> entries;
        ASSERT_EQ(m.List(dir, &entries), VEXL_SUCCESS);
        for (const auto& e : entries) {
            if (e.name == "." || e.name == ".." || e.IsDir()) continue;
            const std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
            listed[path] = std::to_string(e.info.size);
            std::string back;
            ASSERT_EQ(m.ReadFile(path, &back, 1000), VEXL_SUCCESS) << path;
            EXPECT_TRUE(back == expected[path]) << path << " read " << back.size() << " bytes";
        }
    }
    ASSERT_EQ(listed.size(), expected.size());
    for (const auto& [path, data] : expected) EXPECT_EQ(listed[path], std::to_string(data.size())) << path;

    // Names of one hash are told apart by their bytes.
    FsEntryInfo info{};
    ASSERT_EQ(m.Info("/" + shapes_[8].name, &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 20u);
    ASSERT_EQ(m.Info("/" + shapes_[7].name, &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 10u);
    EXPECT_EQ(m.Info("/not-there", &info), VEXL_ERR_NOT_FOUND);
    // The host matches names without case: a name of other case is found by the whole walk.
    ASSERT_EQ(m.Info("/MIXED case", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 5u);
    ASSERT_EQ(m.Info("/sub", &info), VEXL_SUCCESS);
    EXPECT_TRUE(info.attributes & VEXL_ATTR_DIRECTORY);
    EXPECT_EQ(info.links, 2u);
}

// reiserfsck checks every name against its hash: the same tree under another hash is not clean, so
// the clean verdict above holds our hashes to the format's.
TEST_P(ReiserShapes, FsckJudgesTheHashes) {
    auto bytes = Load(image_);
    const std::uint32_t code = Vexl::LoadLe32(&bytes[ImageBuilder::kSuper + 64]);
    Vexl::StoreLe32(&bytes[ImageBuilder::kSuper + 64], code % 3 + 1);
    const std::string other = dir_ / "other-hash.img";
    ASSERT_TRUE(vexlkit::WriteHostFile(other, std::string(bytes.begin(), bytes.end())));
    vexlkit::RunOptions o;
    o.mergeErrors = true;
    EXPECT_NE(vexlkit::Run({"reiserfsck", "--check", "-q", "-y", other}, o).code, 0);
}

TEST_P(ReiserShapes, ReadsEndAtTheSize) {
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image_, VEXL_FS_REISER, 0, true), VEXL_SUCCESS);
    FsFile* file = nullptr;
    ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "plain.bin", 9, &file), VEXL_SUCCESS);
    std::vector<char> buffer(2 * bs_, 'x');
    std::uint32_t done = 0;
    // The last block holds bytes behind the end that are not the file's.
    const std::uint64_t at = 3 * bs_;
    ASSERT_EQ(file->Read(&at, &done, buffer.data(), static_cast<std::uint32_t>(buffer.size())), VEXL_SUCCESS);
    EXPECT_EQ(done, 17u);
    EXPECT_EQ(std::string(buffer.data(), 17), shapes_[2].data.substr(3 * bs_));
    EXPECT_EQ(buffer[17], 'x');
    const std::uint64_t past = 3 * bs_ + 17;
    ASSERT_EQ(file->Read(&past, &done, buffer.data(), 10), VEXL_SUCCESS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(m.Root()->CloseFile(file), VEXL_SUCCESS);
}

TEST_P(ReiserShapes, HoleFillAndLabelLeaveFsckClean) {
    std::string filled = shapes_[3].data;
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image_, VEXL_FS_REISER), VEXL_SUCCESS);
        const std::uint64_t freeBefore = FreeBlocksOf(m.Volume());
        FsFile* file = nullptr;
        ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "sparse.bin", 10, &file), VEXL_SUCCESS);
        // A write that starts inside hole block 1 and ends inside hole block 2.
        const std::string data = Bytes(bs_, 40);
        const std::uint64_t at = bs_ + bs_ / 2;
        std::uint32_t done = 0;
        ASSERT_EQ(file->Write(&at, &done, data.data(), static_cast<std::uint32_t>(data.size())), VEXL_SUCCESS);
        EXPECT_EQ(done, data.size());
        filled.replace(at, data.size(), data);
        // Tails take no writes; nor does anything past the end.
        FsFile* tail = nullptr;
        ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "tail.txt", 8, &tail), VEXL_SUCCESS);
        const std::uint64_t zero = 0;
        EXPECT_EQ(tail->Write(&zero, &done, "abc", 3), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.Root()->CloseFile(tail), VEXL_SUCCESS);
        const std::uint64_t nearEnd = 5 * bs_ - 7;
        EXPECT_EQ(file->Write(&nearEnd, &done, "0123456789", 10), VEXL_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(done, 2u);
        filled.replace(nearEnd, 2, "01");
        EXPECT_EQ(m.Root()->CloseFile(file), VEXL_SUCCESS);
        const std::uint64_t freeAfter = FreeBlocksOf(m.Volume());
        EXPECT_EQ(freeBefore - freeAfter, 2u);
        const std::uint8_t id[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        ASSERT_EQ(m.Volume()->SetVolumeInfo(id, VEXL_NAME_8BIT, "renamed", 0),
                  IsV36(GetParam()) ? VEXL_SUCCESS : VEXL_ERR_NOT_IMPLEMENTED);
        const FsEntryInfo attributes{};
        EXPECT_EQ(m.Root()->SetEntryInfo(VEXL_NAME_8BIT, "tail.txt", 8, &attributes, VEXL_SET_ATTRIBUTES),
                  VEXL_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(m.Root()->CreateFile(VEXL_NAME_8BIT, "new", 3, &file), VEXL_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(m.Root()->Delete(VEXL_NAME_8BIT, "missing", 7), VEXL_ERR_NO_MORE);
    }
    EXPECT_TRUE(FsckClean(image_));
    auto peer = DebugSuper(image_);
    if (IsV36(GetParam())) {
        EXPECT_EQ(peer["LABEL"], "renamed");
        EXPECT_EQ(peer["UUID"], "deadbeef-0102-0304-0506-0708090a0b0c");
    }
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(image_, VEXL_FS_REISER, 0, true), VEXL_SUCCESS);
    std::string back;
    ASSERT_EQ(m.ReadFile("/sparse.bin", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == filled);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReiserShapes, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return Describe(info.param); });

// Damaged volumes: refused at mount, or answered VEXL_ERR_CORRUPT where the damage is met; never a
// crash, a loop or a read outside the volume.
struct Damage {
    const char* name;
    // Patches the image; leaf is the byte offset of the root leaf.
    void (*patch)(std::vector<std::uint8_t>& image, std::size_t leaf, std::uint32_t bs);
    bool mounts;
    VexlStatus listRoot = VEXL_SUCCESS;   // when it mounts
    VexlStatus readPlain = VEXL_SUCCESS;  // /plain.bin, when it mounts
};

std::size_t ItemOf(const std::vector<std::uint8_t>& image, std::size_t leaf, std::uint32_t objectId, std::uint32_t type) {
    const std::uint32_t n = Vexl::LoadLe16(&image[leaf + 2]);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* ih = &image[leaf + 24 + 24 * i];
        if (Vexl::LoadLe32(ih + 4) == objectId && Vexl::reiser::KeyType(ih) == type) return leaf + 24 + 24 * i;
    }
    return 0;
}

const Damage kDamages[] = {
    {"leaf_free_space", [](auto& b, std::size_t leaf, std::uint32_t) { b[leaf + 4]++; }, false},
    {"root_level", [](auto& b, std::size_t leaf, std::uint32_t) { b[leaf] = 2; }, false},
    {"tree_height", [](auto& b, std::size_t, std::uint32_t) { b[ImageBuilder::kSuper + 68] = 7; }, false},
    {"journal_version", [](auto& b, std::size_t, std::uint32_t) { b[ImageBuilder::kSuper + 72] = 1; }, false},
    {"hash_code", [](auto& b, std::size_t, std::uint32_t) { b[ImageBuilder::kSuper + 64] = 4; }, false},
    {"bitmap_count", [](auto& b, std::size_t, std::uint32_t) { b[ImageBuilder::kSuper + 70] = 3; }, false},
    {"block_count", [](auto& b, std::size_t, std::uint32_t) { b[ImageBuilder::kSuper + 3] = 1; }, false},
    {"root_block", [](auto& b, std::size_t, std::uint32_t) { Vexl::StoreLe32(&b[ImageBuilder::kSuper + 8], 0); },
     false},
    {"item_overlap", [](auto& b, std::size_t leaf, std::uint32_t) { b[leaf + 24 + 24 + 18]++; }, false},
    {"entry_order",
     [](auto& b, std::size_t leaf, std::uint32_t) {
         const std::size_t dir = leaf + Vexl::LoadLe16(&b[leaf + 24 + 24 + 20]);
         std::swap(b[dir + 12], b[dir + 16 + 12]);
     },
     true, VEXL_ERR_CORRUPT, VEXL_ERR_CORRUPT},
    {"pointer_past_end",
     [](auto& b, std::size_t leaf, std::uint32_t) {
         const std::size_t ih = ItemOf(b, leaf, 5, Vexl::reiser::kTypeIndirect);
         Vexl::StoreLe32(&b[leaf + Vexl::LoadLe16(&b[ih + 20]) + 4], 0x7FFFFFFF);
     },
     true, VEXL_SUCCESS, VEXL_ERR_CORRUPT},
    {"stat_data_missing",
     [](auto& b, std::size_t leaf, std::uint32_t) {
         const std::size_t ih = ItemOf(b, leaf, 5, Vexl::reiser::kTypeStat);
         Vexl::StoreLe32(&b[ih + 4], 0x7FFFFFF0);  // the key moves out of its place in the order
     },
     true, VEXL_ERR_CORRUPT, VEXL_ERR_CORRUPT},
    // a size no item key can reach (keys hold 60-bit offsets): listed, refused at open
    {"size_beyond_keys",
     [](auto& b, std::size_t leaf, std::uint32_t) {
         const std::size_t ih = ItemOf(b, leaf, 5, Vexl::reiser::kTypeStat);
         Vexl::StoreLe64(&b[leaf + Vexl::LoadLe16(&b[ih + 20]) + 8], 0x7FFFFFFFFFFFFFFFull);
     },
     true, VEXL_SUCCESS, VEXL_ERR_CORRUPT},
};

class ReiserDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ReiserDamage, RefusedOrAnsweredCorrupt) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs");
    vexlkit::TempDir dir("vexl-reiser");
    const std::string empty = MakeVolume(dir, kFormats[0]);
    ASSERT_FALSE(empty.empty());
    ImageBuilder b(Load(empty));
    for (const auto& s : Shapes(b)) b.Add(s);
    auto bytes = b.Build();
    const std::size_t leaf = std::size_t{Vexl::LoadLe32(&bytes[ImageBuilder::kSuper + 8])} * b.BlockSize();
    GetParam().patch(bytes, leaf, b.BlockSize());
    vexlkit::MountedVolume m;
    const VexlStatus mounted = m.MountBytes(bytes, VEXL_FS_REISER);
    if (!GetParam().mounts) {
        EXPECT_NE(mounted, VEXL_SUCCESS);
        return;
    }
    ASSERT_EQ(mounted, VEXL_SUCCESS);
    std::vector<vexlkit::ListedEntry> entries;
    EXPECT_EQ(m.List("/", &entries), GetParam().listRoot);
    std::string data;
    EXPECT_EQ(m.ReadFile("/plain.bin", &data), GetParam().readPlain);
    vexlkit::WalkTree(m.Shell());
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(m.OwnMemoryDevice()->Writes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Damages, ReiserDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume of format 3.6 with one file of the given blocks, all of them holes.
std::vector<std::uint8_t> SparseVolume(const vexlkit::TempDir& dir, std::uint32_t blocks) {
    const std::string empty = MakeVolume(dir, kFormats[0]);
    if (empty.empty()) return {};
    ImageBuilder b(Load(empty));
    std::vector<std::uint32_t> holes;
    for (std::uint32_t i = 0; i < blocks; ++i) holes.push_back(i);
    b.Add(reisertest::File("sparse.bin", std::string(std::size_t{blocks} * b.BlockSize(), '\0'), false, holes));
    return b.Build();
}

// A volume whose unmount state says it was not cleanly unmounted may hold a journal that was never
// replayed: it is read, but nothing is written to it.
TEST(ReiserNotClean, RefusesEveryWrite) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs");
    vexlkit::TempDir dir("vexl-reiser");
    auto bytes = SparseVolume(dir, 3);
    ASSERT_FALSE(bytes.empty());
    Vexl::StoreLe16(&bytes[ImageBuilder::kSuper + 50], 2);
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountBytes(bytes, VEXL_FS_REISER), VEXL_SUCCESS);
    EXPECT_EQ(StateOf(m.Volume()), 1u);
    FsFile* file = nullptr;
    ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "sparse.bin", 10, &file), VEXL_SUCCESS);
    std::uint32_t done = 0;
    const std::uint64_t at = 0;
    EXPECT_EQ(file->Write(&at, &done, "x", 1), VEXL_ERR_READ_ONLY);
    char buffer[16] = {1};
    EXPECT_EQ(file->Read(&at, &done, buffer, sizeof buffer), VEXL_SUCCESS);
    EXPECT_EQ(done, sizeof buffer);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(m.Root()->CloseFile(file), VEXL_SUCCESS);
    // Marking it clean would hide the journal from the next mount.
    EXPECT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "x", 2), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, nullptr, 2), VEXL_ERR_READ_ONLY);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(m.OwnMemoryDevice()->Writes(), 0u);
}

// The unmount state the engine sets: dirty while it works, clean again at the end; writes go on.
TEST(ReiserState, MarkedDirtyThenClean) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs", "reiserfsck");
    vexlkit::TempDir dir("vexl-reiser");
    const auto bytes = SparseVolume(dir, 3);
    ASSERT_FALSE(bytes.empty());
    const std::string image = dir / "state.img";
    ASSERT_TRUE(vexlkit::WriteHostFile(image, std::string(bytes.begin(), bytes.end())));
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_REISER), VEXL_SUCCESS);
        ASSERT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, nullptr, 1), VEXL_SUCCESS);
        EXPECT_EQ(DebugSuper(image)["state"], "dirty");
        EXPECT_EQ(StateOf(m.Volume()), 1u);
        FsFile* file = nullptr;
        ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "sparse.bin", 10, &file), VEXL_SUCCESS);
        std::uint32_t done = 0;
        const std::uint64_t at = 5;
        EXPECT_EQ(file->Write(&at, &done, "while dirty", 11), VEXL_SUCCESS);
        EXPECT_EQ(m.Root()->CloseFile(file), VEXL_SUCCESS);
        ASSERT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, nullptr, 2), VEXL_SUCCESS);
    }
    EXPECT_EQ(DebugSuper(image)["state"], "clean");
    EXPECT_TRUE(FsckClean(image));
}

// A label longer than the field's 16 bytes is cut there, at a character's boundary; one given as
// UTF-16 is stored as UTF-8.
TEST(ReiserLabel, CutAtTheFieldOnACharacterBoundary) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs", "debugreiserfs", "reiserfsck");
    vexlkit::TempDir dir("vexl-reiser");
    const std::string image = MakeVolume(dir, kFormats[0]);
    ASSERT_FALSE(image.empty());
    const std::u16string wide(9, u'\u00E9');  // 18 bytes as UTF-8
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(image, VEXL_FS_REISER), VEXL_SUCCESS);
        ASSERT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_UTF16, wide.c_str(), 0), VEXL_SUCCESS);
        char label[64] = {};
        ASSERT_EQ(m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label,
                                            nullptr, nullptr),
                  VEXL_SUCCESS);
        std::string expected;
        for (int i = 0; i < 8; ++i) expected += "\xC3\xA9";
        EXPECT_EQ(std::string(label), expected);
    }
    EXPECT_EQ(DebugSuper(image)["LABEL"].size(), 16u);
    EXPECT_TRUE(FsckClean(image));
}

// A hole fill whose writes fail leaves the file as it was.
TEST(ReiserHoleFill, FailedWritesLeaveTheHole) {
    VEXLKIT_SKIP_WITHOUT("mkreiserfs");
    vexlkit::TempDir dir("vexl-reiser");
    const auto bytes = SparseVolume(dir, 3);
    ASSERT_FALSE(bytes.empty());
    const std::uint32_t bs = Vexl::LoadLe16(&bytes[ImageBuilder::kSuper + 44]);
    for (std::uint64_t allowed = 0; allowed < 5; ++allowed) {
        SCOPED_TRACE(allowed);
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountBytes(bytes, VEXL_FS_REISER), VEXL_SUCCESS);
        const std::uint64_t freeBefore = FreeBlocksOf(m.Volume());
        FsFile* file = nullptr;
        ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "sparse.bin", 10, &file), VEXL_SUCCESS);
        // Writes: bitmap, super block, zeros into the new block, the stat-data leaf (the item shares
        // it), then the data.
        m.OwnMemoryDevice()->FailWritesAfter(allowed);
        const std::string data(bs, 'w');
        std::uint32_t done = 0;
        const std::uint64_t at = bs;
        EXPECT_NE(file->Write(&at, &done, data.data(), bs), VEXL_SUCCESS);
        m.OwnMemoryDevice()->DisarmFailures();
        std::vector<char> back(bs, 'x');
        ASSERT_EQ(file->Read(&at, &done, back.data(), bs), VEXL_SUCCESS);
        // Until the leaf is written the block is no part of the file; after it, the block holds zeros.
        EXPECT_EQ(std::string(back.data(), bs), std::string(bs, '\0'));
        const std::uint64_t freeAfter = FreeBlocksOf(m.Volume());
        // A rollback that could not be written leaves the block marked, as the device has it; once the
        // leaf is written the block is the file's.
        if (allowed < 2) {
            EXPECT_EQ(freeAfter, freeBefore);
        } else {
            EXPECT_EQ(freeAfter, freeBefore - 1);
        }
        EXPECT_EQ(m.Root()->CloseFile(file), VEXL_SUCCESS);
    }
}

}  // namespace
