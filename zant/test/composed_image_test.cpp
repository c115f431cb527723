// The rescue image rebuilt with added files, judged by isoinfo, isovfy, xorriso/osirrox, pycdlib and a
// boot in qemu; the boot manager's data files patched for the new layout.
#include <gtest/gtest.h>

#include <vexlkit/Expect.h>
#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <QString>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <base/ByteOrder.h>

#include "composed_image.h"
#include "iso_root.h"
#include "iso_tree.h"
#include "peer_run.h"
#include "orv_layer.h"

namespace fs = std::filesystem;

namespace {

using zanttest::merged;

// A floppy whose boot sector writes "ZANT BOOT OK" to COM1 and leaves qemu by its debug-exit port.
std::string boot_floppy() {
    static const uint8_t code[] = {
        0x31, 0xC0, 0x8E, 0xD8, 0xBE, 0x1B, 0x7C,  // xor ax,ax; mov ds,ax; mov si,message
        0xAC, 0x84, 0xC0, 0x74, 0x06,              // next: lodsb; test al,al; jz done
        0xBA, 0xF8, 0x03, 0xEE, 0xEB, 0xF5,        // mov dx,3F8h; out dx,al; jmp next
        0xBA, 0x01, 0x05, 0xB0, 0x00, 0xEE,        // done: mov dx,501h; mov al,0; out dx,al
        0xF4, 0xEB, 0xFD};                         // hlt; jmp $-1
    std::string floppy(1474560, '\0');
    std::memcpy(floppy.data(), code, sizeof code);
    const char line[] = "ZANT BOOT OK\r\n";
    std::memcpy(floppy.data() + sizeof code, line, sizeof line);
    floppy[510] = char(0x55);
    floppy[511] = char(0xAA);
    return floppy;
}

bool dump(reader& image, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (uint64_t at = 0, size = image.size(); at < size;) {
        uint32_t n = uint32_t(std::min<uint64_t>(chunk.size(), size - at));
        image.read(at, chunk.data(), n);
        out.write(chunk.data(), n);
        at += n;
    }
    return bool(out);
}

std::string field(const std::string& text, const std::string& name) {
    auto at = text.find(name);
    if (at == std::string::npos) return "?";
    auto end = text.find('\n', at);
    return text.substr(at + name.size(), end - at - name.size());
}

class ComposedImage : public ::testing::Test {
protected:
    void SetUp() override {
        orv_init();
        ASSERT_TRUE(tmp.Ok());
    }
    void TearDown() override { orv_shutdown(); }
    reader_ptr open(const std::string& path) { return std::make_shared<file_reader>(QString::fromStdString(path)); }
    QString q(const std::string& s) { return QString::fromUtf8(s.c_str()); }
    vexlkit::TempDir tmp{"zantcomp"};
};

TEST_F(ComposedImage, HoldsTheSourceTreeAndTheAddedFilesForThePeers) {
    VEXLKIT_SKIP_WITHOUT("genisoimage", "isoinfo", "isovfy", "xorriso", "osirrox", "diff", "python3");
    const std::string src = tmp / "src";
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/DOS.IMG", boot_floppy()));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/readme.txt", "rescue\n"));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/a", "single letter file"));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/b/inner.txt", "in a one-letter folder"));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/tools/Long Mixed Name.data", vexlkit::Pattern(70000, 7)));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/tools/empty", ""));
    auto made = vexlkit::Run({"genisoimage", "-quiet", "-R", "-V", "RESCUE", "-b", "DOS.IMG", "-c", "BOOT.CAT", "-o",
                              tmp / "src.iso", src},
                             merged());
    ASSERT_EQ(made.code, 0) << made.out;

    const std::string added = tmp / "host/added";
    const std::string utf8 = "\xC3\xA9t\xC3\xA9 \xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA.txt";
    ASSERT_TRUE(vexlkit::WriteHostFile(added + "/" + utf8, "utf-8 name"));
    ASSERT_TRUE(vexlkit::WriteHostFile(added + "/x", "one letter"));
    ASSERT_TRUE(vexlkit::WriteHostFile(added + "/.hidden", "not added"));
    ASSERT_TRUE(vexlkit::WriteHostFile(added + "/sub/deep.bin", vexlkit::Pattern(5000, 8)));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "host/large.bin", vexlkit::Pattern(3 << 20, 9)));

    auto image = make_composed_image(open(tmp / "src.iso"), "MY LABEL",
                                     {q(added + "/"), q(tmp / "host/large.bin")});
    ASSERT_FALSE(image->has_boot_manager());
    const std::string out = tmp / "out.iso";
    ASSERT_TRUE(dump(*image, out));

    auto d = vexlkit::Run({"isoinfo", "-d", "-i", out});
    EXPECT_EQ(field(d.out, "Volume id: "), "MY LABEL");
    EXPECT_EQ(field(d.out, "Application id: "), composed_application_id);
    auto v = vexlkit::Run({"isovfy", out}, merged());
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_EQ(v.out.find("Error"), std::string::npos) << v.out;

    // The tree: the source's files (osirrox's view of the source) plus the added ones.
    const std::string want = tmp / "want", got = tmp / "got";
    auto x = vexlkit::Run({"osirrox", "-indev", tmp / "src.iso", "-extract", "/", want}, merged());
    ASSERT_EQ(x.code, 0) << x.out;
    fs::copy(added, want + "/added", fs::copy_options::recursive);
    fs::remove(want + "/added/.hidden");
    fs::copy(tmp / "host/large.bin", want + "/large.bin");
    x = vexlkit::Run({"osirrox", "-indev", out, "-extract", "/", got}, merged());
    ASSERT_EQ(x.code, 0) << x.out;
    // The source's boot catalog is a file like any other; the new one is the library's own.
    auto diff = vexlkit::Run({"diff", "-r", "-x", "BOOT.CAT", "-x", "boot.catalog", want, got}, merged());
    EXPECT_EQ(diff.code, 0) << diff.out;

    // El Torito: the floppy image, bootable, floppy emulation.
    auto el = vexlkit::Run({"xorriso", "-indev", out, "-report_el_torito", "plain"}, merged());
    EXPECT_NE(el.out.find("El Torito img path :   1  /DOS.IMG"), std::string::npos) << el.out;
    EXPECT_NE(el.out.find("El Torito boot img :   1  BIOS  y  fd1.4"), std::string::npos) << el.out;

    if (vexlkit::HaveProgram("python3") && vexlkit::Run({"python3", "-c", "import pycdlib"}).code == 0) {
        const char* script =
            "import pycdlib,sys\n"
            "iso=pycdlib.PyCdlib(); iso.open(sys.argv[1])\n"
            "for root,dirs,files in iso.walk(rr_path='/'):\n"
            "  for f in files: print(root.rstrip('/')+'/'+f)\n"
            "print('VOLUME', iso.pvd.volume_identifier.decode().rstrip())\n";
        auto py = vexlkit::Run({"python3", "-c", script, out}, merged());
        ASSERT_EQ(py.code, 0) << py.out;
        for (const char* path : {"/readme.txt\n", "/a\n", "/b/inner.txt\n", "/added/x\n", "/added/sub/deep.bin\n",
                                 "/large.bin\n", "/DOS.IMG\n"})
            EXPECT_NE(py.out.find(path), std::string::npos) << path << py.out;
        EXPECT_NE(py.out.find("/added/" + utf8 + "\n"), std::string::npos) << py.out;
        EXPECT_NE(py.out.find("VOLUME MY LABEL"), std::string::npos) << py.out;
    }

    // It boots: the floppy's line comes out of the serial port.
    if (vexlkit::HaveProgram("qemu-system-i386")) {
        const std::string serial = tmp / "serial.txt";
        vexlkit::Run({"timeout", "60", "qemu-system-i386", "-display", "none", "-no-reboot", "-m", "32", "-cdrom", out,
                      "-boot", "d", "-serial", "file:" + serial, "-device", "isa-debug-exit,iobase=0x501,iosize=1"},
                     merged());
        EXPECT_NE(vexlkit::Slurp(serial).find("ZANT BOOT OK"), std::string::npos) << vexlkit::Slurp(serial);
    } else {
        std::cout << "qemu-system-i386 absent: the boot is not tried\n";
    }
}

