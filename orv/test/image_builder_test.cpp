// Image builder through its flat API: layout, descriptors, directory records, Rock Ridge entries,
// path tables, El Torito catalog, readers and handles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/ImageBuilder.h"
#include "image/ImageHandles.h"
#include "orv.h"
#include "base/ByteOrder.h"

namespace {

// Recording date in the seven-byte form of an ISO 9660 directory record: years since 1900, month,
// day, hour, minute, second, and the offset from GMT in quarter hours, so 4 means one hour.
const uint8_t kDate[7] = {126, 12, 16, 5, 30, 15, 4};

using Block = std::vector<uint8_t>;

// Gives a test one file system handle and its root node. A test adds nodes, calls orvBuildImage
// and then reads blocks back by address, parsing the raw bytes instead of asking the builder what
// it wrote. Locations and blocks beyond the system area are meaningful only after a successful
// build, and adding a node calls for a new build.
class ImageBuilder : public ::testing::Test {
protected:
    // The second argument 0 means no drive core is created; the image functions do not need one. A
    // failing ASSERT here keeps the test body from running with zero handles.
    void SetUp() override {
        ASSERT_EQ(orvInit(0, 0, nullptr), 0u);
        ASSERT_EQ(orvCreateRockRidgeFileSystem(1, kDate, &fs_), 0u);
        ASSERT_EQ(orvGetFileSystemRootNode(fs_, &root_), 0u);
    }
    // Destroying the file system must also zero the caller's variable. The host files go only
    // after that, and orvDone comes last because it ends the library the handles belong to.
    void TearDown() override {
        EXPECT_EQ(orvDestroyFileSystem(&fs_), 0u);
        EXPECT_EQ(fs_, 0u);
        for (const std::string& p : temp_) unlink(p.c_str());
        orvDone();
    }

    // Adds a node that is expected to be accepted and returns its handle. For a file without a
    // host path, size is the length laid out; with a host path the length comes from that file, so
    // the callers pass 0. A failure is recorded but does not stop the test.
    ORV_HANDLE Add(ORV_HANDLE parent, bool dir, const char* id, const char* rr = nullptr, uint32_t size = 0,
                   bool hidden = false, const char* host = nullptr, const uint8_t* px = nullptr,
                   const uint8_t* extra = nullptr) {
        ORV_HANDLE n = 0;
        EXPECT_EQ(orvAddRockRidgeTreeNode(parent, dir ? 1 : 0, hidden ? 1 : 0, host, kDate, id, rr, size, px, extra, &n),
                  0u)
            << id;
        return n;
    }
    // Counterpart of Add for nodes that should be refused: it hands back the status and drops the
    // handle. The size is fixed at 10 because it plays no part in the refusals.
    ORV_STATUS AddStatus(ORV_HANDLE parent, bool dir, const char* id, const char* rr, const uint8_t* px = nullptr,
                         const uint8_t* extra = nullptr) {
        ORV_HANDLE n = 0;
        return orvAddRockRidgeTreeNode(parent, dir ? 1 : 0, 0, nullptr, kDate, id, rr, 10, px, extra, &n);
    }
    Block Read(uint32_t lba, ORV_STATUS expect = 0) {
        // The 0xCC fill exposes bytes the call leaves unwritten, since they would differ from the
        // zeros or data a test expects.
        Block b(2048, 0xCC);
        EXPECT_EQ(orvGetImageData(fs_, lba, b.data(), nullptr), expect) << "LBA " << lba;
        return b;
    }
    uint32_t Size() {
        uint32_t n = 0;
        EXPECT_EQ(orvGetImageSizeInLBs(fs_, &n), 0u);
        return n;
    }
    uint32_t Location(ORV_HANDLE n) {
        uint32_t lba = 0;
        EXPECT_EQ(orvGetFileLocation(n, &lba), 0u);
        return lba;
    }
    std::string HostFile(size_t bytes, uint8_t seed) {
        // mkstemp replaces the X characters in place, so the path has to be a writable array and
        // not a pointer to a literal.
        char path[] = "/tmp/orv_image_XXXXXX";
        int fd = mkstemp(path);
        std::vector<uint8_t> data(bytes);
        // The byte at i is seed + 7 * i modulo 256; the tests recompute the same formula to know
        // what a block should hold. Different seeds tell files apart.
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
        EXPECT_EQ(write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
        close(fd);
        temp_.push_back(path);
        return path;
    }
    // Records of a directory extent: (offset, length, identifier).
    struct Rec {
        uint32_t offset;
        // Points into the flat buffer filled by Records, so a Rec is valid only while that buffer
        // exists and is not refilled.
        const uint8_t* p;
        // The identifier's length is at byte 32 of a directory record and its characters start at
        // byte 33. It is built with an explicit length because '.' and '..' are stored as the
        // single bytes 0 and 1.
        std::string id() const { return std::string(reinterpret_cast<const char*>(p + 33), p[32]); }
    };
    // Joins the blocks in flat and steps through the records by their length bytes. The caller
    // owns flat because the returned records point into it.
    std::vector<Rec> Records(const std::vector<Block>& extent, std::vector<uint8_t>& flat) {
        flat.clear();
        for (const Block& b : extent) flat.insert(flat.end(), b.begin(), b.end());
        std::vector<Rec> out;
        for (uint32_t at = 0; at < flat.size();) {
            if (flat[at] == 0) {
                // Records do not cross blocks, so a zero length byte means the rest of this block
                // is unused. The step goes to the next block start: from 176, 176 | 2047 is 2047,
                // plus 1 gives 2048.
                at = (at | 2047) + 1;
                continue;
            }
            out.push_back({at, &flat[at]});
            at += flat[at];
        }
        return out;
    }
    // Reads whole blocks only: bytes is a directory length, which is a multiple of 2048, and a
    // remainder would be dropped by the division.
    std::vector<Block> Extent(uint32_t lba, uint32_t bytes) {
        std::vector<Block> v;
        for (uint32_t i = 0; i < bytes / 2048; ++i) v.push_back(Read(lba + i));
        return v;
    }

    ORV_HANDLE fs_ = 0;
    ORV_HANDLE root_ = 0;
    std::vector<std::string> temp_;
};

TEST_F(ImageBuilder, EmptyRootLayoutAndPrimaryDescriptorBytes) {
    EXPECT_EQ(Size(), 0u);
    EXPECT_EQ(Read(15), Block(2048, 0));  // before a build only the system area exists
    Read(16, ORV_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // 16 system blocks, PVD, terminator, root extent, ER continuation block, L and M path tables.
    ASSERT_EQ(Size(), 22u);
    for (uint32_t lba = 0; lba < 16; ++lba) EXPECT_EQ(Read(lba), Block(2048, 0));

    Block p = Read(16);
    Block expect(2048, 0);
    uint8_t* e = expect.data();
    e[0] = 1;
    std::memcpy(e + 1, "CD001", 5);
    e[6] = 1;
    std::memset(e + 8, ' ', 32);
    std::memcpy(e + 40, "NEW", 3);
    std::memset(e + 43, ' ', 29);
    // StoreBoth32 writes the number little-endian and then again big-endian, eight bytes in total.
    // 22 is the image size in blocks checked above.
    Vexl::StoreBoth32(e + 80, 22);
    Vexl::StoreBoth16(e + 120, 1);
    Vexl::StoreBoth16(e + 124, 1);
    Vexl::StoreBoth16(e + 128, 2048);
    // Path table size in bytes: a single entry for the root, made of 8 header bytes, 1 identifier
    // byte and 1 pad byte.
    Vexl::StoreBoth32(e + 132, 10);
    // The L table's address is stored only little-endian and the M table's only big-endian, unlike
    // the doubled fields around them.
    Vexl::StoreLe32(e + 140, 20);
    Vexl::StoreBe32(e + 148, 21);
    uint8_t* r = e + 156;
    // The descriptor's copy of the root record is bare: 33 header bytes plus the one-byte
    // identifier. The root's own '.' record in its extent is longer, as it carries Rock Ridge
    // entries.
    r[0] = 34;
    Vexl::StoreBoth32(r + 2, 18);
    Vexl::StoreBoth32(r + 10, 2048);
    std::memcpy(r + 18, kDate, 7);
    r[25] = 2;
    Vexl::StoreBoth16(r + 28, 1);
    r[32] = 1;
    r[33] = 0;
    // Covers four 128-byte identifiers and three 37-byte ones: 190 + 512 + 111 = 813, exactly
    // where the first time stamp starts.
    std::memset(e + 190, ' ', 128 * 4 + 37 * 3);
    std::memcpy(e + 574, "ORV SDK", 7);
    // A volume time stamp is 16 digits plus an offset byte, 17 bytes, which gives the steps 813,
    // 830, 847 and 864. The first two hold a fixed text and not kDate.
    std::memcpy(e + 813, "2003020104050000\x0c", 17);
    std::memcpy(e + 830, "2003020104050000\x0c", 17);
    // An unset time stamp is sixteen '0' characters followed by a binary zero; that last byte is
    // already there from the zeroed block.
    std::memset(e + 847, '0', 16);
    std::memset(e + 864, '0', 16);
    e[881] = 1;
    // Comparing the whole block also catches stray bytes in fields not set above.
    EXPECT_EQ(p, expect);

    Block t = Read(17);
    EXPECT_EQ(t[0], 255);
    EXPECT_EQ(std::memcmp(t.data() + 1, "CD001\x01", 6), 0);
    EXPECT_TRUE(std::all_of(t.begin() + 7, t.end(), [](uint8_t b) { return b == 0; }));

    // Root extent: '.' with SP, PX, CE; '..' with PX only, each its own length.
    Block d = Read(18);
    // 34 bytes of header and identifier, SP 7, PX 36 and CE 28 make 105, padded to the even length
    // 106. The entries therefore start at 34, 41 and 77.
    EXPECT_EQ(d[0], 106);
    EXPECT_EQ(d[32], 1);
    EXPECT_EQ(d[33], 0);
    EXPECT_EQ(std::memcmp(d.data() + 18, kDate, 7), 0);  // '.' carries the directory's date
    EXPECT_EQ(std::memcmp(d.data() + 34, "SP\x07\x01\xBE\xEF\x00", 7), 0);
    EXPECT_EQ(std::memcmp(d.data() + 41, "PX\x24\x01", 4), 0);
    // Octal mode of a directory that everyone may read and search but nobody may write.
    EXPECT_EQ(Vexl::LoadLe32(d.data() + 45), 040555u);
    const uint8_t* ce = d.data() + 77;
    EXPECT_EQ(std::memcmp(ce, "CE\x1c\x01", 4), 0);
    // The ER entry is too long for the record, so CE points to it: block 19, offset 0, 237 bytes.
    // The same length appears as 0xED in the entry itself below.
    EXPECT_EQ(Vexl::LoadLe32(ce + 4), 19u);
    EXPECT_EQ(Vexl::LoadLe32(ce + 12), 0u);
    EXPECT_EQ(Vexl::LoadLe32(ce + 20), 237u);
    // The second record starts where the first ends, at 106. It takes 34 + 36 = 70 bytes, so the
    // zero that ends the list is at 176.
    const uint8_t* dd = d.data() + 106;
    EXPECT_EQ(dd[0], 70);
    EXPECT_EQ(dd[33], 1);
    EXPECT_EQ(std::memcmp(dd + 18, kDate, 7), 0);
    EXPECT_EQ(std::memcmp(dd + 34, "PX\x24\x01", 4), 0);
    EXPECT_EQ(d[176], 0);

    Block er = Read(19);
    EXPECT_EQ(std::memcmp(er.data(), "ER\xed\x01\x0a\x54\x87\x01RRIP_1991A", 18), 0);

    Block l = Read(20), m = Read(21);
    // A path table entry is identifier length, extended attribute length, extent, parent number,
    // identifier and a pad byte. The root is its own parent, number 1; the two tables differ only
    // in byte order.
    const uint8_t lroot[10] = {1, 0, 18, 0, 0, 0, 1, 0, 0, 0};
    const uint8_t mroot[10] = {1, 0, 0, 0, 0, 18, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(l.data(), lroot, 10), 0);
    EXPECT_EQ(std::memcmp(m.data(), mroot, 10), 0);
    Read(22, ORV_ERROR_INVALID_PARAMETER);
}

TEST_F(ImageBuilder, LabelsAreCutAndNullLabelsKept) {
    // 36 characters are given but the field holds 32, so the identifier ends at "012345". A label
    // that is too long is cut and the call still succeeds.
    EXPECT_EQ(orvPutFSVolumeIdentifier(fs_, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), 0u);
    EXPECT_EQ(orvPutISO9660Labels(fs_, "SYS", nullptr, "PUB", nullptr, "APP", nullptr, nullptr, nullptr), 0u);
    // A null label means leave as it is, so this call must not erase SYS, PUB and APP set just
    // before. The volume identifier has its own call, and there null is refused.
    EXPECT_EQ(orvPutISO9660Labels(fs_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(orvPutFSVolumeIdentifier(fs_, nullptr), ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvPutFSVolumeIdentifier(0, "X"), ORV_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    Block p = Read(16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&p[40]), 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&p[8]), 4), "SYS ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&p[318]), 4), "PUB ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&p[574]), 4), "APP ");
}

TEST_F(ImageBuilder, RecordsAreSortedWithTheirRockRidgeEntries) {
    // Added out of order; ISO 9660 wants identifier order (name, then extension, then version).
    Add(root_, false, "C.TXT;1", "c.txt");
    Add(root_, true, "B_DIR", "b dir");
    Add(root_, false, "A.TXT;1", "a.txt");
    // This pair shows that names are not sorted as plain bytes. '.' is below ';' in ASCII, which
    // would put A.TXT;1 first, but the missing extension of A;1 counts as blanks and sorts before
    // TXT.
    Add(root_, false, "A;1");
    Add(root_, false, "AB.C;1", "ab.c");
    ORV_HANDLE boot = Add(root_, false, "BOOT.BIN", "boot", 3000);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, 2048), flat);
    std::vector<std::string> ids;
    for (auto& r : recs) ids.push_back(r.id());
    EXPECT_EQ(ids, (std::vector<std::string>{std::string(1, '\0'), "\x01", "A;1", "A.TXT;1", "AB.C;1", "BOOT.BIN",
                                             "B_DIR", "C.TXT;1"}));
    // BOOT.BIN with the Rock Ridge name "boot": 42 + NM 9 + PX 36 = 87, padded to 88.
    const uint8_t* b = recs[5].p;
    EXPECT_EQ(b[0], 88);
    EXPECT_EQ(std::memcmp(b + 42, "NM\x09\x01\x00" "boot", 9), 0);
    EXPECT_EQ(std::memcmp(b + 51, "PX\x24\x01", 4), 0);
    // Octal mode of a regular file that everyone may read and execute but nobody may write.
    EXPECT_EQ(Vexl::LoadLe32(b + 55), 0100555u);
    EXPECT_EQ(Vexl::LoadLe32(b + 63), 1u) << "a file's link count";
    EXPECT_EQ(Vexl::LoadLe32(b + 10), 3000u);
    EXPECT_EQ(Vexl::LoadLe32(b + 2), Location(boot));
    // Without a name there is no NM entry: PX follows the identifier's padding.
    const uint8_t* a = recs[2].p;
    // The three-character identifier ends at 33 + 3 = 36, already an even offset, so PX starts
    // there without a pad byte.
    EXPECT_EQ(std::memcmp(a + 36, "PX", 2), 0);
    // The directory's record says directory.
    EXPECT_EQ(recs[6].p[25], 2);
}

