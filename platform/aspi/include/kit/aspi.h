// The SCSI transport of the optical library on Linux.
//
// The library sends one command at a time as an execute-SCSI request: host adapter and target, data
// direction, buffer, CDB, and it receives the request status, host adapter status, target status and
// fixed-format sense bytes. A Bus maps the 96 address indexes (adapter = index / 8, target = index % 8) to
// units. Two kinds of unit: SgUnit over the Linux SG_IO interface of /dev/sr* and /dev/sg*, and
// SimRecorder (sim_recorder.h), a simulated MMC recorder for tests and demos.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kit::aspi {

// Request status.
inline constexpr uint8_t kStatusPending = 0x00;
inline constexpr uint8_t kStatusComplete = 0x01;  // completed without error
inline constexpr uint8_t kStatusAborted = 0x02;
inline constexpr uint8_t kStatusError = 0x04;  // completed with an error (see host/target status)
inline constexpr uint8_t kStatusInvalidAdapter = 0x81;
inline constexpr uint8_t kStatusNoDevice = 0x82;

// Request flags.
inline constexpr uint8_t kFlagDataIn = 0x08;
inline constexpr uint8_t kFlagDataOut = 0x10;
inline constexpr uint8_t kFlagEventNotify = 0x40;

// Host adapter status.
inline constexpr uint8_t kHostOk = 0x00;
inline constexpr uint8_t kHostTimeout = 0x09;
inline constexpr uint8_t kHostCommandTimeout = 0x0B;
inline constexpr uint8_t kHostSelectionTimeout = 0x11;
inline constexpr uint8_t kHostDataOverrun = 0x12;
inline constexpr uint8_t kHostBusFree = 0x13;
inline constexpr uint8_t kHostPhaseError = 0x14;

// SCSI target status.
inline constexpr uint8_t kTargetGood = 0x00;
inline constexpr uint8_t kTargetCheckCondition = 0x02;
inline constexpr uint8_t kTargetBusy = 0x08;

inline constexpr uint32_t kSenseLength = 14;  // sense bytes carried back by a request

// One execute-SCSI request.
struct ExecRequest {
    uint8_t command = 2;
    uint8_t status = kStatusPending;
    uint8_t hostAdapter = 0;
    uint8_t flags = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
    uint32_t bufferLength = 0;
    uint8_t* buffer = nullptr;
    uint8_t senseLength = kSenseLength;
    uint8_t cdbLength = 0;
    uint8_t hostStatus = kHostOk;
    uint8_t targetStatus = kTargetGood;
    uint8_t cdb[16] = {};
    uint8_t sense[16] = {};  // fixed format
    bool DataOut() const { return (flags & kFlagDataOut) != 0; }
    // Clears what a unit answers (statuses and sense) before the unit runs the request.
    void ClearAnswer() {
        hostStatus = kHostOk;
        targetStatus = kTargetGood;
        std::memset(sense, 0, sizeof sense);
    }
    // A request no transport can carry: no CDB, one longer than 16 bytes, or a length without a buffer.
    bool Malformed() const { return cdbLength == 0 || cdbLength > 16 || (buffer == nullptr && bufferLength != 0); }
};

// A unit at one address. Execute runs the request to its end and returns (and stores) its status.
class Unit {
public:
    virtual ~Unit() = default;
    virtual uint8_t Execute(ExecRequest& request) = 0;
    virtual std::string Describe() const = 0;
};

// Converts sense data in descriptor format (72h/73h) to fixed format (70h/71h); fixed sense is copied.
// out receives outSize bytes (zero-filled beyond what the input gives).
void SenseToFixed(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize);

// The ioctl that SgUnit calls; tests inject one to check marshalling without a device.
using IoctlFunction = std::function<int(int fd, unsigned long request, void* argument)>;

// A unit over SG_IO on a Linux device node.
class SgUnit : public Unit {
public:
    // Opens the device (read-write, falling back to read-only); null when it cannot be opened.
    static std::shared_ptr<SgUnit> Open(const std::string& path, IoctlFunction ioctl = nullptr);
    // A unit on an already open descriptor, which it closes (fd < 0: nothing to close; for tests).
    SgUnit(int fd, std::string path, IoctlFunction ioctl);
    ~SgUnit() override;
    uint8_t Execute(ExecRequest& request) override;
    std::string Describe() const override { return path_; }
    // The timeout of a command: long for blank, format, synchronize cache and close track/session.
    static uint32_t TimeoutMs(uint8_t opcode);

private:
    int fd_;
    std::string path_;
    IoctlFunction ioctl_;
};

// A unit on an iSCSI target, reached over libiscsi: "iscsi://[user%password@]host[:port]/target/lun".
// Credentials in the URL are used to log in and never shown (Describe leaves them out).
class IscsiUnit : public Unit {
public:
    // Connects and logs in; null when the library is missing, the URL is malformed or the target cannot
    // be reached. error (optional) receives the reason.
    static std::shared_ptr<IscsiUnit> Open(const std::string& url, std::string* error = nullptr);
    ~IscsiUnit() override;
    uint8_t Execute(ExecRequest& request) override;
    std::string Describe() const override { return describe_; }
    // The URL without its credentials.
    static std::string Redact(const std::string& url);
    // Fixed-format sense from a sense key and the combined ASC/ASCQ (ASC in the high byte).
    static void FixedSense(uint8_t* sense, uint8_t key, uint16_t ascAscq);

private:
    IscsiUnit() = default;
    void* context_ = nullptr;  // struct iscsi_context
    int lun_ = 0;
    std::string describe_;
    std::mutex mutex_;
};

// Maps address indexes 0..95 to units.
//
// Without attached units the map comes from a configuration: the environment variable KIT_ASPI_UNITS,
// else the file named by KIT_ASPI_CONFIG, else the sorted /dev/sr* devices from index 0. A configuration
// has one entry a line (or ';'-separated): "INDEX=PATH", "INDEX=sim:KIND[:IMAGEFILE]" (see
// SimRecorder::FromEntry) or "INDEX=iscsi://HOST[:PORT]/TARGET/LUN" (IscsiUnit); '#' starts a comment.
class Bus {
public:
    static constexpr uint32_t kAddresses = 96;
    static Bus& Instance();

    // The unit at an index, or null when there is none.
    std::shared_ptr<Unit> Open(uint32_t index);

    // Tests: put a unit at an index (replaces the configuration for every index), remove one, or go back
    // to the configuration. UseConfiguration(false) leaves only attached units: no system device is seen.
    void Attach(uint32_t index, std::shared_ptr<Unit> unit);
    void Detach(uint32_t index);
    void Clear();
    void UseConfiguration(bool use);

    // Parses a configuration text into index -> device entry; malformed lines are skipped.
    static std::map<uint32_t, std::string> ParseConfiguration(const std::string& text);
    // The default map: sorted /dev/srN devices at indexes 0, 1, ...
    static std::map<uint32_t, std::string> SystemDevices(const std::string& devDir = "/dev");

private:
    std::shared_ptr<Unit> OpenEntry(const std::string& entry);
    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<Unit>> attached_;
    bool attachedOnly_ = false;
    bool useConfiguration_ = true;
};

}  // namespace kit::aspi