TEST_F(ComposedImage, SourcesWithoutABootImageCannotBeComposed) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "plain/readme.txt", "x"));
    auto made = vexlkit::Run({"genisoimage", "-quiet", "-R", "-o", tmp / "plain.iso", tmp / "plain"}, merged());
    ASSERT_EQ(made.code, 0) << made.out;
    EXPECT_THROW(make_composed_image(open(tmp / "plain.iso"), "X", {}), orv_error);
    // Not an image at all.
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "junk.iso", std::string(40000, 'j')));
    EXPECT_THROW(make_composed_image(open(tmp / "junk.iso"), "X", {}), error_bad_format);
}

// The boot manager: its partition table's start sector and its table of directory-record locations
// follow the root of the new image, wherever it lies and however many blocks it spans.
TEST_F(ComposedImage, BootManagerFilesPointIntoTheNewLayout) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    const std::string src = tmp / "bm";
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/BM_MBR.", vexlkit::Pattern(512, 1)));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/BM.BIN", vexlkit::Pattern(4096, 2)));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/BM_HIDE.", vexlkit::Pattern(512, 3)));
    // Many root entries: the root of the new image spans several blocks.
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(vexlkit::WriteHostFile(src + "/FILE" + std::to_string(1000 + i) + ".TXT", "x"));
    // A stand-in table: filled below with the locations of three records of the source's root.
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/BM_STAT.", std::string(27 + 2 * 44, '\0')));
    auto made = vexlkit::Run({"genisoimage", "-quiet", "-R", "-o", tmp / "bm.iso", src}, merged());
    ASSERT_EQ(made.code, 0) << made.out;
    std::string iso = vexlkit::Slurp(tmp / "bm.iso");
    auto source = open(tmp / "bm.iso");
    const iso_dir_ref root = iso_root_dir(*source);
    // Where the records of three names lie in the source.
    auto locate = [&](const std::string& id) -> uint64_t {
        uint64_t at = uint64_t(root.extent) * 2048;
        for (uint64_t pos = 0; pos < root.length;) {
            uint8_t len = uint8_t(iso[at + pos]);
            if (len == 0) {
                pos = (pos / 2048 + 1) * 2048;
                continue;
            }
            if (iso.compare(at + pos + 33, id.size(), id) == 0) return at + pos;
            pos += len;
        }
        return 0;
    };
    uint64_t bm_stat = 0, bm_stat_len = 0;
    for (const auto& e : iso_list_dir(*source, root))
        if (e.iso_name == "BM_STAT.") bm_stat = uint64_t(e.extent) * 2048, bm_stat_len = e.length;
    ASSERT_NE(bm_stat, 0u);
    const uint64_t r1 = locate("FILE1119.TXT"), r2 = locate("BM.BIN"), r3 = locate("FILE1000.TXT");
    ASSERT_TRUE(r1 && r2 && r3);
    std::string stat(bm_stat_len, '\0');
    stat[4] = 2;
    auto put = [&](int record, uint32_t field, uint32_t value) {
        Vexl::StoreLe32(reinterpret_cast<uint8_t*>(&stat[27 + record * 44 + field]), value);
    };
    const uint32_t sector = uint32_t(root.extent) * 4;
    put(0, 0, sector);
    put(0, 4, uint32_t(r1 - uint64_t(sector) * 512));
    put(0, 16, uint32_t(r2 - uint64_t(sector) * 512));
    put(1, 0, sector);
    put(1, 4, uint32_t(r3 - uint64_t(sector) * 512));
    stat[27 + 44 + 30] = 'k';  // other bytes stay as they are
    iso.replace(bm_stat, stat.size(), stat);
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "bm.iso", iso));

    const std::string added = tmp / "added";
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(vexlkit::WriteHostFile(added + "/d" + std::to_string(i) + "/f", "y"));
    auto image = make_composed_image(open(tmp / "bm.iso"), "BM", {q(added)});
    ASSERT_TRUE(image->has_boot_manager());
    std::string out(image->size(), '\0');
    image->read(0, out.data(), uint32_t(out.size()));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "out.iso", out));
    auto rebuilt = open(tmp / "out.iso");
    const iso_dir_ref new_root = iso_root_dir(*rebuilt);
    EXPECT_GT(new_root.length, 2048u) << "a root of several blocks";
    const uint32_t new_sector = new_root.extent * 4;
    std::map<QString, iso_entry> files;
    for (auto& e : iso_list_dir(*rebuilt, new_root)) files[e.iso_name] = e;
    ASSERT_TRUE(files.count("BM_MBR.") && files.count("BM_STAT."));

    const uint64_t mbr = uint64_t(files["BM_MBR."].extent) * 2048;
    EXPECT_EQ(Vexl::LoadLe32(reinterpret_cast<const uint8_t*>(&out[mbr + 454])), new_sector);
    std::string source_mbr = vexlkit::Pattern(512, 1);
    EXPECT_EQ(out.substr(mbr, 454), source_mbr.substr(0, 454));
    EXPECT_EQ(out.substr(mbr + 458, 54), source_mbr.substr(458));
    // Read in two pieces split inside the patched bytes: the same bytes.
    char piece[8];
    image->read(mbr + 450, piece, 6);
    image->read(mbr + 456, piece + 6, 2);
    EXPECT_EQ(std::string(piece, 8), out.substr(mbr + 450, 8));

    const uint64_t st = uint64_t(files["BM_STAT."].extent) * 2048;
    auto get = [&](int record, uint32_t field) {
        return Vexl::LoadLe32(reinterpret_cast<const uint8_t*>(&out[st + 27 + record * 44 + field]));
    };
    auto name_at = [&](uint32_t sec, uint32_t off) {
        uint64_t at = uint64_t(sec) * 512 + off;
        return out.substr(at + 33, uint8_t(out[at + 32]));
    };
    EXPECT_EQ(get(0, 0), new_sector);
    EXPECT_EQ(get(1, 0), new_sector);
    EXPECT_EQ(name_at(get(0, 0), get(0, 4)).substr(0, 12), "FILE1119.TXT");
    EXPECT_EQ(name_at(get(0, 0), get(0, 16)).substr(0, 6), "BM.BIN");
    EXPECT_EQ(get(0, 20), 0u);
    EXPECT_EQ(name_at(get(1, 0), get(1, 4)).substr(0, 12), "FILE1000.TXT");
    EXPECT_EQ(out[st + 27 + 44 + 30], 'k');
}