TEST_F(ImageBuilder, EqualIdentifiersKeepTheOrderOfTheCalls) {
    // The sizes 1 and 2 mark the two nodes, so their order can be read from the length fields of
    // the records.
    ORV_HANDLE first = Add(root_, false, "SAME.TXT;1", "one", 1);
    ORV_HANDLE second = Add(root_, false, "SAME.TXT;1", "two", 2);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // Adding 1 turns the strict comparison into "not after": the first file may share the second's
    // location but must not lie behind it.
    EXPECT_LT(Location(first), Location(second) + 1);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, 2048), flat);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(Vexl::LoadLe32(recs[2].p + 10), 1u);
    EXPECT_EQ(Vexl::LoadLe32(recs[3].p + 10), 2u);
}

TEST_F(ImageBuilder, HiddenFlagsAndCallerEntries) {
    // A caller may supply the longer 44-byte form of PX. It must replace the generated 36-byte
    // entry and reach the record unchanged.
    uint8_t px44[44] = {'P', 'X', 44, 1};
    Vexl::StoreBoth32(px44 + 4, 0100644);
    Vexl::StoreBoth32(px44 + 36, 77);
    uint8_t sl[] = {'S', 'L', 12, 1, 0, 0, 6, 't', 'a', 'r', 'g', 't'};
    Add(root_, false, "F.;1", "f", 5, true, nullptr, px44, sl);
    Add(root_, true, "HD", "hd", 0, true);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, 2048), flat);
    ASSERT_EQ(recs.size(), 4u);
    // Bit 0x01 of the flags byte marks a hidden entry and 0x02 a directory, so the hidden
    // directory below has 0x03.
    EXPECT_EQ(recs[2].p[25], 0x01);
    EXPECT_EQ(recs[3].p[25], 0x03);
    // 38 bytes of header + NM 6 + PX 44 + SL 12 = 100.
    const uint8_t* f = recs[2].p;
    EXPECT_EQ(f[0], 100);
    // The four-character identifier ends at 37 and is padded to 38; NM takes 5 bytes plus the
    // one-letter name, so PX begins at 44 and the extra entry at 88.
    EXPECT_EQ(std::memcmp(f + 44, px44, 44), 0);
    EXPECT_EQ(std::memcmp(f + 88, sl, 12), 0);
}

