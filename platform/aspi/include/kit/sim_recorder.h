// A simulated MMC recorder: a Unit that answers the commands of the optical library with the fields the
// library parses, keeps disc state per profile (sessions, tracks, next writable address, formatting),
// stores written sectors in an image file, logs every command and injects faults by opcode and
// occurrence. Blank and format progress advance by polls, not by time, so tests need no clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/aspi.h"

namespace kit::aspi {

// MMC profiles.
namespace profile {
inline constexpr uint16_t kNone = 0x0000;
inline constexpr uint16_t kCdRom = 0x0008;
inline constexpr uint16_t kCdR = 0x0009;
inline constexpr uint16_t kCdRw = 0x000A;
inline constexpr uint16_t kDvdRom = 0x0010;
inline constexpr uint16_t kDvdR = 0x0011;
inline constexpr uint16_t kDvdRam = 0x0012;
inline constexpr uint16_t kDvdRwRestricted = 0x0013;
inline constexpr uint16_t kDvdRwSequential = 0x0014;
inline constexpr uint16_t kDvdRDualLayer = 0x0015;
inline constexpr uint16_t kDvdPlusRw = 0x001A;
inline constexpr uint16_t kDvdPlusR = 0x001B;
inline constexpr uint16_t kDvdPlusRwDualLayer = 0x002A;
inline constexpr uint16_t kDvdPlusRDualLayer = 0x002B;
inline constexpr uint16_t kBdRom = 0x0040;
inline constexpr uint16_t kBdRSequential = 0x0041;
inline constexpr uint16_t kBdRRandom = 0x0042;
inline constexpr uint16_t kBdRe = 0x0043;
}  // namespace profile

bool IsCdProfile(uint16_t p);
bool IsRomProfile(uint16_t p);
// Media written in place after formatting: DVD-RAM, DVD+RW, DVD-RW restricted overwrite, BD-RE, BD-R RRM.
bool IsOverwritableProfile(uint16_t p);
bool IsRewritableProfile(uint16_t p);  // can be blanked or reformatted
uint32_t DefaultCapacity(uint16_t p);

// What the drive is: identity and capabilities.
struct SimDriveConfig {
    std::string vendor = "KITSIM";
    std::string product = "DVD-RW RECORDER";
    std::string revision = "1.00";
    uint8_t peripheralType = 5;
    bool getConfiguration = true;  // false: GET CONFIGURATION is an invalid opcode
    bool writeCdR = true, writeCdRw = true, writeDvdR = true, writeDvdRam = true;
    bool writeDvdPlusR = true, writeDvdPlusRw = true, writeBd = false;
    bool bufferUnderrunProtection = true;
    uint16_t maxReadSpeed = 11080;   // KB/s
    uint16_t maxWriteSpeed = 11080;  // KB/s
    uint32_t progressPolls = 4;      // polls an immediate blank or format takes
    // Profiles listed in the profile feature; empty = every profile the write flags imply plus ROMs.
    std::vector<uint16_t> profiles;

    static SimDriveConfig CdWriter();
    static SimDriveConfig DvdWriter();
    static SimDriveConfig BdWriter();
    static SimDriveConfig ReadOnly();
};

struct SimTrack {
    uint32_t start = 0;
    uint32_t recorded = 0;  // blocks written (NWA = start + recorded)
    uint32_t reserved = 0;  // reserved size, 0 = none
    uint8_t session = 1;
    bool closed = false;
    bool audio = false;
};

// The disc in the tray. Tests may edit it directly to lay out sessions and tracks.
struct SimDisc {
    uint16_t profile = profile::kNone;
    uint32_t capacity = 0;            // user blocks
    uint32_t formattedCapacity = 0;   // overwritable media; 0 = unformatted
    std::vector<SimTrack> tracks;
    uint8_t closedSessions = 0;
    bool finalized = false;           // no further session possible
    uint8_t protectionSystemType = 0;
    uint32_t nextSessionStart = 0;    // start of the next session's first track on sequential media
    bool pressed = false;             // read-only disc served from its image file
    bool overwritten = false;         // overwritable media: written since the last format
};

struct SimCommand {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> dataOut;  // parameter data sent (not the data of WRITE(10))
    uint32_t dataLength = 0;
    uint8_t requestStatus = 0;
    uint8_t targetStatus = 0;
    uint8_t senseKey = 0, asc = 0, ascq = 0;
    uint8_t Opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

// A fault answered instead of running a command. Occurrences count the calls made after the fault was
// added.
struct SimFault {
    enum class Kind { Sense, Busy, Host, NoDevice };
    int opcode = -1;          // -1: any opcode
    uint32_t occurrence = 1;  // first matching call of that opcode, 1-based
    uint32_t times = 1;       // how many calls in a row, 0 = every call from then on
    Kind kind = Kind::Sense;
    uint8_t key = 0, asc = 0, ascq = 0;
    uint8_t hostStatus = kHostSelectionTimeout;

