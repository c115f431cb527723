// The flash library over images made by genisoimage: the tree with Rock Ridge names, reads, the
// boot-manager list, and its refusals of bad arguments, damaged images and failing sources.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vexlkit/Expect.h>
#include <vexlkit/Pattern.h>
#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include "kelpisoflash.h"

namespace {

// A source over bytes in memory; reads from `fail_from` on fail.
class memory_source final : public flash_source {
public:
    explicit memory_source(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() override { return bytes_.size(); }
    bool read(uint64_t offset, void* buffer, uint32_t count) override {
        // The offset is compared with the size before the subtraction, so the difference cannot
        // wrap. Failure depends on where a read starts: with fail_from_ at 100, ten bytes at
        // offset 95 of a larger image are still delivered.
        if (offset >= fail_from_ || offset > bytes_.size() || count > bytes_.size() - offset) return false;
        std::memcpy(buffer, bytes_.data() + offset, count);
        return true;
    }
    // The default lies beyond the offset of any data, so no read fails on purpose until a test
    // lowers it.
    uint64_t fail_from_ = UINT64_MAX;

private:
    std::string bytes_;
};

// make_iso turns a map of paths and contents into image bytes, and walk turns an opened image back
// into such a map, so a test can compare the two.
class KelpisoFlash : public ::testing::Test {
protected:
    std::string make_iso(const std::map<std::string, std::string>& files) {
        const std::string tree = tmp_ / "tree";
        // A test may call this twice. Files left from the first tree would enter the second image,
        // such as a bm.lst whose missing kernel makes open_iso refuse it.
        std::filesystem::remove_all(tree);
        for (const auto& [path, data] : files) EXPECT_TRUE(vexlkit::WriteHostFile(tree + "/" + path, data));
        const std::string iso = tmp_ / "image.iso";
        auto r = vexlkit::Run({"genisoimage", "-quiet", "-R", "-o", iso, tree});
        EXPECT_EQ(r.code, 0) << r.err;
        return vexlkit::Slurp(iso);
    }
    // path -> bytes of every file below dir, read in pieces of `piece` bytes.
    void walk(kelpiso_dir* dir, const std::string& at, std::map<std::string, std::string>* out, uint32_t piece) {
        dir->Prepare(1, 1);
        // Next moves the directory's position on, so a second walk over the same image depends on
        // this.
        ASSERT_TRUE(dir->Rewind());
        for (;;) {
            kelpiso_entry* e = dir->Next();
            // Null means a failure; the end of a directory is an entry with a kind of its own.
            ASSERT_NE(e, nullptr) << lasterr()->text;
            if (e->kind == kelpiso_end) return;
            // The root is passed as an empty string, so paths grow with a leading slash, which is
            // cut off when they are stored: /dir/empty becomes dir/empty, as in the map given to
            // make_iso.
            std::string path = at + "/" + e->node->Name(1);
            EXPECT_EQ(e->node->Name(2), nullptr);
            if (e->kind == kelpiso_directory) {
                ASSERT_NE(e->node->Dir(), nullptr);
                EXPECT_EQ(e->node->Data(), nullptr);
                // A failed ASSERT in the nested call leaves only that call, and this loop goes on.
                walk(e->node->Dir(), path, out, piece);
                continue;
            }
            kelpiso_data* d = e->node->Data();
            ASSERT_NE(d, nullptr);
            std::string bytes(d->Size(), '\0');
            // The last piece is cut to what remains: 5000 bytes in pieces of 4096 are read as 4096
            // and 904. For an empty file the loop does not run.
            for (uint64_t o = 0; o < bytes.size(); o += piece)
                ASSERT_TRUE(d->Read(o, bytes.data() + o, uint32_t(std::min<uint64_t>(piece, bytes.size() - o))));
            EXPECT_FALSE(d->Read(d->Size(), bytes.data(), 1)) << "past the end";
            (*out)[path.substr(1)] = bytes;
        }
    }
    vexlkit::TempDir tmp_{"kelpiso"};
};

TEST_F(KelpisoFlash, OffersTheTreeWithItsNamesAndBytes) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    std::map<std::string, std::string> files = {{"a.txt", "alpha"},
                                                {"Long Mixed Name.dat", vexlkit::Pattern(70000, 1)},
                                                {"dir/sub/ünï.bin", vexlkit::Pattern(5000, 2)},
                                                {"dir/empty", ""}};
    // The image still reads through this source after it is opened, so the source has to outlive
    // it.
    memory_source source(make_iso(files));
    kelpiso_image* image = open_iso(&source, 2048);
    ASSERT_NE(image, nullptr) << lasterr()->text;
    EXPECT_EQ(image->BootManagerList(), nullptr);
    std::map<std::string, std::string> seen;
    walk(image->Root(), "", &seen, 4096);
    EXPECT_EQ(seen, files);
    // Rewind starts again.
    seen.clear();
    // A piece is now larger than the largest file, whose 70000 bytes come in one read instead of
    // the 18 of the first walk.
    walk(image->Root(), "", &seen, 1 << 20);
    EXPECT_EQ(seen.size(), files.size());
    image->Release();
}

TEST_F(KelpisoFlash, ReadsTheBootManagerList) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    // The fields are label, kernel, initrd and an optional options file. The second line adds
    // paths with a directory, a label that is too long and a trailing comment.
    memory_source source(make_iso({{"bm.lst", "own|k|i\nRescue system 12345|boot/k|boot/i|o.txt # comment\n"},
                                   {"k", "k"}, {"i", "i"}, {"boot/k", "K"}, {"boot/i", "I"}, {"o.txt", "quiet"}}));
    kelpiso_image* image = open_iso(&source, 2048);
    ASSERT_NE(image, nullptr) << lasterr()->text;
    kelpiso_bm_list* list = image->BootManagerList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 2u);
    EXPECT_EQ(list->Item(2), nullptr);
    kelpiso_bm_entry* e = list->Item(1);
    EXPECT_STREQ(e->label, "Rescue system 1") << "15 bytes and the terminator";
    EXPECT_STREQ(e->kernel->Name(1), "k");
    EXPECT_STREQ(e->initrd->Name(1), "i");
    ASSERT_NE(e->options, nullptr);
    // Options are a file of the image, not text from the list: 5 is the length of "quiet" in
    // o.txt.
    EXPECT_EQ(e->options->Data()->Size(), 5u);
    EXPECT_EQ(list->Item(0)->options, nullptr);
    image->Release();
}

