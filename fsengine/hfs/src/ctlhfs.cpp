// HFS+ control codes: the dispatcher (table of codes with their minimum sizes) and the handlers of the
// volume queries and of the extents of an open file.
#include "hfs.h"

#include "base/ByteOrder.h"
#include "vexl/driver/Tokens.h"

using namespace Vexl::hfs;
using Vexl::ControlRow;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::LoadLe64;
using Vexl::StoreBe16;
using Vexl::StoreBe32;
using Vexl::StoreLe32;
using Vexl::StoreLe64;

namespace {

constexpr char kModule[] = "hfs\\ctlhfs";

}  // namespace

// The handlers. Friends of the volume: they read the request it holds.
struct HfsCtl {
    using Handler = VexlStatus (*)(HfsVolume* v) noexcept;

    static const std::uint8_t* In(HfsVolume* v) noexcept { return static_cast<const std::uint8_t*>(v->request_.input); }
    static std::uint8_t* Out(HfsVolume* v) noexcept { return static_cast<std::uint8_t*>(v->request_.output); }
    static std::uint32_t OutSize(HfsVolume* v) noexcept { return v->request_.outputSize; }
    // IoControl hands CheckControl a counter of its own when the caller gives none, so handlers
    // report a size without a null test.
    static void Returned(HfsVolume* v, std::uint32_t n) noexcept { *v->request_.returned = n; }
    // blockToSector_ is a shift: 3 means 8 sectors to a block. The 64-bit result also makes the
    // products in the handlers below 64-bit, so a 32-bit block number times it does not wrap.
    static std::uint64_t SectorsPerBlock(HfsVolume* v) noexcept { return 1ull << v->blockToSector_; }

    // A run list answer: dword count, dword first block, then {end, start} per run; the first run
    // is in the 16 bytes answered from the start, each further one adds 8.
    struct RunWriter {
        HfsVolume* v;
        std::uint32_t count = 0;
        std::uint32_t capacity;
        // The subtraction needs an output of at least 16 bytes, which the rows in kTable demand; a
        // smaller one would wrap to a huge capacity. 16 bytes hold one run, 40 bytes hold (40 -
        // 16) / 8 + 1 = 4. The zeroed 16 bytes are already a valid answer with a count of 0, for
        // the case where no run is added.
        explicit RunWriter(HfsVolume* volume) noexcept : v(volume), capacity((OutSize(volume) - 16) / 8 + 1) {
            v->memory_->Fill(Out(v), 0, 16);
            Returned(v, 16);
        }
        // Returns false once the buffer is full and leaves the runs written so far intact, so the
        // handler can end with VEXL_ERR_MORE_DATA and a usable partial answer. The count is stored
        // after the run it covers.
        bool Add(std::uint32_t first, std::uint32_t end, std::uint32_t value) noexcept {
            if (count == capacity) return false;
            std::uint8_t* out = Out(v);
            if (count == 0) StoreLe32(out + 4, first);
            StoreLe32(out + 8 + 8 * count, end);
            StoreLe32(out + 12 + 8 * count, value);
            ++count;
            StoreLe32(out, count);
            // The first run lies within the 16 bytes already reported. Three runs make 8 + 8 * 3 =
            // 32.
            if (count > 1) Returned(v, 8 + 8 * count);
            return true;
        }
    };