TEST_F(ImageBuilder, RefusesWhatCannotBeWritten) {
    // One character more than the longest accepted name; a name of 255 is accepted by the long
    // name test below.
    std::string longName(256, 'n');
    EXPECT_EQ(AddStatus(root_, false, "X.;1", longName.c_str()), ORV_ERROR_INVALID_PARAMETER);
    // The record's length is a single byte, and 33 + 223 = 256 already exceeds it before any Rock
    // Ridge entry.
    std::string longId(223, 'I');
    EXPECT_EQ(AddStatus(root_, false, longId.c_str(), nullptr), ORV_ERROR_INVALID_PARAMETER);
    // An identifier leaving no room for PX and CE.
    std::string idNoRoom(180, 'I');
    // The padded header takes 33 + 180 + 1 = 214 bytes. PX alone would still fit, 250, but with CE
    // the record would need 278.
    EXPECT_EQ(AddStatus(root_, false, idNoRoom.c_str(), "n"), ORV_ERROR_INVALID_PARAMETER);
    // The entry's own length byte is 0, less than its four-byte header, so the caller's PX cannot
    // be measured or copied.
    uint8_t badPx[4] = {'P', 'X', 0, 1};
    EXPECT_EQ(AddStatus(root_, false, "X.;1", "x", badPx), ORV_ERROR_INVALID_PARAMETER);
    ORV_HANDLE n = 0;
    EXPECT_EQ(orvAddRockRidgeTreeNode(root_, 0, 0, nullptr, nullptr, "X", nullptr, 1, nullptr, nullptr, &n),
              ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvAddRockRidgeTreeNode(root_, 0, 0, nullptr, kDate, nullptr, nullptr, 1, nullptr, nullptr, &n),
              ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvAddRockRidgeTreeNode(0, 0, 0, nullptr, kDate, "X", nullptr, 1, nullptr, nullptr, &n),
              ORV_ERROR_INVALID_PARAMETER);
    // The host file is looked up when the node is added, so a missing path fails here with the
    // system's status 2 and not later in the build.
    EXPECT_EQ(orvAddRockRidgeTreeNode(root_, 0, 0, "/nonexistent/orv/file", kDate, "X", nullptr, 1, nullptr, nullptr,
                                      &n),
              2u);
    // A file node cannot be a parent; only directories take children. This accepted file is also
    // the third record counted at the end, after '.' and '..'.
    ORV_HANDLE file = Add(root_, false, "F.;1", nullptr, 1);
    EXPECT_EQ(orvAddRockRidgeTreeNode(file, 0, 0, nullptr, kDate, "X", nullptr, 1, nullptr, nullptr, &n),
              ORV_ERROR_INVALID_PARAMETER);
    // Nothing refused reached the tree.
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    EXPECT_EQ(Records(Extent(18, 2048), flat).size(), 3u);
}

// A name that does not fit the record whole starts there, in an NM entry beside PX and the CE entry,
// and continues in the continuation area; readers that follow no CE entry still see its start.
TEST_F(ImageBuilder, LongNamesContinueInAContinuationArea) {
    std::string name255(255, 'x'), name200(200, 'y'), name140(140, 'z');
    // A different first letter makes the start of the name recognisable, so the record's part
    // cannot be confused with the continuation.
    name255[0] = 'A';
    uint8_t extra[100] = {'T', 'F', 100, 1};
    ORV_HANDLE a = Add(root_, false, "A.;1", name255.c_str(), 1);
    ORV_HANDLE b = Add(root_, false, "B.;1", name200.c_str(), 2, false, nullptr, nullptr, extra);
    Add(root_, false, "BB.;1", name140.c_str(), 2);  // fits the record whole
    std::vector<ORV_HANDLE> many;
    for (int i = 0; i < 20; ++i) many.push_back(Add(root_, false, std::string("C").append(std::to_string(i)).append(".;1").c_str(), name255.c_str(), 3));
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    Block pvd = Read(16);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(Vexl::LoadLe32(pvd.data() + 158), Vexl::LoadLe32(pvd.data() + 166)), flat);
    ASSERT_EQ(recs.size(), 25u);
    // "A.;1": 38 bytes of header, then NM with the name's first 147 bytes (CONTINUE), PX 36 and CE 28:
    // the record's 254 bytes.
    const uint8_t* r = recs[2].p;
    EXPECT_EQ(r[0], 254);
    // 0x98 is 152: 5 bytes of NM header plus 147 characters. The last byte of the five is the
    // CONTINUE flag, and 38 + 152 puts PX at 190 and CE at 226.
    ASSERT_EQ(std::memcmp(r + 38, "NM\x98\x01\x01", 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 43), 147), name255.substr(0, 147));
    EXPECT_EQ(std::memcmp(r + 190, "PX\x24\x01", 4), 0);
    const uint8_t* ce = r + 226;
    ASSERT_EQ(std::memcmp(ce, "CE\x1c\x01", 4), 0);
    uint32_t lba = Vexl::LoadLe32(ce + 4), off = Vexl::LoadLe32(ce + 12), len = Vexl::LoadLe32(ce + 20);
    EXPECT_EQ(lba, Vexl::LoadLe32(pvd.data() + 158) + 3);  // the block of the ER entry, after the root's
    // The ER entry fills the first 237 bytes of this block, so the first continued name follows it
    // directly.
    EXPECT_EQ(off, 237u);
    EXPECT_EQ(len, 108u + 5);
    Block area = Read(lba);
    // 0x71 is 113: 5 header bytes plus the remaining 255 - 147 = 108 characters. The flag is now 0
    // because the name ends here.
    EXPECT_EQ(std::memcmp(area.data() + off, "NM\x71\x01\x00", 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + off + 5), 108), name255.substr(147));
    // B's area holds the rest of its name and then the extra entry.
    const uint8_t* rb = recs[3].p;
    EXPECT_EQ(std::memcmp(rb + 38, "NM\x98\x01\x01", 5), 0);
    const uint8_t* ceb = rb + 226;
    uint32_t lbaB = Vexl::LoadLe32(ceb + 4), offB = Vexl::LoadLe32(ceb + 12), lenB = Vexl::LoadLe32(ceb + 20);
    // 200 - 147 leaves 53 characters, plus 5 bytes of NM header and the 100-byte extra entry: 158
    // bytes behind one CE entry. The extra entry therefore starts 58 bytes, 0x3A, into the area.
    EXPECT_EQ(lenB, 53u + 5 + 100);
    Block areaB = Read(lbaB);
    ASSERT_LE(offB + lenB, 2048u);
    EXPECT_EQ(std::memcmp(areaB.data() + offB, "NM\x3a\x01\x00", 5), 0);
    EXPECT_EQ(std::memcmp(areaB.data() + offB + 58, extra, 100), 0);
    // BB's name fits whole: no CE entry.
    const uint8_t* rbb = recs[4].p;
    // 33 + 5 characters of identifier, NM with 5 + 140 bytes, PX 36 and one pad byte make 220,
    // which leaves no need to split.
    EXPECT_EQ(rbb[0], 38 + 145 + 36 + 1);
    EXPECT_EQ(std::memcmp(rbb + 38, "NM\x91\x01\x00", 5), 0);
    // Areas never cross a block edge; the extra blocks stand before the path tables.
    uint32_t lastArea = 0;
    for (size_t i = 5; i < recs.size(); ++i) {
        // The CE entry stands at 226 for five- and six-character identifiers alike, as a longer
        // identifier leaves less of the name in the record.
        const uint8_t* c = recs[i].p + 226;
        ASSERT_EQ(std::memcmp(c, "CE", 2), 0) << recs[i].id();
        EXPECT_LE(Vexl::LoadLe32(c + 12) + Vexl::LoadLe32(c + 20), 2048u) << recs[i].id();
        lastArea = std::max(lastArea, Vexl::LoadLe32(c + 4));
        Block areaC = Read(Vexl::LoadLe32(c + 4));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&areaC[Vexl::LoadLe32(c + 12) + 5]), 108), name255.substr(147));
    }
    // 237 bytes of ER, 113 for A and 158 for B make 508; twenty more areas of at least 113 bytes
    // add 2260, so a single block of 2048 cannot hold them.
    EXPECT_GT(lastArea, lba) << "the areas take more than one block";
    EXPECT_EQ(Vexl::LoadLe32(pvd.data() + 140), lastArea + 1);
    uint32_t at = 0;
    EXPECT_EQ(orvGetFileLocation(a, &at), 0u);
    EXPECT_EQ(orvGetFileLocation(b, &at), 0u);
}