    static SimFault SenseOn(int opcode, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t occurrence = 1,
                            uint32_t times = 1);
    static SimFault BusyOn(int opcode, uint32_t occurrence = 1, uint32_t times = 1);
    static SimFault HostOn(int opcode, uint8_t hostStatus, uint32_t occurrence = 1, uint32_t times = 1);
};

class SimRecorder : public Unit {
public:
    explicit SimRecorder(SimDriveConfig config = SimDriveConfig::DvdWriter());
    ~SimRecorder() override;

    // "KIND[:IMAGEFILE]", KIND one of cdrom, cdr, cdrw, dvdrom, dvdr, dvdram, dvdrw, dvdrw-ro, dvd+rw,
    // dvd+r, bdrom, bdr, bdre. A ROM kind serves IMAGEFILE as a pressed disc; a writable kind starts blank
    // and keeps what is written in IMAGEFILE. Null for an unknown kind or an unusable file.
    static std::shared_ptr<SimRecorder> FromEntry(const std::string& entry);

    uint8_t Execute(ExecRequest& request) override;
    std::string Describe() const override;

    // ---- The disc ----
    // A blank disc (formatted for DVD-RAM; overwritable media unformatted unless asked). Written sectors
    // go to imagePath (created or truncated), or to an anonymous temporary file when it is empty.
    bool InsertBlank(uint16_t profile, uint32_t capacity = 0, const std::string& imagePath = "",
                     bool formatted = false);
    // A finished disc whose one data track is the image file (read-only).
    bool InsertPressed(uint16_t profile, const std::string& imagePath);
    // Puts data at an LBA of the current disc's image (test set-up; no state change).
    bool Poke(uint32_t lba, const void* data, size_t bytes);
    bool Peek(uint32_t lba, void* data, size_t bytes);
    void RemoveDisc();
    SimDisc& Disc() { return disc_; }
    bool TrayOpen() const { return trayOpen_; }
    bool MediumRemovalPrevented() const { return prevent_; }

    // ---- Drive state ----
    SimDriveConfig& Config() { return config_; }
    uint16_t CurrentReadSpeed() const { return readSpeed_; }
    uint16_t CurrentWriteSpeed() const { return writeSpeed_; }
    uint32_t StreamingEndLba() const { return streamingEnd_; }
    const std::vector<uint8_t>& ModePage(uint8_t code);  // 05h, 2Ah, 30h
    const std::vector<uint8_t>& CueSheet() const { return cueSheet_; }
    // Session-at-once: the next LBA the recorder expects (lead-in and pregap included) while a cue
    // sheet is being written.
    bool SaoActive() const { return saoActive_; }
    // Blocks written below LBA 0 (lead-in and pregap) in session-at-once recording.
    uint32_t LeadInBlocks() const { return leadInBlocks_; }
    uint32_t PregapBlocks() const { return pregapBlocks_; }
    // The next n media commands answer 02/04/01 (becoming ready).
    void SetBecomingReady(uint32_t polls) { becomingReady_ = polls; }
    bool OperationPending() const { return pendingPolls_ > 0; }

