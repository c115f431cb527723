// What every driver shares about its open children: open-or-reuse, the cascading close with its one
// failure rule, the owner of a half-made object and the failure trace.
#include <gtest/gtest.h>

#include <map>
#include <type_traits>
#include <string>
#include <vector>

#include "bare_volume.h"
#include "vexl/driver/FsObject.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

using CVolume = vexltest::BareVolume;

// How a child's close goes wrong: its status, and whether the driver let the object go anyway.
struct Fault {
    // With the default values the close succeeds and lets the object go.
    VexlStatus status = VEXL_SUCCESS;
    bool keeps = false;  // the driver refuses and leaves the child open
};

// The faults of one tree and the closes seen, in order.
struct Script {
    // Keyed by the node's name. A node without an entry closes normally.
    std::map<std::string, Fault> faults;
    // Gets a name only after the base class has released the node, so refused closes never appear
    // here.
    std::vector<std::string> closed;
    // Counts Counted nodes that exist now, the root included. It shows whether an object was
    // really destroyed, which closed alone cannot tell for a refused close.
    int live = 0;
};

template <class Node>
class Counted : public Node {
public:
    // The script is kept as a plain pointer and written again in the destructor, so it must
    // outlive every node made with it.
    Counted(FsVolume* v, Script* script, std::uint32_t id) noexcept : Node(v), script_(script), id_(id) {
        ++script_->live;
    }
    ~Counted() override { --script_->live; }
    VexlStatus GetInfo(FsEntryInfo*) noexcept override { return VEXL_SUCCESS; }
    std::uint32_t GetId() noexcept override { return id_; }
    // The cast to char holds because the nodes here are opened with VEXL_NAME_8BIT names.
    std::string Name() const { return static_cast<const char*>(this->LongName()); }

    Script* script_;
    std::uint32_t id_;
};

class CFile : public Counted<FsFile> {
public:
    using Counted::Counted;
    VexlStatus GetSize(std::uint64_t* s, std::uint64_t*) noexcept override {
        *s = 0;
        return VEXL_SUCCESS;
    }
    VexlStatus Read(const std::uint64_t*, std::uint32_t*, void*, std::uint32_t) noexcept override {
        return VEXL_SUCCESS;
    }
};

// A directory whose closes fail as its script says.
class CDir : public Counted<FsDir> {
public:
    using Counted::Counted;
    // The lookups are stubs. The tests open children through OpenChild, so only the close
    // overrides below have behaviour of their own.
    VexlStatus OpenSubdir(NameType, const void*, std::uint32_t, FsDir**) noexcept override { return VEXL_ERR_NOT_FOUND; }
    VexlStatus OpenFile(NameType, const void*, std::uint32_t, FsFile**) noexcept override { return VEXL_ERR_NOT_FOUND; }
    VexlStatus FindFirst(NameType, const void*, std::uint32_t, FsFind**) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus FindNext(FsFind*, FsEntryInfo*) noexcept override { return VEXL_ERR_NOT_FOUND; }
    VexlStatus LookupEntry(NameType, const void*, std::uint32_t, FsEntryInfo*) noexcept override {
        return VEXL_ERR_NOT_FOUND;
    }
    VexlStatus CloseSubdir(FsDir* dir) noexcept override {
        // The qualified call runs the base version. An unqualified one would be virtual and come
        // back to this override without end.
        return CloseWith(dir, [&] { return FsDir::CloseSubdir(dir); });
    }
    VexlStatus CloseFile(FsFile* file) noexcept override {
        return CloseWith(file, [&] { return FsDir::CloseFile(file); });
    }