    static VexlStatus GetFsType(HfsVolume* v) noexcept {
        StoreLe32(Out(v), VEXL_FS_HFS);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetVolumeBitmap(HfsVolume* v) noexcept {
        const std::uint32_t total = v->totalBlocks_;
        const std::uint32_t asked = LoadLe32(In(v));
        if (asked > total) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        // The answer starts on a whole bitmap byte, so the start is rounded down and may lie
        // before the block asked for: 13 becomes 8. The caller learns the real start from the
        // first dword.
        const std::uint32_t start = asked & ~7u;
        if (OutSize(v) == 8) return VEXL_ERR_BUFFER_TOO_SMALL;
        // Rounded up to whole bytes: with 100 blocks and start 8, (92 + 7) / 8 = 12 bytes. If the
        // output has room for only 4, those 4 are answered with VEXL_ERR_MORE_DATA.
        const std::uint64_t wanted = (static_cast<std::uint64_t>(total) - start + 7) / 8;
        const std::uint32_t room = OutSize(v) - 8;
        const std::uint32_t bytes = static_cast<std::uint32_t>(wanted < room ? wanted : room);
        std::uint8_t* out = Out(v);
        if (bytes != 0) {
            VexlStatus st = v->bitmap_.ReadBytes(out + 8, start / 8, bytes);
            if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
        }
        // The last byte can reach past the volume, so the count is cut at total: 12 bytes from
        // block 8 end at 104, but with 100 blocks the count is 92. The sum is 64-bit because it
        // can pass the 32-bit range near the largest volume.
        const std::uint64_t end = static_cast<std::uint64_t>(start) + 8ull * bytes;
        StoreLe32(out, start);
        StoreLe32(out + 4, static_cast<std::uint32_t>((end < total ? end : total) - start));
        Returned(v, bytes + 8);
        return bytes < wanted ? VEXL_ERR_MORE_DATA : VEXL_SUCCESS;
    }

    static VexlStatus GetVersion(HfsVolume* v) noexcept {
        std::uint8_t* out = Out(v);
        out[0] = static_cast<std::uint8_t>(LoadBe16(v->header_ + kVhVersion));
        out[1] = 0;
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetTotalSectors(HfsVolume* v) noexcept {
        // Counts the sectors of the allocation blocks alone; wrapperOffset_ is not part of it,
        // unlike in the two conversions below.
        StoreLe64(Out(v), static_cast<std::uint64_t>(v->totalBlocks_) * SectorsPerBlock(v));
        Returned(v, 8);
        return VEXL_SUCCESS;
    }

    static VexlStatus BlockToSector(HfsVolume* v) noexcept {
        const std::uint32_t block = LoadLe32(In(v));
        if (block >= v->totalBlocks_) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        // With 8 sectors to a block and a wrapper offset of 100, block 10 gives 10 * 8 + 100 =
        // 180.
        StoreLe64(Out(v), block * SectorsPerBlock(v) + v->wrapperOffset_);
        Returned(v, 8);
        return VEXL_SUCCESS;
    }

    static VexlStatus SectorToBlock(HfsVolume* v) noexcept {
        const std::uint64_t sector = LoadLe64(In(v));
        const std::uint64_t sectors = static_cast<std::uint64_t>(v->totalBlocks_) * SectorsPerBlock(v);
        // The first test guards the subtraction in the second, which would wrap for a sector
        // before the volume.
        if (sector < v->wrapperOffset_ || sector - v->wrapperOffset_ >= sectors) {
            return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        }
        // The shift rounds down, so any sector inside a block gives that block: with offset 100
        // and shift 3, sectors 180 to 187 all give 10.
        StoreLe32(Out(v), static_cast<std::uint32_t>((sector - v->wrapperOffset_) >> v->blockToSector_));
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    // The bad-block file's extents, each run given as {end, start} in volume blocks.
    static bool AddBadRun(void* context, std::uint32_t start, std::uint32_t count) noexcept {
        return static_cast<RunWriter*>(context)->Add(start, start + count, start);
    }
    static VexlStatus GetBadBlockRuns(HfsVolume* v) noexcept {
        RunWriter w(v);
        // When the writer is full, AddBadRun returns false and the walk ends with
        // VEXL_ERR_MORE_DATA, which becomes the status of the request. A volume without bad blocks
        // gives the 16 zero bytes.
        return v->WalkBadBlocks(&AddBadRun, &w);
    }

    // Request: new size in bytes (64-bit), progress token, scan flag.
    static VexlStatus Extend(HfsVolume* v) noexcept {
        ProgressSink* sink = nullptr;
        if (!Vexl::SinkField(LoadLe32(In(v) + 8), &sink)) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        return v->Extend(LoadLe64(In(v)), sink, LoadLe32(In(v) + 12) != 0);
    }

    // Optional request: byte 0 mode bits (0x1 fast, 0x2 the journal and special files stay).
    static VexlStatus GetShrinkLimit(HfsVolume* v) noexcept {
        const std::uint32_t size = v->request_.inputSize;
        // The table asks for no input, since the request is optional, so its size is checked here:
        // 0 means no request, 1 to 3 bytes are refused.
        if (size != 0 && size < 4) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        std::uint64_t bytes = 0;
        VexlStatus st = v->GetShrinkLimit(size == 0, size == 0 ? 0 : In(v)[0], &bytes);
        if (st != VEXL_SUCCESS) return st;
        StoreLe64(Out(v), bytes);
        Returned(v, 8);
        return VEXL_SUCCESS;
    }

    // Optional request: progress token, mode bits (0x1 fast only, 0x2 the journal must not move),
    // new size in bytes (64-bit). Without one: a fast shrink to the smallest size.
    static VexlStatus Shrink(HfsVolume* v) noexcept {
        const std::uint32_t size = v->request_.inputSize;
        if (size == 0) return v->Shrink(nullptr, 0, 0, false);
        // A request that is present must reach through the 64-bit size at offset 8, hence 16
        // bytes. The last argument of the volume's Shrink tells a given request from an absent
        // one.
        if (size < 16) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        ProgressSink* sink = nullptr;
        if (!Vexl::SinkField(LoadLe32(In(v)), &sink)) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        return v->Shrink(sink, LoadLe32(In(v) + 4), LoadLe64(In(v) + 8), true);
    }

    static VexlStatus GetFsAttributes(HfsVolume* v) noexcept {
        std::uint8_t* out = Out(v);
        v->memory_->Fill(out, 0, 168);
        out[0] = 'H';
        out[1] = 'F';
        out[2] = 'S';
        out[3] = LoadBe16(v->header_ + kVhSignature) == kSigHfsx ? 'X' : '+';
        v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, out + 16, 128, nullptr, nullptr);
        StoreLe64(out + 144, LoadBe32(v->header_ + kVhCreateDate));
        // Widened before the shift, because shifting a 32-bit value by 35 is undefined.
        StoreLe64(out + 152, static_cast<std::uint64_t>(v->blockSize_) << 35);
        StoreLe32(out + 160, kMaxNameUnits);
        std::uint32_t flags = 0x2 | 0x4;
        if (v->IsCaseSensitive()) flags |= 0x1;
        if (!v->Writable()) flags |= 0x80000;
        StoreLe32(out + 164, flags);
        Returned(v, 168);
        return VEXL_SUCCESS;
    }

    // The runs of a file's data fork, or of the catalog file for its folder (CNID 4), from a fork
    // block on: {next fork block, volume block} per run.
    static VexlStatus GetRetrievalPointers(HfsVolume* v) noexcept {
        const std::uint8_t* in = In(v);
        if (LoadLe16(in + 8) != 0 || LoadLe32(in + 12) != 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        // Built before the node is looked at, so the folders that have no runs to show still
        // return a complete, empty answer.
        RunWriter w(v);
        FsNode* node = v->request_.node;
        RunList local;
        // A file lends the run list of its open fork; the local list serves the catalog alone and
        // lasts for this call.
        RunList* runs = &local;
        const std::uint8_t* fork = nullptr;
        std::uint32_t cnid = 0;
        if (node->Kind() == VEXL_NODE_FILE) {
            HfsFork* f = static_cast<HfsFile*>(node)->Fork();
            if (f == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
            runs = &f->Runs();
            fork = f->Record() + kCrDataFork;
            cnid = f->Cnid();
        } else if (node->GetId() == kCnidCatalog) {
            if (local.Init(v->memory_, RunList::kUnlimited) != VEXL_SUCCESS) return VEXL_ERR_NO_MEMORY;
            fork = v->SpecialFork(kCnidCatalog);
            cnid = kCnidCatalog;
        } else {
            return VEXL_SUCCESS;
        }
        const std::uint32_t total = LoadBe32(fork + kForkTotalBlocks);
        // A start at or past the end of the fork skips the loop and succeeds with no runs.
        for (std::uint32_t block = LoadLe32(in + 20); block < total;) {
            std::uint32_t volumeBlock = 0;
            std::uint32_t run = 0;
            VexlStatus st = v->MapBlock(*runs, fork, kForkData, cnid, block, &volumeBlock, &run);
            if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
            // A run of 0 would leave block where it is and the loop would never end.
            if (run == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            // The run is cut at the end of the fork: at block 28 of 30, a run of 8 counts as 2.
            // Comparing with total - block avoids a sum that could overflow.
            const std::uint32_t n = run < total - block ? run : total - block;
            // The caller can go on by asking again from the last end value it received.
            if (!w.Add(block, block + n, volumeBlock)) return VEXL_ERR_MORE_DATA;
            block += n;
        }
        return VEXL_SUCCESS;
    }
};

namespace {

using C = HfsCtl;
constexpr std::uint8_t H = Vexl::kControlHandle;
// Each row gives the code, then the least input size, the least output size and flags, then the
// handler. The handlers read fixed offsets on the strength of these sizes, so a new field needs a
// larger minimum: GetRetrievalPointers reads 4 bytes at offset 20 and asks for 24. Rows with an
// optional request ask for 0 and check the size themselves.
constexpr ControlRow<HfsCtl::Handler> kTable[] = {
    {Vexl::CtlGetFsType, {0, 4, 0}, &C::GetFsType},
    {Vexl::CtlGetVolumeBitmap, {4, 8, 0}, &C::GetVolumeBitmap},
    {Vexl::CtlGetVersion, {0, 4, 0}, &C::GetVersion},
    {Vexl::CtlGetTotalSectors, {0, 8, 0}, &C::GetTotalSectors},
    {Vexl::CtlClusterToSector, {4, 8, 0}, &C::BlockToSector},
    {Vexl::CtlSectorToCluster, {8, 4, 0}, &C::SectorToBlock},
    {Vexl::CtlGetBadClusterRuns, {0, 16, 0}, &C::GetBadBlockRuns},
    {Vexl::CtlGetFsAttributes, {0, 168, 0}, &C::GetFsAttributes},
    {Vexl::CtlExtend, {16, 0, 0}, &C::Extend},
    {Vexl::CtlGetShrinkLimit, {0, 8, 0}, &C::GetShrinkLimit},
    {Vexl::CtlShrink, {0, 0, 0}, &C::Shrink},
    {Vexl::CtlGetRetrievalPointers, {24, 16, H}, &C::GetRetrievalPointers},
};

// A too-small output asks for a larger buffer; it is no failure.
constexpr Vexl::ControlRules kRules = {kModule, VEXL_ERR_BUFFER_TOO_SMALL};

}  // namespace

// Runs one request: finds the row, checks the buffers against it, then calls the handler with the
// request held in request_. An unknown code is turned away before its buffers are examined, with
// the returned count already 0.
VexlStatus HfsVolume::IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept {
    std::uint32_t local = 0;
    std::uint32_t* returned = bytesReturned != nullptr ? bytesReturned : &local;
    *returned = 0;
    const auto* row = Vexl::FindControlRow(kTable, code);
    if (row == nullptr) return VEXL_ERR_NOT_IMPLEMENTED;
    Vexl::ControlRequest q;
    VexlStatus st = Vexl::CheckControl(row->limits, kRules, this, CheckWritable() == VEXL_SUCCESS, input, inputSize,
                                       output, outputSize, returned, &q);
    if (st != VEXL_SUCCESS) return st;
    // Handlers read the volume header without testing it, so they must not run before it is
    // loaded.
    if (header_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    // request_ is shared by the whole volume. Saving and restoring it lets a control call made
    // from within a handler finish without taking away the outer handler's request.
    const Vexl::ControlRequest saved = request_;
    request_ = q;
    st = row->handler(this);
    request_ = saved;
    return st;
}