    // ---- Faults and log ----
    void AddFault(const SimFault& fault);
    void ClearFaults();
    std::vector<SimCommand> Log() const;
    std::vector<uint8_t> Opcodes() const;
    void ClearLog();
    size_t CountOpcode(uint8_t opcode) const;
    // Long recordings (benchmarks) can turn the command log off.
    void SetLogging(bool on);

private:
    struct Outcome {
        Outcome() = default;
        Outcome(uint8_t k, uint8_t a, uint8_t q) : key(k), asc(a), ascq(q) {}
        uint8_t key = 0, asc = 0, ascq = 0;
        bool busy = false;
        std::optional<uint16_t> progress;
    };
    Outcome Run(ExecRequest& r);
    bool MatchFault(uint8_t opcode, ExecRequest& r, SimCommand& logged);

    // Commands.
    Outcome Inquiry(ExecRequest& r);
    Outcome ModeSense(ExecRequest& r);
    Outcome ModeSelect(ExecRequest& r);
    Outcome GetConfiguration(ExecRequest& r);
    Outcome ReadCapacity(ExecRequest& r);
    Outcome ReadFormatCapacities(ExecRequest& r);
    Outcome ReadDiscInformation(ExecRequest& r);
    Outcome ReadTrackInformation(ExecRequest& r);
    Outcome ReadDvdStructure(ExecRequest& r);
    Outcome ReadToc(ExecRequest& r);
    Outcome GetPerformance(ExecRequest& r);
    Outcome SetStreaming(ExecRequest& r);
    Outcome SetCdSpeed(ExecRequest& r);
    Outcome Read10(ExecRequest& r);
    Outcome Write10(ExecRequest& r);
    Outcome ReserveTrack(ExecRequest& r);
    Outcome CloseTrackSession(ExecRequest& r);
    Outcome Blank(ExecRequest& r);
    Outcome FormatUnit(ExecRequest& r);
    Outcome StartStopUnit(ExecRequest& r);
    Outcome RequestSense(ExecRequest& r);
    Outcome WriteSao(ExecRequest& r, int32_t lba, uint32_t blocks);
    bool TestWriting();
    uint32_t TaoBlockBytes();
    // Checks a raw sector (sync, address, mode) and takes its user data out; false when malformed.
    bool TakeRawSector(const uint8_t* sector, int32_t lba, uint8_t* user);

    // Disc helpers.
    bool HasDisc() const { return disc_.profile != profile::kNone && !trayOpen_; }
    bool Sequential() const;
    bool Appendable() const;
    bool Blank() const;
    uint32_t RecordedEnd() const;  // first block after the recorded area
    SimTrack* OpenTrack();
    uint32_t InvisibleStart() const;
    uint32_t SessionCount() const;
    uint32_t LastTrackNumber() const;
    std::vector<uint8_t> TrackInfo(uint32_t number, bool& ok);
    std::vector<uint16_t> SupportedProfiles() const;
    bool OpenImage(const std::string& path, bool readOnly);
    void CloseImage();
    void Put(ExecRequest& r, const std::vector<uint8_t>& answer, uint32_t allocation);

    mutable std::mutex mutex_;
    SimDriveConfig config_;
    SimDisc disc_;
    SimDisc storedDisc_;  // the disc while the tray is open
    bool trayOpen_ = false;
    bool prevent_ = false;
    int imageFd_ = -1;
    bool imageReadOnly_ = false;
    std::string imagePath_;
    uint16_t readSpeed_ = 0, writeSpeed_ = 0;
    uint32_t streamingEnd_ = 0;
    std::map<uint8_t, std::vector<uint8_t>> pages_;
    std::vector<uint8_t> cueSheet_;
    uint32_t testBlocks_ = 0;  // blocks "written" in test mode since the write parameters were set
    bool saoActive_ = false;
    int32_t saoNext_ = 0;      // next LBA expected in session-at-once
    int32_t saoLeadOut_ = 0;   // lead-out of the cue sheet
    uint32_t leadInBlocks_ = 0, pregapBlocks_ = 0;
    uint32_t pendingPolls_ = 0;
    uint32_t pendingTotal_ = 0;
    uint8_t pendingAscq_ = 0;
    uint32_t becomingReady_ = 0;
    Outcome lastSense_;
    std::vector<std::pair<SimFault, uint32_t>> faults_;  // with the opcode's call count when added
    std::map<uint8_t, uint32_t> calls_;
    std::vector<SimCommand> log_;
    bool logging_ = true;
};

}  // namespace kit::aspi