    // Opens (or reuses) a named child the way a driver does.
    template <class Child>
    VexlStatus OpenChild(const std::string& name, std::uint32_t id, Child** out, VexlStatus initStatus = VEXL_SUCCESS) {
        // Identity is the id alone; the name plays no part in deciding whether an open child is
        // reused.
        auto same = [id](Child& c) noexcept { return c.GetId() == id; };
        auto init = [&](Child* c) noexcept {
            // The qualified FsNode::Open fills in the common part of the node, with this directory
            // as parent and the directory or file kind taken from the child's class.
            VexlStatus st = c->FsNode::Open(this, VEXL_NAME_8BIT, name.c_str(),
                                            std::is_base_of_v<FsDir, Child> ? VEXL_NODE_DIR : VEXL_NODE_FILE,
                                            static_cast<std::uint32_t>(name.size()), 0, nullptr, 0);
            // initStatus counts only after the open has succeeded, so a test can make the opening
            // fail at a point where the node is already filled in.
            return st != VEXL_SUCCESS ? st : initStatus;
        };
        // The trailing arguments are those of the Counted constructor, for the case where a new
        // child has to be made.
        return OpenChildOrReuse<Child>(out, same, init, Volume(), script_, id);
    }

private:
    template <class Release>
    VexlStatus CloseWith(FsNode* node, Release release) noexcept {
        // The name is copied before the release, because the node and its name may be gone
        // afterwards. A null node or a missing name gives an empty string.
        std::string name = node != nullptr && node->LongName() != nullptr
                               ? static_cast<const char*>(node->LongName()) : std::string();
        auto it = script_->faults.find(name);
        const Fault fault = it != script_->faults.end() ? it->second : Fault{};
        // A refusal returns before the release: the child stays open and is not recorded, and the
        // caller has to deal with it.
        if (fault.keeps) return fault.status;
        VexlStatus st = release();
        // A real failure of the base class comes before the scripted one, and the name is then not
        // recorded.
        if (st != VEXL_SUCCESS) return st;
        script_->closed.push_back(name);
        // The scripted failure is reported although the child is gone, as when a driver's last
        // write fails during a close.
        return fault.status;
    }
};

class ChildrenFixture {
public:
    ChildrenFixture() {
        vol = new (&mem) CVolume(&mem, &strings, &clock);
        root = new (&mem) CDir(vol, &script, 1);
        // The root gets a null parent and an empty name. It is handed to the volume next, and the
        // fixture ends it through CloseRoot and not with a delete.
        root->FsNode::Open(nullptr, VEXL_NAME_8BIT, "", VEXL_NODE_DIR, 0, 0, nullptr, 0);
        vol->SetRoot(root);
    }
    ~ChildrenFixture() {
        // The root lives in memory that belongs to the volume's tree, so it is closed before the
        // volume is deleted. The leak check comes last, when both should be gone. Members are
        // destroyed after this body, so the script is still there for the destructors that count
        // down.
        vol->CloseRoot();
        delete vol;
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    }
    // The tree every case starts from:  /a/ (a1, a/b/ (b1)), /f1, /f2
    void Build() {
        // f is only a place for the answer and is overwritten by each open. The order of the opens
        // matters, since the expected close order is newest first.
        CDir* a = nullptr;
        CDir* b = nullptr;
        CFile* f = nullptr;
        ASSERT_EQ(root->OpenChild("a", 10, &a), VEXL_SUCCESS);
        ASSERT_EQ(a->OpenChild("a1", 11, &f), VEXL_SUCCESS);
        ASSERT_EQ(a->OpenChild("b", 12, &b), VEXL_SUCCESS);
        ASSERT_EQ(b->OpenChild("b1", 13, &f), VEXL_SUCCESS);
        ASSERT_EQ(root->OpenChild("f1", 20, &f), VEXL_SUCCESS);
        ASSERT_EQ(root->OpenChild("f2", 21, &f), VEXL_SUCCESS);
    }

    // The volume and the nodes are allocated from here, and the volume also keeps the addresses of
    // strings and clock, so these members must stay alive until the destructor body has run.
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    Script script;
    CVolume* vol = nullptr;
    CDir* root = nullptr;
};

struct CascadeCase {
    const char* label;
    std::map<std::string, Fault> faults;
    VexlStatus answer;  // the first failure in close order
};

class Cascade : public ::testing::TestWithParam<CascadeCase> {};

// Whatever fails, every child goes and the first failure is the answer.
TEST_P(Cascade, FirstFailureIsAnsweredAndEverythingIsReleased) {
    const CascadeCase& c = GetParam();
    ChildrenFixture fx;
    fx.Build();
    // The root, two directories and four files. The check also catches a Build that stopped early,
    // because an ASSERT inside Build returns only from Build.
    ASSERT_EQ(fx.script.live, 7);
    // The faults are set after the tree is built, so the same Build serves every case.
    fx.script.faults = c.faults;
    EXPECT_EQ(fx.root->CloseChildren(), c.answer);
    EXPECT_EQ(fx.root->OpenSubdirs(), nullptr);
    EXPECT_EQ(fx.root->OpenFiles(), nullptr);
    EXPECT_EQ(fx.script.live, 1);  // the root alone
    // Children before their directory, subdirectories before files, newest first.
    std::vector<std::string> expected;
    // The walk goes into a first, and there into b before a1. After a itself come the root's own
    // files, f2 before f1 because it was opened later.
    for (const char* n : {"b1", "b", "a1", "a", "f2", "f1"}) {
        auto it = c.faults.find(n);
        // A refused child is missing from the record but was still released, as the live count of
        // 1 shows. In EveryCloseFails the record is b, a, f1.
        if (it == c.faults.end() || !it->second.keeps) expected.push_back(n);
    }
    EXPECT_EQ(fx.script.closed, expected);
}