TEST_F(ImageBuilder, EmptyIdentifierBecomesUnderscore) {
    // A node without an identifier is accepted and gets a single underscore, with no version
    // added, so its record can still be found by name.
    Add(root_, false, "", "e");
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, 2048), flat);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].id(), "_");
}

TEST_F(ImageBuilder, DirectoryExtentSpansBlocksAndNoRecordEndsOnABlockEdge) {
    // 46-byte records (9-char identifier + PX): the extent must hold every record whole.
    char id[16];
    for (int i = 0; i < 200; ++i) {
        std::snprintf(id, sizeof id, "F%04d.DAT", i);
        Add(root_, false, id, nullptr, 1);
    }
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    Block r = Read(18);
    // The directory's length is taken from its own '.' record, bytes 10 to 13, which lets the test
    // read the extent without knowing its block count.
    uint32_t length = Vexl::LoadLe32(r.data() + 10);
    EXPECT_EQ(length % 2048, 0u);
    EXPECT_GT(length, 2048u * 4);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, length), flat);
    ASSERT_EQ(recs.size(), 202u);
    for (auto& rec : recs) {
        // A record takes 33 + 9 + 36 = 78 bytes. After the 176 bytes of '.' and '..', the 24th
        // would end at 176 + 24 * 78 = 2048 exactly. The strict comparison requires it to move to
        // the next block, leaving at least one zero byte to end the list.
        EXPECT_LT(rec.offset % 2048 + rec.p[0], 2048u) << rec.id();
    }
    // Starts at 3 so that '.' and '..' are left out. The identifiers have equal length and form,
    // so comparing plain strings matches the directory order here.
    for (size_t i = 3; i < recs.size(); ++i) EXPECT_LT(recs[i - 1].id(), recs[i].id());
}

TEST_F(ImageBuilder, PathTablesOrderByLevelParentAndIdentifier) {
    ORV_HANDLE b = Add(root_, true, "B");
    Add(root_, true, "AB");
    ORV_HANDLE d = b;
    // Builds a single chain under B down to level 8, counting the root as level 1. A is added
    // afterwards, so its place before L3 in the table comes from sorting and not from the order of
    // the calls.
    for (int level = 3; level <= 8; ++level) d = Add(d, true, std::string("L").append(std::to_string(level)).c_str());
    Add(b, true, "A");
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    Block pvd = Read(16);
    uint32_t size = Vexl::LoadLe32(pvd.data() + 132);
    uint32_t lLBA = Vexl::LoadLe32(pvd.data() + 140), mLBA = Vexl::LoadBe32(pvd.data() + 148);
    Block l = Read(lLBA), m = Read(mLBA);
    struct Ptr {
        std::string id;
        uint16_t parent;
        uint32_t extent;
    };
    std::vector<Ptr> table;
    for (uint32_t at = 0; at < size;) {
        uint8_t n = l[at];
        table.push_back({std::string(reinterpret_cast<char*>(&l[at + 8]), n), Vexl::LoadLe16(&l[at + 6]), Vexl::LoadLe32(&l[at + 2])});
        // Both tables hold the same entries at the same offsets, so one index walks both and only
        // the byte order differs.
        EXPECT_EQ(Vexl::LoadBe32(&m[at + 2]), Vexl::LoadLe32(&l[at + 2]));
        EXPECT_EQ((m[at + 6] << 8) | m[at + 7], Vexl::LoadLe16(&l[at + 6]));
        // An entry is 8 bytes plus the identifier, rounded up to even. Lengths 1 and 2 both give
        // 10: (1 + 9) & ~1 is 10 and (2 + 9) & ~1 is 10.
        at += (n + 9) & ~1u;
    }
    ASSERT_EQ(table.size(), 10u);
    std::vector<std::string> ids;
    for (auto& t : table) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{std::string(1, '\0'), "AB", "B", "A", "L3", "L4", "L5", "L6", "L7",
                                             "L8"}));
    // Parents are entry numbers counted from 1, while the vector counts from 0. B is table[2] and
    // thus number 3, and L7 is table[8], number 9.
    EXPECT_EQ(table[1].parent, 1);
    EXPECT_EQ(table[2].parent, 1);
    EXPECT_EQ(table[3].parent, 3);  // A under B
    EXPECT_EQ(table[4].parent, 3);  // L3 under B
    EXPECT_EQ(table[9].parent, 9);  // L8 under L7
    // Each directory's extent in the table is the one its '.' record names.
    for (auto& t : table) EXPECT_EQ(Vexl::LoadLe32(Read(t.extent).data() + 2), t.extent) << t.id;
}

TEST_F(ImageBuilder, DotDotRecordsDescribeTheParent) {
    ORV_HANDLE sub = Add(root_, true, "SUB", "sub");
    Add(sub, false, "F.;1", "f", 1);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    auto rootRecs = Records(Extent(18, 2048), flat);
    uint32_t subLBA = Vexl::LoadLe32(rootRecs[2].p + 2);
    std::vector<uint8_t> flat2;
    auto subRecs = Records(Extent(subLBA, 2048), flat2);
    ASSERT_EQ(subRecs.size(), 3u);
    // A subdirectory's '.' has only PX. The SP and CE entries seen in the root's '.' are not
    // repeated, which is why it is 70 bytes and not 106.
    EXPECT_EQ(subRecs[0].p[0], 34 + 36);  // '.' : header and PX
    EXPECT_EQ(Vexl::LoadLe32(subRecs[0].p + 2), subLBA);
    EXPECT_EQ(subRecs[1].p[0], 34 + 36);  // '..': the root's extent, its own length
    EXPECT_EQ(Vexl::LoadLe32(subRecs[1].p + 2), 18u);
    EXPECT_EQ(Vexl::LoadLe32(subRecs[1].p + 10), 2048u);
    // Byte 19 is the second byte of the date that starts at 18.
    EXPECT_NE(subRecs[1].p[19], 0);  // month of a real date
}

TEST_F(ImageBuilder, ZeroFilesAndCallerServedFiles) {
    ORV_HANDLE z1 = Add(root_, false, "Z1.;1", nullptr, 0);
    ORV_HANDLE z2 = Add(root_, false, "Z2.;1", nullptr, 0);
    ORV_HANDLE v = Add(root_, false, "Z3.;1", nullptr, 5000);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    uint32_t at = Location(v);
    // Empty files take no block, so both get the address where the next file's data begins.
    EXPECT_EQ(Location(z1), at);
    EXPECT_EQ(Location(z2), at);
    // 5000 bytes need three blocks: two hold 4096, and the third holds the remaining 904.
    EXPECT_EQ(Size(), at + 3);
    ORV_BLOCK_ORIGIN origin;
    Block b(2048, 0xCC);
    ASSERT_EQ(orvGetImageData(fs_, at + 2, b.data(), &origin), 0u);
    EXPECT_EQ(b, Block(2048, 0));
    // A file with a size but no host path has no data behind it. Its blocks read as zeros, and the
    // origin text tells the caller that they stand for a virtual file.
    EXPECT_STREQ(origin.Text, "Virtual file");
    ASSERT_EQ(orvGetImageData(fs_, 18, b.data(), &origin), 0u);
    EXPECT_STREQ(origin.Text, "ISO9660 Directories");
    Read(at + 3, ORV_ERROR_INVALID_PARAMETER);
}