TEST_F(KelpisoFlash, RefusesWhatItCannotRead) {
    VEXLKIT_SKIP_WITHOUT("genisoimage");
    const std::string iso = make_iso({{"a.txt", "alpha"}, {"bm.lst", "x|missing|a.txt\n"}});
    memory_source good(iso);
    // The block size is refused as an argument, before the image's own fault in bm.lst counts; the
    // same bytes with 2048 give kelpiso_bad_image below.
    EXPECT_EQ(open_iso(&good, 512), nullptr);
    EXPECT_EQ(lasterr()->code, uint32_t(kelpiso_bad_argument));
    EXPECT_EQ(open_iso(nullptr, 2048), nullptr);
    EXPECT_EQ(open_iso(&good, 2048), nullptr) << "a list naming a missing file";
    EXPECT_EQ(lasterr()->code, uint32_t(kelpiso_bad_image));

    // The cut falls right before sector 16, where the volume descriptors of ISO 9660 begin.
    memory_source truncated(iso.substr(0, 16 * 2048));
    EXPECT_EQ(open_iso(&truncated, 2048), nullptr);
    // Here sector 16 can be read but holds no descriptor.
    memory_source zeros(std::string(64 * 2048, '\0'));
    EXPECT_EQ(open_iso(&zeros, 2048), nullptr);
    EXPECT_EQ(lasterr()->code, uint32_t(kelpiso_bad_image));

    memory_source failing(make_iso({{"a.txt", vexlkit::Pattern(9000, 5)}}));
    kelpiso_image* image = open_iso(&failing, 2048);
    ASSERT_NE(image, nullptr);
    kelpiso_entry* e = image->Root()->Next();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->kind, uint32_t(kelpiso_file));
    // The source fails only now, because opening the image and fetching the entry need working
    // reads.
    failing.fail_from_ = 0;
    std::string buf(100, '\0');
    EXPECT_FALSE(e->node->Data()->Read(0, buf.data(), 100));
    EXPECT_EQ(lasterr()->code, uint32_t(kelpiso_read_failed));
    // The buffer holds 100 bytes, so this request must be refused before anything is stored in it.
    EXPECT_FALSE(e->node->Data()->Read(0, buf.data(), kelpiso_max_read + 1));
    image->Release();
}

}  // namespace