// Fails lets the child go and then reports the status; Refuses reports it and keeps the child.
Fault Fails(VexlStatus st) { return Fault{st, false}; }
Fault Refuses(VexlStatus st) { return Fault{st, true}; }

// The cases with several faults give them different statuses where the order matters. In
// DeepFileBeforeLaterFile, b1 closes before f2, so its read failure is the answer and the later
// lack of space is dropped.
INSTANTIATE_TEST_SUITE_P(
    Children, Cascade,
    ::testing::Values(
        CascadeCase{"AllClose", {}, VEXL_SUCCESS},
        CascadeCase{"OneFileFails", {{"f1", Fails(VEXL_ERR_NO_SPACE)}}, VEXL_ERR_NO_SPACE},
        CascadeCase{"DeepFileBeforeLaterFile",
                    {{"b1", Fails(VEXL_ERR_READ_FAILED)}, {"f2", Fails(VEXL_ERR_NO_SPACE)}},
                    VEXL_ERR_READ_FAILED},
        CascadeCase{"ChildBeforeItsDirectory",
                    {{"a1", Fails(VEXL_ERR_CORRUPT)}, {"a", Fails(VEXL_ERR_NO_SPACE)}}, VEXL_ERR_CORRUPT},
        CascadeCase{"RefusedFileIsReleasedAnyway", {{"f2", Refuses(VEXL_ERR_BUSY)}}, VEXL_ERR_BUSY},
        CascadeCase{"RefusedDirectoryIsReleasedAnyway",
                    {{"b", Refuses(VEXL_ERR_BUSY)}, {"f1", Fails(VEXL_ERR_NO_SPACE)}}, VEXL_ERR_BUSY},
        CascadeCase{"EveryCloseFails",
                    {{"b1", Refuses(VEXL_ERR_READ_FAILED)},
                     {"b", Fails(VEXL_ERR_NO_SPACE)},
                     {"a1", Refuses(VEXL_ERR_CORRUPT)},
                     {"a", Fails(VEXL_ERR_BUSY)},
                     {"f2", Refuses(VEXL_ERR_NO_MEMORY)},
                     {"f1", Fails(VEXL_ERR_NO_SPACE)}},
                    VEXL_ERR_READ_FAILED}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Children, CloseChildrenOfALeafIsSuccess) {
    ChildrenFixture fx;
    // The directory itself is not closed by this call, which is why the root still counts below.
    EXPECT_EQ(fx.root->CloseChildren(), VEXL_SUCCESS);
    EXPECT_EQ(fx.script.live, 1);
}

TEST(Children, OpenReusesTheOpenChildAndLinksANewOne) {
    ChildrenFixture fx;
    CFile* first = nullptr;
    CFile* again = nullptr;
    CDir* dir = nullptr;
    ASSERT_EQ(fx.root->OpenChild("x", 5, &first), VEXL_SUCCESS);
    ASSERT_EQ(fx.root->OpenChild("x", 5, &again), VEXL_SUCCESS);
    EXPECT_EQ(again, first);
    // The root and one file: the second open did not leave another object behind.
    EXPECT_EQ(fx.script.live, 2);
    // A directory with the same identity is looked for among the subdirectories only.
    ASSERT_EQ(fx.root->OpenChild("x", 5, &dir), VEXL_SUCCESS);
    // The pointers have unrelated static types, so both are brought to the common base before they
    // are compared.
    EXPECT_NE(static_cast<FsNode*>(dir), static_cast<FsNode*>(first));
    EXPECT_EQ(fx.root->OpenFiles(), first);
    EXPECT_EQ(fx.root->OpenSubdirs(), dir);
    EXPECT_EQ(first->Parent(), fx.root);
    EXPECT_EQ(fx.root->FindOpenChildIf<CFile>([](CFile& f) noexcept { return f.GetId() == 6; }), nullptr);
    EXPECT_EQ(fx.root->CloseChildren(), VEXL_SUCCESS);
    EXPECT_EQ(fx.script.live, 1);
}

TEST(Children, AFailedOrUnallocatedChildIsNeitherKeptNorLinked) {
    for (bool outOfMemory : {false, true}) {
        ChildrenFixture fx;
        // Set after the fixture has made its volume and root, so the allocation that fails is the
        // child's.
        if (outOfMemory) fx.mem.FailNth(1);
        CFile* f = nullptr;
        // Memory runs out before the init step, so the corrupt status passed below is never
        // reached in that round.
        const VexlStatus expected = outOfMemory ? VEXL_ERR_NO_MEMORY : VEXL_ERR_CORRUPT;
        EXPECT_EQ(fx.root->OpenChild("x", 5, &f, VEXL_ERR_CORRUPT), expected);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(fx.root->OpenFiles(), nullptr);
        // In the other round the child was built and opened before the failure, so this shows that
        // it was destroyed again.
        EXPECT_EQ(fx.script.live, 1);
    }
}

TEST(Children, CheckOpenChildTellsNullFromStrangers) {
    ChildrenFixture fx;
    fx.Build();
    CDir* a = fx.root->FindOpenChildIf<CDir>([](CDir& d) noexcept { return d.GetId() == 10; });
    ASSERT_NE(a, nullptr);
    CFile* inner = a->FindOpenChildIf<CFile>([](CFile& f) noexcept { return f.Name() == "a1"; });
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(fx.root->CheckOpenChild(nullptr), VEXL_ERR_INVALID_PARAMETER);
    // Only direct children count: a1 is open, but under a and not under the root, so the root
    // treats it as a stranger.
    EXPECT_EQ(fx.root->CheckOpenChild(inner), VEXL_ERR_NO_MORE);
    EXPECT_EQ(fx.root->CheckOpenChild(a), VEXL_SUCCESS);
    EXPECT_EQ(a->CheckOpenChild(inner), VEXL_SUCCESS);
    EXPECT_EQ(fx.root->CloseChildren(), VEXL_SUCCESS);
}

TEST(FsOwner, FreesThroughTheObjectsOwnMemoryUnlessReleased) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    { FsOwner<CVolume> owner(new (&mem) CVolume(&mem, &strings, &clock)); }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    // release hands the object over without freeing it. The pointer is kept outside the block to
    // show that the object outlives its first owner.
    CVolume* kept = nullptr;
    {
        FsOwner<CVolume> owner(new (&mem) CVolume(&mem, &strings, &clock));
        ASSERT_TRUE(owner);
        kept = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(mem.LiveBlocks(), 1u);
    {
        FsOwner<CVolume> owner(kept);
        // The new volume is allocated before reset frees the old one. One live block afterwards
        // shows that the old volume went; two would mean that it leaked.
        owner.reset(new (&mem) CVolume(&mem, &strings, &clock));
        EXPECT_EQ(mem.LiveBlocks(), 1u);
    }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    mem.FailNth(1);
    // The failed allocation gives a null pointer, which the owner has to accept and later drop
    // without freeing.
    FsOwner<CVolume> none(new (&mem) CVolume(&mem, &strings, &clock));
    EXPECT_FALSE(none);
}

TEST(VexlFail, ReportsModuleAndLineOnceAndAnswersTheStatus) {
    vexlkit::TraceRecorder trace;
    int evaluated = 0;
    // Counts its calls, so a macro that used its status argument twice would show 2.
    auto status = [&evaluated] {
        ++evaluated;
        return VEXL_ERR_CORRUPT;
    };
    // The macro call must stay on the very next line, since the recorded line number is compared
    // with this value.
    const std::uint32_t line = __LINE__ + 1;
    VexlStatus st = VEXL_FAIL("core\\children", status());
    EXPECT_EQ(st, VEXL_ERR_CORRUPT);
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(trace.Entries().size(), 1u);
    EXPECT_EQ(trace.Entries()[0].status, VEXL_ERR_CORRUPT);
    EXPECT_EQ(trace.Entries()[0].module, "core\\children");
    EXPECT_EQ(trace.Entries()[0].line, line);
}

}  // namespace