TEST_F(ImageBuilder, HostFilesReadInAnyOrder) {
    // The sizes probe the rounding to blocks: 2049 bytes just spill into a second block, 6143 stop
    // one byte short of filling three, and 70 blocks plus 5 bytes make 71.
    std::string small = HostFile(2049, 1), exact = HostFile(2048 * 3 - 1, 9), big = HostFile(2048 * 70 + 5, 3);
    ORV_HANDLE a = Add(root_, false, "A.;1", nullptr, 0, false, small.c_str());
    ORV_HANDLE b = Add(root_, false, "B.;1", nullptr, 0, false, exact.c_str());
    ORV_HANDLE c = Add(root_, false, "C.;1", nullptr, 0, false, big.c_str());
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // Repeats the formula of HostFile for one block. Bytes past the file's end stay 0, so the
    // padding of the last block is checked as well.
    auto expected = [](uint8_t seed, size_t size, uint32_t block) {
        Block e(2048, 0);
        for (size_t i = 0; i < 2048 && block * 2048 + i < size; ++i)
            e[i] = static_cast<uint8_t>(seed + (block * 2048 + i) * 7);
        return e;
    };
    EXPECT_EQ(Location(b), Location(a) + 2);
    EXPECT_EQ(Location(c), Location(b) + 3);
    // Backwards over everything, then forwards, then jumping between files.
    uint32_t end = Size();
    EXPECT_EQ(end, Location(c) + 71);
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < end - Location(a); ++i) {
            // The first pass runs from the last block of the image down to the first block of A,
            // the second upwards. The data of the three files is contiguous, so the location
            // comparison below finds the file a block belongs to.
            uint32_t lba = pass == 0 ? end - 1 - i : Location(a) + i;
            Block got = Read(lba);
            Block want = lba < Location(b)   ? expected(1, 2049, lba - Location(a))
                         : lba < Location(c) ? expected(9, 2048 * 3 - 1, lba - Location(b))
                                             : expected(3, 2048 * 70 + 5, lba - Location(c));
            EXPECT_EQ(got, want) << lba;
        }
    }
    // These reads leave a file and return to it, so data kept from an earlier read must not be
    // served for another file or position.
    EXPECT_EQ(Read(Location(c) + 40), expected(3, 2048 * 70 + 5, 40));
    EXPECT_EQ(Read(Location(a) + 1), expected(1, 2049, 1));
    EXPECT_EQ(Read(Location(c) + 41), expected(3, 2048 * 70 + 5, 41));
    ORV_BLOCK_ORIGIN origin;
    Block blk(2048);
    ASSERT_EQ(orvGetImageData(fs_, Location(a), blk.data(), &origin), 0u);
    EXPECT_EQ(std::string(origin.Text), small);
}

TEST_F(ImageBuilder, HostFileRemovedAfterTheBuildFailsTheRead) {
    std::string path = HostFile(100, 1);
    ORV_HANDLE a = Add(root_, false, "A.;1", nullptr, 0, false, path.c_str());
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // The build records only the layout; the data is read from the host file when a block is asked
    // for, so removing it now shows up as status 2 at the read.
    unlink(path.c_str());
    Block b(2048);
    EXPECT_EQ(orvGetImageData(fs_, Location(a), b.data(), nullptr), 2u);
}

// A host file that became shorter than its laid-out size is not padded with zeros: the block fails
// with ORV_ERROR_PARTIAL_COPY, its origin naming the file.
TEST_F(ImageBuilder, HostFileShortenedAfterTheBuildFailsTheRead) {
    std::string path = HostFile(5000, 1);
    ORV_HANDLE a = Add(root_, false, "A.;1", nullptr, 0, false, path.c_str());
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    ASSERT_EQ(truncate(path.c_str(), 3000), 0);
    // The file is read ahead as a whole here: its first block already meets the short read.
    Block b(2048);
    ORV_BLOCK_ORIGIN origin{};
    EXPECT_EQ(orvGetImageData(fs_, Location(a), b.data(), &origin), ORV_ERROR_PARTIAL_COPY);
    // The origin is filled in although the read failed, so a caller can report which file caused
    // it.
    EXPECT_STREQ(origin.Text, path.c_str());
    EXPECT_EQ(orvGetImageData(fs_, Location(a) + 1, b.data(), nullptr), ORV_ERROR_PARTIAL_COPY);
}

TEST_F(ImageBuilder, FileSizeLimits) {
    char path[] = "/tmp/orv_image_big_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    temp_.push_back(path);
    // ftruncate makes a sparse file, so the test needs no real space for it. 4 << 30 is 2^32, one
    // more than a 32-bit data length can hold.
    ASSERT_EQ(ftruncate(fd, 4ll << 30), 0);
    ORV_HANDLE n = 0;
    EXPECT_EQ(orvAddRockRidgeTreeNode(root_, 0, 0, path, kDate, "BIG.;1", nullptr, 0, nullptr, nullptr, &n),
              ORV_ERROR_INVALID_DATA_SIZE);
    ASSERT_EQ(ftruncate(fd, 3ll << 30), 0);
    close(fd);
    EXPECT_EQ(orvAddRockRidgeTreeNode(root_, 0, 0, path, kDate, "BIG.;1", nullptr, 0, nullptr, nullptr, &n), 0u);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // 3 GiB divided by 2048 is 3 << 19 blocks. The file is the only one with data and therefore
    // ends the image.
    EXPECT_EQ(Size(), Location(n) + (3u << 19));
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, 2048), flat);
    EXPECT_EQ(Vexl::LoadLe32(recs[2].p + 10), 3u << 30);
}

// ---------------------------------------------------------------- El Torito

struct BootCase {
    const char* name;
    uint32_t bootable, noEmulation;
    uint8_t media;
    // Zero for count asks the library to work out the value; other values are taken over.
    uint16_t segment, count;
    // Size of the virtual boot file. It decides the media type under emulation and the sector
    // count without emulation, when the caller gives none.
    uint32_t fileBytes;
    uint8_t wantIndicator, wantMedia;
    uint16_t wantSegment, wantCount;
};

// Runs the cases as parameters on the ImageBuilder fixture, so each case starts with its own empty
// file system.
class ElTorito : public ImageBuilder, public ::testing::WithParamInterface<BootCase> {};

TEST_P(ElTorito, CatalogEntry) {
    const BootCase& c = GetParam();
    ORV_HANDLE f = Add(root_, false, "BOOT.IMG;1", "boot.img", c.fileBytes);
    ASSERT_EQ(orvAddISO9660BootImageFile(fs_, c.bootable, c.noEmulation, c.media, c.segment, c.count, f), 0u);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // A boot image puts a boot record in block 17. That moves the terminator to 18 and the catalog
    // to 19; the boot record names the catalog's block at byte 71.
    Block br = Read(17);
    EXPECT_EQ(br[0], 0);
    EXPECT_EQ(std::memcmp(br.data() + 1, "CD001\x01", 6), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&br[7])), "EL TORITO SPECIFICATION");
    EXPECT_EQ(Vexl::LoadLe32(br.data() + 71), 19u);
    EXPECT_EQ(Read(18)[0], 255);
    Block cat = Read(19);
    // The first 32 bytes of the catalog are the validation entry, so the default boot entry starts
    // here.
    const uint8_t* e = cat.data() + 32;
    EXPECT_EQ(e[0], c.wantIndicator);
    EXPECT_EQ(e[1], c.wantMedia);
    EXPECT_EQ(Vexl::LoadLe16(e + 2), c.wantSegment);
    EXPECT_EQ(Vexl::LoadLe16(e + 6), c.wantCount);
    EXPECT_EQ(Vexl::LoadLe32(e + 8), Location(f));
    EXPECT_EQ(cat[64], 0);  // one entry: no section follows
}

// Without emulation the count is the file size in 512-byte sectors: 3 * 2048 / 512 = 12. With
// emulation it is 1, and the media type follows from the exact floppy sizes 1228800, 1474560 and
// 2949120, or 0 for another size. A given media type is dropped when there is no emulation, while
// segment and count are kept.
INSTANTIATE_TEST_SUITE_P(
    Entries, ElTorito,
    ::testing::Values(BootCase{"NoEmulation3LBs", 1, 1, 0, 0, 0, 3 * 2048, 0x88, 0, 0, 12},
                      BootCase{"Floppy144", 1, 0, 0, 0, 0, 1474560, 0x88, 2, 0, 1},
                      BootCase{"Floppy12", 0, 0, 0, 0, 0, 1228800, 0x00, 1, 0, 1},
                      BootCase{"Floppy288", 1, 0, 0, 0, 0, 2949120, 0x88, 3, 0, 1},
                      BootCase{"OtherSizeEmulation", 1, 0, 0, 0, 0, 4096, 0x88, 0, 0, 1},
                      BootCase{"GivenValues", 1, 0, 4, 0x07C0, 4, 4096, 0x88, 4, 0x07C0, 4},
                      BootCase{"NoEmulationIgnoresMedia", 1, 1, 4, 0x07C0, 4, 4096, 0x88, 0, 0x07C0, 4},
                      // 40 MB boot file: 81920 sectors do not fit 16 bits; the count stays at the maximum.
                      BootCase{"LargeNoEmulationClamped", 1, 1, 0, 0, 0, 40u << 20, 0x88, 0, 0, 0xFFFF}),
    [](const ::testing::TestParamInfo<BootCase>& i) { return std::string(i.param.name); });