// The builder puts the root near the start; the sector is whole wherever it lies (a low byte taken as
// signed would turn block 32 into a negative sector and block 64 into sector 0).
TEST(BootManagerRootSector, FullWidth) {
    struct Case {
        uint32_t extent, sector;
    } cases[] = {{20, 80}, {32, 128}, {64, 256}, {65, 260}, {100000, 400000}, {0x3FFFFFFF, 0xFFFFFFFC}};
    for (const auto& c : cases) EXPECT_EQ(bm_root_sector(c.extent), c.sector) << c.extent;
    EXPECT_THROW(bm_root_sector(0x40000000), error_bad_format);
}

TEST(OemIsoName, PrintableAsciiOrUnderscores) {
    EXPECT_EQ(oem_iso_name("Readme.txt"), "Readme.txt");
    EXPECT_EQ(oem_iso_name(QString::fromUtf8("\xC3\xA9t\xC3\xA9")), "___");
    EXPECT_EQ(oem_iso_name("a"), "a");
    // Long names are cut to leave the record room for the whole Rock Ridge name where it can; the
    // extension stays.
    EXPECT_EQ(oem_iso_name(QString(89, 'm')), QByteArray(89, 'm'));
    EXPECT_EQ(oem_iso_name(QString(90, 'm')), QByteArray(89, 'm'));
    EXPECT_EQ(oem_iso_name(QString(124, 'h') + ".html"), QByteArray(45, 'h') + ".html");
    EXPECT_EQ(oem_iso_name(QString(200, 'n') + ".html"), QByteArray(kMinIsoIdentifier - 5, 'n') + ".html");
    EXPECT_EQ(oem_iso_name(QString(250, 'k') + "." + QString(30, 'e')), QByteArray(kMinIsoIdentifier, 'k'));
    // The name's UTF-8 bytes count: 60 two-byte letters leave 59 bytes.
    EXPECT_EQ(oem_iso_name(QString::fromUtf8("\xC3\xA9").repeated(60)), QByteArray(59, '_'));
    EXPECT_EQ(oem_iso_name(QString::fromUtf8("\xC3\xA9").repeated(120)), QByteArray(kMinIsoIdentifier, '_'));
}

}  // namespace
