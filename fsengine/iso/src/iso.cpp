// The ISO 9660 volume: recognition by the primary volume descriptor, the label and the type query.
#include <cstring>
#include <utility>

#include "iso.h"

namespace {
constexpr char kModule[] = "iso\\iso";
}  // namespace

namespace Vexl::iso {

std::uint32_t RecordName(const std::uint8_t* record, char* name, bool* listed) noexcept {
    const std::uint32_t n = record[kRecIdLength];
    const std::uint8_t* id = record + kRecId;
    if (n == 1 && (id[0] == 0 || id[0] == 1)) {
        name[0] = '.';
        name[1] = id[0] == 1 ? '.' : '\0';
        name[2] = '\0';
        if (listed != nullptr) *listed = true;
        return id[0] == 1 ? 2 : 1;
    }
    // The identifier up to a zero byte (should it hold one), and its last ';': bytes handled here
    // rather than through the host, and a few library calls rather than a loop over each byte, as a
    // listing makes a name for every record.
    std::memcpy(name, id, n);
    const void* zero = std::memchr(id, 0, n);
    const std::uint32_t length =
        zero != nullptr ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) - id) : n;
    const bool slash = std::memchr(id, '/', length) != nullptr;
    std::uint32_t semi = length;  // one past the last ';' (0: none)
    while (semi > 0 && id[semi - 1] != ';') --semi;
    std::uint32_t base = semi > 0 ? semi - 1 : length;
    const std::uint8_t* version = id + semi;
    std::uint32_t versionLength = semi > 0 ? length - semi : 0;
    // Version 1, the only one most images carry, is not part of the name; nor is an empty one.
    if (versionLength == 1 && version[0] == '1') versionLength = 0;
    if (base > 0 && id[base - 1] == '.') --base;
    std::uint32_t out = base;
    if (versionLength != 0) {
        // NAME.EXT;2 becomes NAME_2.EXT so that every version keeps a name of its own.
        std::uint32_t dot = base;
        for (std::uint32_t i = base; i > 0; --i) {
            if (id[i - 1] == '.') {
                dot = i - 1;
                break;
            }
        }
        out = dot;
        name[out++] = '_';
        std::memcpy(name + out, version, versionLength);
        out += versionLength;
        std::memcpy(name + out, id + dot, base - dot);
        out += base - dot;
    }
    name[out] = '\0';
    // What IsSafeComponent asks of the name, which holds no zero byte and every byte before the
    // identifier's zero but a ';', a '.' and the version "1".
    if (listed != nullptr)
        *listed = out > 0 && !slash && !(name[0] == '.' && (out == 1 || (out == 2 && name[1] == '.')));
    return out;
}

}  // namespace Vexl::iso

using namespace Vexl::iso;

bool IsoVolume::TakeWindow(Vexl::MemBuffer<std::uint8_t>* buffer, std::size_t bytes) noexcept {
    if (spareWindow_.size() >= bytes) {
        *buffer = std::move(spareWindow_);
        return true;
    }
    // Not zero-filled: a window is read before any of it is looked at, and only what was read is.
    return buffer->AllocateUnfilled(memory_, bytes);
}

void IsoVolume::GiveBackWindow(Vexl::MemBuffer<std::uint8_t>* buffer) noexcept {
    if (buffer->size() > spareWindow_.size()) spareWindow_ = std::move(*buffer);
    buffer->Reset();
}

FsVolume* CreateIsoVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) IsoVolume(memory, strings, time) : nullptr;
}

IsoVolume::~IsoVolume() {
    CloseRoot();
    descriptor_.Reset();
}

VexlStatus IsoVolume::Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept {
    if (device == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    options_ = options;
    device_ = device;
    device->SetBlockSize(kDescriptorSize);
    // A device known to be too small for the descriptor holds no image (and is no read error of ours).
    const std::uint64_t block = kSystemAreaBlocks;
    const std::uint64_t blocks = device->GetSizeInBlocks();
    if (blocks != 0 && blocks <= block) return VEXL_ERR_UNRECOGNIZED_FS;
    if (!descriptor_.Allocate(memory_, kDescriptorSize)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    VexlStatus st = device->Read(&block, descriptor_.data(), 1);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    const std::uint8_t* d = descriptor_.data();
    VolumeNumbers numbers;
    if (d[kVdType] != kTypePrimary || !LoadVolumeNumbers(d, &numbers)) return VEXL_ERR_UNRECOGNIZED_FS;
    // Logical blocks are 2^(n+9) bytes and no larger than a 2048-byte sector; anything else (0
    // included) is not an image we can lay records over.
    const std::uint32_t b = numbers.logicalBlockSize;
    if (b < 512 || b > kDescriptorSize || (b & (b - 1)) != 0) return VEXL_ERR_UNRECOGNIZED_FS;
    blockSize_ = b;
    device->SetBlockSize(b);
    return VEXL_SUCCESS;
}

VexlStatus IsoVolume::OpenRoot() noexcept {
    CloseRoot();
    if (descriptor_.empty()) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    std::uint8_t record[256] = {};
    memory_->Copy(record, descriptor_.data() + kPvdRootRecord, sizeof record);
    if (!RecordValid(record)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MORE);
    FsOwner<IsoDir> root(new (memory_) IsoDir(this));
    if (!root) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    VexlStatus st = root->Make(nullptr, record);
    if (st != VEXL_SUCCESS) return st;
    SetRoot(root.release());
    return VEXL_SUCCESS;
}

VexlStatus IsoVolume::GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                    std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                    std::uint32_t labelCapacity, std::uint32_t* state,
                                    std::uint32_t* sectorSize) noexcept {
    if (descriptor_.empty()) return VEXL_FAIL(kModule, VEXL_ERR_NOT_INITIALIZED);
    const std::uint8_t* d = descriptor_.data();
    if (freeClusters != nullptr) *freeClusters = 0;
    if (totalClusters != nullptr) *totalClusters = LoadLe32(d + kPvdVolumeSpaceSize);
    if (clusterSize != nullptr) *clusterSize = blockSize_;
    if (serial != nullptr) StoreLe32(serial, 0);
    if (state != nullptr) *state = 2;
    if (sectorSize != nullptr) *sectorSize = 512;
    if (label != nullptr && labelCapacity != 0) {
        char id[kShortIdSize + 1];
        memory_->Copy(id, d + kPvdVolumeId, kShortIdSize);
        id[kShortIdSize] = '\0';
        if (labelType == VEXL_NAME_8BIT) {
            const std::uint32_t n = labelCapacity < 32 ? labelCapacity : 32;
            memory_->Copy(label, id, n);
            static_cast<char*>(label)[n - 1] = '\0';
        } else if (labelType == VEXL_NAME_UTF16) {
            const std::uint32_t chars = labelCapacity / 2;
            if (chars != 0) {
                std::uint32_t out = 0;
                strings_->Convert(VEXL_NAME_8BIT, id, VEXL_LENGTH_MEASURE, label, chars, &out);
                static_cast<char16_t*>(label)[chars - 1] = u'\0';
            }
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus IsoVolume::IoControl(std::uint32_t code, const void*, std::uint32_t, void* output,
                                std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept {
    if (code != Vexl::CtlGetFsType) {
        if (bytesReturned != nullptr) *bytesReturned = 0;
        return VEXL_FAIL(kModule, VEXL_ERR_NOT_IMPLEMENTED);
    }
    if (output == nullptr || outputSize < 4) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    StoreLe32(output, VEXL_FS_ISO9660);
    if (bytesReturned != nullptr) *bytesReturned = 4;
    return VEXL_SUCCESS;
}