TEST_F(ImageBuilder, SixteenEntriesFormASectionAndTheSeventeenthIsRefused) {
    std::vector<ORV_HANDLE> files;
    for (int i = 0; i < 16; ++i) {
        std::string id = std::string("B").append(std::to_string(i)).append(".BIN;1");
        // File i has i + 1 blocks, which gives each entry its own sector count, 4 * (i + 1), and
        // lets the checks below notice swapped entries.
        files.push_back(Add(root_, false, id.c_str(), nullptr, 2048 * (i + 1)));
        ASSERT_EQ(orvAddISO9660BootImageFile(fs_, i % 2 == 0, 1, 0, 0, 0, files.back()), 0u);
    }
    EXPECT_EQ(orvAddISO9660BootImageFile(fs_, 1, 1, 0, 0, 0, files[0]), ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvAddISO9660BootImageFile(fs_, 1, 1, 0, 0, 0, root_), ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvAddISO9660BootImageFile(fs_, 1, 1, 0, 0, 0, 0), ORV_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    Block cat = Read(19);
    // Validation entry: header 1, platform 0, "ORV_SDK", key bytes, words summing to 0.
    EXPECT_EQ(cat[0], 1);
    EXPECT_EQ(cat[1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&cat[4])), "ORV_SDK");
    EXPECT_EQ(cat[30], 0x55);
    EXPECT_EQ(cat[31], 0xAA);
    // The sum is cut to 16 bits at each step, so the words including the checksum must add up to a
    // multiple of 65536.
    uint16_t sum = 0;
    for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Vexl::LoadLe16(&cat[i]));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(cat[32], 0x88);
    EXPECT_EQ(Vexl::LoadLe32(&cat[40]), Location(files[0]));
    // Final section header with the 15 further entries.
    EXPECT_EQ(cat[64], 0x91);
    EXPECT_EQ(cat[65], 0);
    EXPECT_EQ(Vexl::LoadLe16(&cat[66]), 15);
    for (int i = 1; i < 16; ++i) {
        // Entry i of the section is at 96 + 32 * (i - 1), so the fifteenth starts at 544 and ends
        // at 576. The rest of the block must be zero.
        const uint8_t* e = &cat[96 + 32 * (i - 1)];
        EXPECT_EQ(e[0], i % 2 == 0 ? 0x88 : 0x00);
        EXPECT_EQ(Vexl::LoadLe16(e + 6), 4 * (i + 1));
        EXPECT_EQ(Vexl::LoadLe32(e + 8), Location(files[i]));
    }
    EXPECT_TRUE(std::all_of(cat.begin() + 96 + 32 * 15, cat.end(), [](uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------- directory records and handles

TEST_F(ImageBuilder, FindDirectoryRecordSearchesTheRoot) {
    ORV_HANDLE sub = Add(root_, true, "SUB");
    ORV_HANDLE inner = Add(sub, false, "INNER.;1", nullptr, 1);
    ORV_HANDLE bm = Add(root_, false, "BM_MBR.", "bm_mbr", 512);
    uint32_t lba = 0, off = 0;
    // A record has a position only after the layout, so asking before the build is a wrong state,
    // not a wrong parameter.
    EXPECT_EQ(orvFindDirectoryRecord(bm, &lba, &off), ORV_ERROR_INVALID_STATE);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    ASSERT_EQ(orvFindDirectoryRecord(bm, &lba, &off), 0u);
    EXPECT_EQ(lba, 18u);
    Block d = Read(18);
    // The result is a block and a byte offset in it, enough for a caller to patch the record in
    // place.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&d[off + 33]), d[off + 32]), "BM_MBR.");
    EXPECT_EQ(Vexl::LoadLe32(&d[off + 2]), Location(bm));
    // The node is valid and laid out, but its record is in SUB; only children of the root are
    // searched.
    EXPECT_EQ(orvFindDirectoryRecord(inner, &lba, &off), ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvFindDirectoryRecord(bm, nullptr, &off), ORV_ERROR_INVALID_PARAMETER);
}

TEST_F(ImageBuilder, HandlesOfDestroyedFileSystemsAreRefused) {
    ORV_HANDLE f = Add(root_, false, "F.;1", nullptr, 1);
    ORV_HANDLE other = 0, otherRoot = 0;
    ASSERT_EQ(orvCreateRockRidgeFileSystem(0, kDate, &other), 0u);
    ASSERT_EQ(orvGetFileSystemRootNode(other, &otherRoot), 0u);
    // A boot file of another image cannot be referenced.
    EXPECT_EQ(orvAddISO9660BootImageFile(other, 1, 1, 0, 0, 0, f), ORV_ERROR_INVALID_PARAMETER);
    // Destroying zeroes the caller's variable, so a copy is needed to show that the old handle
    // value itself is refused afterwards. Destroying the zeroed variable again succeeds and does
    // nothing.
    ORV_HANDLE keep = other;
    ASSERT_EQ(orvDestroyFileSystem(&other), 0u);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(orvDestroyFileSystem(&other), 0u);
    EXPECT_EQ(orvBuildImage(keep), ORV_ERROR_INVALID_PARAMETER);
    uint32_t lba;
    // Node handles end with their file system: the root node was never released separately but is
    // refused too.
    EXPECT_EQ(orvGetFileLocation(otherRoot, &lba), ORV_ERROR_INVALID_PARAMETER);
    ORV_HANDLE n = 0;
    EXPECT_EQ(orvAddRockRidgeTreeNode(otherRoot, 1, 0, nullptr, kDate, "D", nullptr, 0, nullptr, nullptr, &n),
              ORV_ERROR_INVALID_PARAMETER);
    // The file system handle is not a node handle, nor the other way round.
    EXPECT_EQ(orvGetFileLocation(fs_, &lba), ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvBuildImage(root_), ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvDestroyFileSystem(nullptr), ORV_ERROR_INVALID_PARAMETER);
    Block b(2048);
    // A missing output buffer has its own status, different from the one for a bad handle.
    EXPECT_EQ(orvGetImageData(fs_, 0, nullptr, nullptr), ORV_ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(ImageBuilder, RebuildAfterTheTreeChanged) {
    Add(root_, false, "A.;1", nullptr, 4096);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    uint32_t first = Size();
    ORV_HANDLE d = Add(root_, true, "D");
    Add(d, false, "B.;1", nullptr, 2048);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    EXPECT_EQ(Size(), first + 2);  // one more directory block and one more file block
    // The descriptor must show the new size as well, so it is written afresh by the second build.
    EXPECT_EQ(Vexl::LoadLe32(Read(16).data() + 80), Size());
}

// Directory blocks are laid out when read: any order of reading gives the same image, continuation
// areas included.
TEST_F(ImageBuilder, DirectoryBlocksAreTheSameInAnyReadOrder) {
    // With the identifier in front, the Rock Ridge names pass 230 characters and do not fit their
    // records, so the reads also cover continuation areas.
    const std::string longName(230, 'n');
    for (int d = 0; d < 4; ++d) {
        const std::string id = "D" + std::to_string(d);
        ORV_HANDLE dir = Add(root_, true, id.c_str(), (id + longName).c_str());
        ORV_HANDLE sub = Add(dir, true, "S");
        for (int f = 0; f < 30 + d * 20; ++f) {
            const std::string file = "F" + std::to_string(f) + ".;1";
            // Odd files go to the directory and even ones to its subdirectory, while the count
            // grows from 30 to 90. The extents therefore differ in their number of blocks.
            Add(f % 2 ? dir : sub, false, file.c_str(), (file + longName).c_str(), 100);
        }
    }
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    const uint32_t size = Size();
    std::vector<Block> forward;
    for (uint32_t lba = 0; lba < size; ++lba) forward.push_back(Read(lba));
    // The decrement inside the condition lets an unsigned counter run down to 0 and stop; a test
    // for >= 0 would never end.
    for (uint32_t lba = size; lba-- > 0;) EXPECT_EQ(Read(lba), forward[lba]) << "LBA " << lba;
    for (uint32_t step = 0; step < size; ++step) {
        // 7919 is prime, so unless the size is a multiple of it, this visits every block exactly
        // once in a scattered order.
        const uint32_t lba = (step * 7919) % size;
        EXPECT_EQ(Read(lba), forward[lba]) << "LBA " << lba;
    }
}

// A tree changed after the build is not served from the old layout: the build must be run again.
TEST_F(ImageBuilder, DirectoryBlocksOfATreeChangedSinceTheBuildAreRefused) {
    ORV_HANDLE a = Add(root_, false, "A.;1", nullptr, 10);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // The root record in the descriptor starts at 156 and its extent field two bytes later.
    const uint32_t rootLba = Vexl::LoadLe32(Read(16).data() + 158);
    const Block before = Read(rootLba);
    Add(root_, false, "B.;1", nullptr, 10);
    // Adding a node is enough to invalidate the old directory blocks. Serving them would give an
    // image whose directories do not match the tree.
    Read(rootLba, ORV_ERROR_INVALID_STATE);
    uint32_t lba = 0, offset = 0;
    EXPECT_EQ(orvFindDirectoryRecord(a, &lba, &offset), ORV_ERROR_INVALID_STATE);
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    EXPECT_EQ(Records(Extent(rootLba, 2048), flat).size(), 4u);
    EXPECT_NE(Read(rootLba), before);
    EXPECT_EQ(orvFindDirectoryRecord(a, &lba, &offset), 0u);
}

// Uses TEST and not the fixture, because the fixture's set-up would already have initialised the
// library.
TEST(ImageBuilderLibrary, NeedsInitialisation) {
    ORV_HANDLE fs = 0;
    EXPECT_EQ(orvCreateRockRidgeFileSystem(1, kDate, &fs), ORV_ERROR_INVALID_STATE);
    EXPECT_EQ(fs, 0u);
    // The handle 1 belongs to nothing, yet the answer is the state error: the initialisation check
    // comes before the handle check.
    EXPECT_EQ(orvBuildImage(1), ORV_ERROR_INVALID_STATE);
    ASSERT_EQ(orvInit(0, 0, nullptr), 0u);
    EXPECT_EQ(orvCreateRockRidgeFileSystem(1, nullptr, &fs), ORV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(orvCreateRockRidgeFileSystem(1, kDate, nullptr), ORV_ERROR_INVALID_PARAMETER);
    orvDone();
}

// ---------------------------------------------------------------- identifier maker

struct NameCase {
    uint32_t relaxed, directory;
    const char* host;
    // Expected result of TruncateName. For files it includes the version ";1", which
    // MakeISO9660Name leaves out.
    const char* want;
};

// Strict names are cut to 8 characters plus a 3-character extension, strict directories to 8. A
// relaxed file name has up to 28 characters before ";1", for example 24 + dot + 3, and the relaxed
// directory here has 30. Letters become upper case and bytes that are not allowed become
// underscores; in a file name the first dot is kept and a later one replaced, as in A.B_C.
TEST(ImageIdentifierMaker, Rules) {
    const NameCase cases[] = {
        {0, 0, "readme.html", "README.HTM;1"},
        {1, 0, "readme.html", "README.HTM;1"},
        {0, 1, "program files", "PROGRAM_"},
        {1, 1, "program files", "PROGRAM_FILES"},
        {0, 0, "", "______.;1"},
        {0, 0, "Makefile", "MAKEFILE.;1"},
        {0, 0, "a.b.c", "A.B_C;1"},
        {1, 0, "archive.tar.gz", "ARCHIVE.TAR;1"},
        {1, 0, "a-very-long-file-name-that-goes-on-and-on.txt", "A_VERY_LONG_FILE_NAME_TH.TXT;1"},
        {1, 0, "no_extension_but_a_very_long_name_indeed", "NO_EXTENSION_BUT_A_VERY_LON.;1"},
        {1, 1, "a.directory.with.dots.and.a.long.name", "ADIRECTORYWITHDOTSANDALONGNAME"},
        {0, 1, "ab.cdefghij", "ABCDEFGH"},
        {0, 1, "a.b.c", "AB_C"},
        {1, 0, "\xc3\xa9t\xc3\xa9.txt", "__T__.TXT;1"},
    };
    ASSERT_EQ(orvInit(0, 0, nullptr), 0u);
    for (const NameCase& c : cases) {
        ORV_HANDLE h = 0;
        ASSERT_EQ(orvCreateRockRidgeFileSystem(c.relaxed, kDate, &h), 0u);
        char out[64];
        Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(h);
        // The result is used with the returned length, so the test does not rely on a terminating
        // zero in out.
        uint32_t n = fs->TruncateName(out, c.directory, c.host);
        EXPECT_EQ(std::string(out, n), c.want) << c.host << " relaxed " << c.relaxed << " dir " << c.directory;
        char16_t wide[128], made[64];
        size_t i = 0;
        for (; c.host[i] != 0; ++i) wide[i] = static_cast<uint8_t>(c.host[i]);
        wide[i] = 0;
        ASSERT_EQ(fs->MakeISO9660Name(wide, c.directory, made, 64), 0u);
        std::string want = c.want;
        // Removes the two characters ";1" from the expected file name, since the wide variant
        // gives the name without a version.
        if (!c.directory) want = want.substr(0, want.size() - 2);
        std::string got;
        for (size_t k = 0; made[k] != 0; ++k) got += static_cast<char>(made[k]);
        // The host name is widened byte by byte, which does not decode UTF-8. For the accented
        // name only the success of the call is checked.
        if (c.host[0] != '\xc3') {
            EXPECT_EQ(got, want) << c.host;
        }
        orvDestroyFileSystem(&h);
    }
    orvDone();
}

TEST(ImageIdentifierOrder, CompareNames) {
    // The shorter name is compared as if filled up with blanks, so a trailing blank makes no
    // difference and the result is 0.
    EXPECT_EQ(Corv_CompareIdentifiers("ABC", 3, true, "ABC ", 4, true), 0);
    EXPECT_LT(Corv_CompareIdentifiers("A.TXT;1", 7, false, "AB.C;1", 6, false), 0);
    // A has no extension, which counts as blanks and sorts before TXT, although ';' is above '.'
    // in ASCII.
    EXPECT_LT(Corv_CompareIdentifiers("A;1", 3, false, "A.TXT;1", 7, false), 0);
    EXPECT_LT(Corv_CompareIdentifiers("F.;2", 4, false, "F.;1", 4, false), 0);  // higher version first
    EXPECT_GT(Corv_CompareIdentifiers("B", 1, true, "AB", 2, true), 0);
}

}  // namespace

namespace {

TEST_F(ImageBuilder, RepeatedIdentifiersAreRenamedAndNamesKept) {
    ORV_HANDLE a = Add(root_, false, "README.TXT;1", "readme.txt", 1);
    ORV_HANDLE b = Add(root_, false, "README.TXT;1", "ReadMe.txt", 2);
    ORV_HANDLE c = Add(root_, false, "README.TXT;1", "README.txt", 3);
    // This identifier takes the first candidate away, so the renamed files must skip _1 and become
    // README_2 and README_3.
    Add(root_, false, "README_1.TXT;1", "taken", 4);
    std::string longId(40, 'L');
    Add(root_, true, longId.c_str(), "d1");
    // The suffix replaces the end of a long identifier instead of extending it: 38 letters plus
    // "_1" keep the length of 40.
    ORV_HANDLE d2 = Add(root_, true, longId.c_str(), "d2");
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, 2048), flat);
    std::vector<std::string> ids;
    for (size_t i = 2; i < recs.size(); ++i) ids.push_back(recs[i].id());
    EXPECT_EQ(ids, (std::vector<std::string>{longId, std::string(38, 'L') + "_1", "README.TXT;1", "README_1.TXT;1",
                                             "README_2.TXT;1", "README_3.TXT;1"}));
    // The first added keeps the identifier; each record still names its own data and Rock Ridge name.
    uint32_t lba = 0, off = 0;
    ASSERT_EQ(orvFindDirectoryRecord(a, &lba, &off), 0u);
    // The sizes 1, 2 and 3 identify the files, so a record that was renamed but points to another
    // file's data would be noticed.
    EXPECT_EQ(Vexl::LoadLe32(&flat[off + 10]), 1u);
    ASSERT_EQ(orvFindDirectoryRecord(b, &lba, &off), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&flat[off + 33]), flat[off + 32]), "README_2.TXT;1");
    EXPECT_EQ(Vexl::LoadLe32(&flat[off + 10]), 2u);
    ASSERT_EQ(orvFindDirectoryRecord(c, &lba, &off), 0u);
    EXPECT_EQ(Vexl::LoadLe32(&flat[off + 10]), 3u);
    ASSERT_EQ(orvFindDirectoryRecord(d2, &lba, &off), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&flat[off + 33]), flat[off + 32]), std::string(38, 'L') + "_1");
    // A second build keeps the names it gave.
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    // Refilling flat makes the pointers in recs stale, so from here on only the number of its
    // records is used.
    auto again = Records(Extent(18, 2048), flat);
    EXPECT_EQ(again.size(), recs.size());
}

// Plain names are compared as their readers see them: without version and case, and as Linux shows
// them (";1" dropped, another ';' read as '.'). The first in directory order keeps its identifier.
TEST_F(ImageBuilder, PlainNamesDifferWithoutVersionAndCase) {
    // Without the version both names are "file". The one with ";1" keeps its identifier and the
    // other becomes file_1.
    Add(root_, false, "file;1", "file;1");
    Add(root_, false, "file", "file");
    Add(root_, false, "README.TXT", "README.TXT");
    Add(root_, false, "readme.txt", "readme.txt");
    // The ';' here is not followed by the version 1, so it reads as "a.b" and clashes with the
    // next file, which becomes a_1.b.
    Add(root_, false, "a;b", "a;b");
    Add(root_, false, "a.b", "a.b");
    // Directories and files share one set of names. Without its version, trailing dot and case,
    // the file below reads the same as DOC and is renamed.
    Add(root_, true, "DOC", "DOC");
    Add(root_, false, "doc.;1", "doc.");
    ASSERT_EQ(orvBuildImage(fs_), 0u);
    std::vector<uint8_t> flat;
    auto recs = Records(Extent(18, 2048), flat);
    std::vector<std::string> ids;
    for (size_t i = 2; i < recs.size(); ++i) ids.push_back(recs[i].id());
    EXPECT_EQ(ids, (std::vector<std::string>{"DOC", "README.TXT", "a;b", "a_1.b", "doc_1.;1", "file;1", "file_1",
                                             "readme_1.txt"}));
}

}  // namespace

namespace {

// Random trees with colliding identifiers, long names and caller entries: every build succeeds,
// every block reads, and the directory tree read back from the blocks is sound.
TEST(ImageBuilderRandomTrees, BuildsAndReadsBack) {
    ASSERT_EQ(orvInit(0, 0, nullptr), 0u);
    // A fixed seed makes the 300 trees the same in every run, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        // Linear congruential step in 32-bit arithmetic that wraps. The low 8 bits are dropped
        // because they repeat after short periods. The result lies in 0 to n - 1, and n must not
        // be 0.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 300; ++round) {
        ORV_HANDLE fs = 0, root = 0;
        ASSERT_EQ(orvCreateRockRidgeFileSystem(rnd(2), kDate, &fs), 0u);
        ASSERT_EQ(orvGetFileSystemRootNode(fs, &root), 0u);
        std::vector<ORV_HANDLE> dirs{root}, files;
        uint32_t nodes = 1 + rnd(150);
        for (uint32_t i = 0; i < nodes; ++i) {
            bool dir = rnd(4) == 0;
            std::string id;
            // One to three letters out of A, B and C give only 3 + 9 + 27 = 39 stems, so with up
            // to 150 nodes repeated identifiers are frequent.
            for (uint32_t k = 0, n = 1 + rnd(3); k < n; ++k) id += static_cast<char>('A' + rnd(3));
            if (!dir) id += rnd(2) ? ".X;1" : ";1";
            // One name in three on average may be up to 255 characters long and need a
            // continuation area; the others have 0 to 11, so empty names occur too.
            std::string name(rnd(3) == 0 ? 1 + rnd(255) : rnd(12), 'a');
            for (char& ch : name) ch = static_cast<char>('a' + rnd(26));
            // The length byte lies between 4, a bare header, and 79, so the entry stays inside its
            // 80-byte array.
            uint8_t extra[80] = {'T', 'F', static_cast<uint8_t>(4 + rnd(76)), 1};
            ORV_HANDLE n = 0;
            ORV_STATUS s = orvAddRockRidgeTreeNode(dirs[rnd(static_cast<uint32_t>(dirs.size()))], dir ? 1 : 0, rnd(5) == 0,
                                                   nullptr, kDate, id.c_str(), name.c_str(), rnd(3) ? rnd(9000) : 0,
                                                   nullptr, rnd(4) == 0 ? extra : nullptr, &n);
            ASSERT_EQ(s, 0u) << id << " " << name.size();
            (dir ? dirs : files).push_back(n);
        }
        // Without files the count is set to 0 directly, because choosing from an empty list would
        // call rnd(0) and divide by zero.
        for (uint32_t i = 0, n = files.empty() ? 0 : rnd(4); i < n; ++i)
            ASSERT_EQ(orvAddISO9660BootImageFile(fs, rnd(2), rnd(2), 0, 0, 0, files[rnd(static_cast<uint32_t>(files.size()))]), 0u);
        ASSERT_EQ(orvBuildImage(fs), 0u);
        uint32_t size = 0;
        ASSERT_EQ(orvGetImageSizeInLBs(fs, &size), 0u);
        std::vector<uint8_t> image(static_cast<size_t>(size) * 2048);
        for (uint32_t lba = 0; lba < size; ++lba) ASSERT_EQ(orvGetImageData(fs, lba, &image[lba * 2048], nullptr), 0u);
        // Walk the directories from the descriptor's root record.
        std::vector<std::pair<uint32_t, uint32_t>> todo{{Vexl::LoadLe32(&image[16 * 2048 + 156 + 2]), Vexl::LoadLe32(&image[16 * 2048 + 156 + 10])}};
        uint32_t seenDirs = 0, seenRecords = 0;
        while (!todo.empty()) {
            auto [extent, length] = todo.back();
            todo.pop_back();
            ++seenDirs;
            ASSERT_LE(static_cast<uint64_t>(extent) * 2048 + length, image.size());
            const uint8_t* d = &image[static_cast<size_t>(extent) * 2048];
            std::vector<std::pair<std::string, bool>> ids;
            for (uint32_t at = 0; at < length;) {
                if (d[at] == 0) {
                    at = (at | 2047) + 1;
                    continue;
                }
                uint32_t len = d[at];
                // A record must end within the block it starts in.
                ASSERT_LE(at % 2048 + len, 2048u);
                ASSERT_GE(len, 34u);
                uint8_t idLength = d[at + 32];
                bool isDir = d[at + 25] & 2;
                std::string id(reinterpret_cast<const char*>(d + at + 33), idLength);
                // System-use entries: well formed, CE areas inside the image and inside one block.
                uint32_t su = 33 + idLength + (idLength % 2 == 0 ? 1 : 0);
                // An entry has at least four bytes, so a single pad byte at the end of the record
                // stops the loop.
                while (su + 4 <= len) {
                    uint32_t el = d[at + su + 2];
                    ASSERT_GE(el, 4u);
                    ASSERT_LE(su + el, len);
                    if (d[at + su] == 'C' && d[at + su + 1] == 'E') {
                        uint32_t ceLBA = Vexl::LoadLe32(d + at + su + 4), ceOff = Vexl::LoadLe32(d + at + su + 12), ceLen = Vexl::LoadLe32(d + at + su + 20);
                        ASSERT_LT(ceLBA, size);
                        ASSERT_LE(ceOff + ceLen, 2048u);
                        // The third byte of an entry is its length; a nonzero value shows that the
                        // area really starts with an entry.
                        ASSERT_EQ(image[ceLBA * 2048 + ceOff + 2] > 0, true);
                    }
                    su += el;
                }
                // The first two records are '.' and '..'. Following them would lead back to this
                // directory or its parent, and the walk would not end.
                if (ids.size() >= 2 && isDir) todo.push_back({Vexl::LoadLe32(d + at + 2), Vexl::LoadLe32(d + at + 10)});
                if (ids.size() >= 2) ++seenRecords;
                ids.push_back({id, isDir});
                at += len;
            }
            ASSERT_GE(ids.size(), 2u);
            // The first pair compared is records 2 and 3, again leaving out '.' and '..'. The
            // strict comparison proves both the order and that no two identifiers in a directory
            // are equal after renaming.
            for (size_t i = 3; i < ids.size(); ++i) {
                const auto& a = ids[i - 1];
                const auto& b = ids[i];
                EXPECT_LT(Corv_CompareIdentifiers(a.first.data(), static_cast<uint32_t>(a.first.size()), a.second,
                                                  b.first.data(), static_cast<uint32_t>(b.first.size()), b.second),
                          0)
                    << a.first << " / " << b.first;
            }
        }
        // The root is in dirs from the start and is counted when visited. It has no record of its
        // own among the children, so the records match the number of nodes added.
        EXPECT_EQ(seenDirs, dirs.size());
        EXPECT_EQ(seenRecords, nodes);
        ASSERT_EQ(orvDestroyFileSystem(&fs), 0u);
    }
    orvDone();
}

}  // namespace

namespace {

TEST_F(ImageBuilder, MoreDirectoriesThanPathTableNumbersAreRefused) {
    // Parent numbers in the path table are 16-bit: the root and 65535 more directories at most.
    char id[16];
    // Together with the root these make 65536 directories, while a 16-bit number counting from 1
    // ends at 65535. Adding the nodes succeeds; the limit is applied by the build.
    for (int i = 0; i < 65535; ++i) {
        std::snprintf(id, sizeof id, "D%05d", i);
        ORV_HANDLE n = 0;
        ASSERT_EQ(orvAddRockRidgeTreeNode(root_, 1, 0, nullptr, kDate, id, nullptr, 0, nullptr, nullptr, &n), 0u);
    }
    EXPECT_EQ(orvBuildImage(fs_), ORV_ERROR_INVALID_PARAMETER);
    Read(16, ORV_ERROR_INVALID_PARAMETER);  // no half-built image is served
    // Starts at 1 so that the 0 checked below must have been written by the call.
    uint32_t size = 1;
    EXPECT_EQ(orvGetImageSizeInLBs(fs_, &size), 0u);
    EXPECT_EQ(size, 0u);
}

}  // namespace
