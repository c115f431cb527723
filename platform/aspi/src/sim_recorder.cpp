/*
 * Emulates an optical drive in memory that answers SCSI packet commands, with block data kept in
 * an image file. A caller puts in a disc, then passes requests to Execute, which locks, counts and
 * logs the command, applies a matching injected fault or hands it to Run, and turns the resulting
 * Outcome into target status and sense data. Run picks the handler by opcode, after checks for a
 * long operation in progress and for a missing disc. The handlers share one disc description: a
 * track list for sequential media, a formatted capacity for overwritable media. They also share
 * the stored mode pages, so a mode select sent before a write decides how that write is treated.
 */
#include "kit/sim_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ByteOrder.h"

namespace kit::aspi {

namespace {

using Vexl::LoadBe16;
using Vexl::LoadBe32;
using Vexl::StoreBe16;
using Vexl::StoreBe32;

// Disc addresses, capacities and image file offsets are all in units of this block size, even when
// the host sends larger raw CD blocks.
constexpr uint32_t kBlock = 2048;

// LBA to minute/second/frame with the 2-second offset.
void LbaToMsf(int64_t lba, uint8_t* m, uint8_t* s, uint8_t* f) {
    // Address 0 becomes 00:02:00. Addresses below -150 lie in the lead-in and wrap by 450000
    // frames, which is 100 minutes: -11625 gives -11475, then 438525, which is 97:27:00.
    int64_t frames = lba + 150;
    if (frames < 0) frames += 450000;
    *m = uint8_t(frames / 4500);
    *s = uint8_t((frames / 75) % 60);
    *f = uint8_t(frames % 75);
}

// Sense keys used by the handlers. An Outcome with key 0 means success, so a failing handler has
// to return one of these.
constexpr uint8_t kIllegal = 0x05, kNotReady = 0x02, kMedium = 0x03, kUnitAttention = 0x06;

}  // namespace

// A range test, so it relies on the CD profile codes being consecutive, with kCdRom lowest and
// kCdRw highest.
bool IsCdProfile(uint16_t p) { return p >= profile::kCdRom && p <= profile::kCdRw; }
bool IsRomProfile(uint16_t p) { return p == profile::kCdRom || p == profile::kDvdRom || p == profile::kBdRom; }
// This choice splits the whole disc model. Overwritable discs are described by formattedCapacity
// and hold no track entries, while other recordable discs are described by their track list and
// must be written in order.
bool IsOverwritableProfile(uint16_t p) {
    return p == profile::kDvdRam || p == profile::kDvdPlusRw || p == profile::kDvdPlusRwDualLayer ||
           p == profile::kDvdRwRestricted || p == profile::kBdRe || p == profile::kBdRRandom;
}
// Sequential DVD-RW and CD-RW can be erased but still have to be written in order, so they are
// added here and kept out of IsOverwritableProfile.
bool IsRewritableProfile(uint16_t p) {
    return p == profile::kCdRw || p == profile::kDvdRwSequential || IsOverwritableProfile(p);
}
// Capacity in blocks for a blank disc whose size was not given. The default of 2295104 blocks
// times 2048 bytes is 4,700,372,992 bytes.
uint32_t DefaultCapacity(uint16_t p) {
    if (IsCdProfile(p)) return 359849;  // 80 minutes
    switch (p) {
        case profile::kDvdRam: return 2236704;
        case profile::kDvdRDualLayer:
        case profile::kDvdPlusRDualLayer:
        case profile::kDvdPlusRwDualLayer: return 4173824;
        case profile::kBdRom:
        case profile::kBdRSequential:
        case profile::kBdRRandom:
        case profile::kBdRe: return 12219392;
        default: return 2295104;  // 4.7 GB
    }
}

// Starts from the default configuration, which describes a DVD writer, and takes abilities away.
// The flags feed the profile list, the feature list and the capabilities mode page, so the drive
// describes itself the same way in each of them.
SimDriveConfig SimDriveConfig::CdWriter() {
    SimDriveConfig c;
    c.product = "CD-RW RECORDER";
    c.writeDvdR = c.writeDvdRam = c.writeDvdPlusR = c.writeDvdPlusRw = false;
    c.maxReadSpeed = 7056;
    c.maxWriteSpeed = 8467;
    return c;
}
SimDriveConfig SimDriveConfig::DvdWriter() { return SimDriveConfig(); }
SimDriveConfig SimDriveConfig::BdWriter() {
    SimDriveConfig c;
    c.product = "BD-RE RECORDER";
    c.writeBd = true;
    c.maxReadSpeed = 35960;
    c.maxWriteSpeed = 35960;
    return c;
}
SimDriveConfig SimDriveConfig::ReadOnly() {
    SimDriveConfig c;
    c.product = "DVD-ROM READER";
    c.writeCdR = c.writeCdRw = c.writeDvdR = c.writeDvdRam = c.writeDvdPlusR = c.writeDvdPlusRw = false;
    return c;
}

// Occurrence is counted from the moment the fault is added, and the first matching call is number
// 1. Times is how many calls in a row are hit, with 0 meaning no end: occurrence 2 and times 3 hit
// calls 2, 3 and 4. A negative opcode matches any command.
SimFault SimFault::SenseOn(int opcode, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t occurrence, uint32_t times) {
    SimFault f;
    f.opcode = opcode;
    f.key = key;
    f.asc = asc;
    f.ascq = ascq;
    f.occurrence = occurrence;
    f.times = times;
    return f;
}
SimFault SimFault::BusyOn(int opcode, uint32_t occurrence, uint32_t times) {
    SimFault f;
    f.opcode = opcode;
    f.kind = Kind::Busy;
    f.occurrence = occurrence;
    f.times = times;
    return f;
}
// Reports a failure of the transport instead of the drive: the request carries a host status and
// no sense data.
SimFault SimFault::HostOn(int opcode, uint8_t hostStatus, uint32_t occurrence, uint32_t times) {
    SimFault f;
    f.opcode = opcode;
    f.kind = Kind::Host;
    f.hostStatus = hostStatus;
    f.occurrence = occurrence;
    f.times = times;
    return f;
}

// The speeds are read from config_ because the parameter has already been moved from.
SimRecorder::SimRecorder(SimDriveConfig config) : config_(std::move(config)) {
    readSpeed_ = config_.maxReadSpeed;
    writeSpeed_ = config_.maxWriteSpeed;
    // Write parameters page 05h: data, TAO, mode 1 data blocks.
    std::vector<uint8_t> p05(52, 0);
    // Byte 1 of a mode page holds the length after the first two bytes, so 0x32 is 50 for this
    // page of 52 bytes. ModeSense returns the stored bytes as they are, so the length has to agree
    // with the vector size.
    p05[0] = 0x05;
    p05[1] = 0x32;
    p05[2] = 0x01;  // TAO
    p05[3] = 0x04;  // data track, uninterrupted
    p05[4] = 0x08;  // mode 1
    p05[8] = 0x00;
    p05[15] = 150 >> 8;  // audio pause length
    p05[16] = 150 & 0xFF;
    // The write handlers read their settings from this page: the write type and test bit in byte
    // 2, the multisession bits in byte 3 and the block type in byte 4.
    pages_[0x05] = p05;
    std::vector<uint8_t> p30(16, 0);
    p30[0] = 0x30;
    p30[1] = 14;
    pages_[0x30] = p30;
}

SimRecorder::~SimRecorder() { CloseImage(); }

// Parses "kind" or "kind:path" and returns a drive with that disc already inserted, or null when
// the kind is unknown or the image cannot be opened. The split is at the first colon, so the path
// itself may contain colons.
std::shared_ptr<SimRecorder> SimRecorder::FromEntry(const std::string& entry) {
    std::string kind = entry;
    std::string path;
    size_t colon = entry.find(':');
    if (colon != std::string::npos) {
        kind = entry.substr(0, colon);
        path = entry.substr(colon + 1);
    }
    static const std::map<std::string, uint16_t> kinds = {
        {"cdrom", profile::kCdRom},   {"cdr", profile::kCdR},
        {"cdrw", profile::kCdRw},     {"dvdrom", profile::kDvdRom},
        {"dvdr", profile::kDvdR},     {"dvdram", profile::kDvdRam},
        {"dvdrw", profile::kDvdRwSequential}, {"dvdrw-ro", profile::kDvdRwRestricted},
        {"dvd+rw", profile::kDvdPlusRw}, {"dvd+r", profile::kDvdPlusR},
        {"bdrom", profile::kBdRom},   {"bdr", profile::kBdRSequential},
        {"bdre", profile::kBdRe}};
    auto it = kinds.find(kind);
    if (it == kinds.end()) return nullptr;
    // Relies on the Blu-ray profile codes being numerically above the CD and DVD ones in the
    // table.
    bool bd = it->second >= profile::kBdRom;
    auto sim = std::make_shared<SimRecorder>(bd ? SimDriveConfig::BdWriter() : SimDriveConfig::DvdWriter());
    // A pressed disc needs an existing image, so an empty path is refused. For a recordable kind
    // an empty path means a temporary image, and an existing file at a given path is emptied.
    bool ok = IsRomProfile(it->second) ? (!path.empty() && sim->InsertPressed(it->second, path))
                                       : sim->InsertBlank(it->second, 0, path);
    return ok ? sim : nullptr;
}

std::string SimRecorder::Describe() const { return "sim:" + config_.vendor + " " + config_.product; }

// ---- Disc set-up ----

void SimRecorder::CloseImage() {
    // Takes no lock itself. The insert and remove methods call it with the mutex held, and the
    // destructor runs when no other thread may still use the object. Setting the descriptor to -1
    // makes a second call harmless.
    if (imageFd_ >= 0) ::close(imageFd_);
    imageFd_ = -1;
}

// Must be called with the mutex held. The old image is closed first, so it is gone even if opening
// the new one fails.
bool SimRecorder::OpenImage(const std::string& path, bool readOnly) {
    CloseImage();
    imageReadOnly_ = readOnly;
    imagePath_ = path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kitsimXXXXXX";
        imageFd_ = ::mkstemp(tmpl);
        // Unlinking at once leaves the file reachable through the descriptor alone, so the system
        // frees its space when the descriptor closes, even after a crash.
        if (imageFd_ >= 0) ::unlink(tmpl);
    } else if (readOnly) {
        imageFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        // O_TRUNC discards earlier content, which makes a blank disc read as zeros but destroys
        // whatever the named file held.
        imageFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    return imageFd_ >= 0;
}

// A capacity of 0 selects the default for the profile. The disc description is replaced only after
// the image has opened, and inserting also closes the tray.
bool SimRecorder::InsertBlank(uint16_t prof, uint32_t capacity, const std::string& imagePath, bool formatted) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!OpenImage(imagePath, false)) return false;
    disc_ = SimDisc();
    disc_.profile = prof;
    disc_.capacity = capacity ? capacity : DefaultCapacity(prof);
    // DVD-RAM counts as formatted from the start. Other overwritable media begin unformatted
    // unless the caller asks for it, and the flag has no effect on sequential media.
    if (IsOverwritableProfile(prof) && (formatted || prof == profile::kDvdRam))
        disc_.formattedCapacity = disc_.capacity;
    trayOpen_ = false;
    return true;
}

bool SimRecorder::InsertPressed(uint16_t prof, const std::string& imagePath) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!OpenImage(imagePath, true)) return false;
    struct stat st;
    if (::fstat(imageFd_, &st) != 0) return false;
    // Rounds up so that a partial last block is still readable: 3000 bytes make 2 blocks, and
    // Read10 fills the missing tail with zeros.
    uint64_t blocks = (static_cast<uint64_t>(st.st_size) + kBlock - 1) / kBlock;
    // An empty image has no track to describe. The upper bound keeps block addresses within 31
    // bits, since some of the code handles them as signed values.
    if (blocks == 0 || blocks > 0x7FFFFFFF) return false;
    disc_ = SimDisc();
    disc_.profile = prof;
    disc_.pressed = true;
    disc_.capacity = static_cast<uint32_t>(blocks);
    // A pressed disc is modelled as one closed track covering the whole image in one closed
    // session. With finalized set, the handlers then treat it as complete without needing a
    // special case everywhere.
    SimTrack t;
    t.recorded = static_cast<uint32_t>(blocks);
    t.closed = true;
    disc_.tracks.push_back(t);
    disc_.closedSessions = 1;
    disc_.finalized = true;
    trayOpen_ = false;
    return true;
}

// Writes straight into the image behind the drive's back. Tracks, formatted capacity and the log
// stay as they are, so data placed past the recorded end is still refused by Read10.
bool SimRecorder::Poke(uint32_t lba, const void* data, size_t bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    if (imageFd_ < 0 || imageReadOnly_) return false;
    return ::pwrite(imageFd_, data, bytes, static_cast<off_t>(lba) * kBlock) == static_cast<ssize_t>(bytes);
}

// Reads the image directly, with no check against the recorded area. The buffer is cleared first,
// so a read that reaches past the end of the file succeeds and leaves zeros in the rest.
bool SimRecorder::Peek(uint32_t lba, void* data, size_t bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    std::memset(data, 0, bytes);
    if (imageFd_ < 0) return false;
    ssize_t r = ::pread(imageFd_, data, bytes, static_cast<off_t>(lba) * kBlock);
    return r >= 0;
}

void SimRecorder::RemoveDisc() {
    std::lock_guard<std::mutex> g(mutex_);
    disc_ = SimDisc();
    // The copy saved by an eject is cleared too. Otherwise closing the tray later would bring the
    // removed disc back.
    storedDisc_ = SimDisc();
    CloseImage();
}

// Returns a reference into the map that outlives the lock. Map nodes do not move, so it stays
// valid, but a later mode select for the same page replaces the content under it; copy the bytes
// if they must stay fixed.
const std::vector<uint8_t>& SimRecorder::ModePage(uint8_t code) {
    std::lock_guard<std::mutex> g(mutex_);
    return pages_[code];
}

// ---- Faults and log ----

void SimRecorder::AddFault(const SimFault& fault) {
    std::lock_guard<std::mutex> g(mutex_);
    uint8_t key = fault.opcode < 0 ? 0xFF : static_cast<uint8_t>(fault.opcode);
    // Stores the current call count as a baseline, so the occurrence is relative to now. If the
    // opcode has been seen 5 times, a fault with occurrence 1 hits the 6th call. Slot 0xFF holds
    // the count of all commands, used by faults that match any opcode.
    faults_.emplace_back(fault, calls_[key]);
}

void SimRecorder::ClearFaults() {
    std::lock_guard<std::mutex> g(mutex_);
    faults_.clear();
}

std::vector<SimCommand> SimRecorder::Log() const {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
}

std::vector<uint8_t> SimRecorder::Opcodes() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<uint8_t> ops;
    for (auto& c : log_) ops.push_back(c.Opcode());
    return ops;
}

void SimRecorder::ClearLog() {
    std::lock_guard<std::mutex> g(mutex_);
    log_.clear();
}

void SimRecorder::SetLogging(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    logging_ = on;
}

// Counts log entries, so ClearLog resets the result and commands sent while logging was off are
// missing. The counters used for faults run on regardless of both.
size_t SimRecorder::CountOpcode(uint8_t opcode) const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const SimCommand& c) {
        return c.Opcode() == opcode;
    }));
}

// Autosense: the request ends with CHECK CONDITION and fixed-format sense.
static void CheckCondition(ExecRequest& r, SimCommand& logged, uint8_t key, uint8_t asc, uint8_t ascq) {
    r.targetStatus = kTargetCheckCondition;
    // Response code 0x70 marks a current error in fixed format. The 10 in byte 7 counts the bytes
    // after it, giving 18 in total.
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10;
    r.sense[12] = asc;
    r.sense[13] = ascq;
    r.status = kStatusError;
    logged.senseKey = key;
    logged.asc = asc;
    logged.ascq = ascq;
}

// Returns true when a fault has answered the request, and Execute then skips Run, so a faulted
// command leaves the disc unchanged. Faults are tried in the order they were added and the first
// match wins. Their windows follow the command counters, so a fault hidden behind an earlier one
// still uses up its occurrences.
bool SimRecorder::MatchFault(uint8_t opcode, ExecRequest& r, SimCommand& logged) {
    uint32_t call = calls_[opcode];  // 1-based count of this opcode, including this call
    uint32_t anyCall = calls_[0xFF];
    for (const auto& [f, base] : faults_) {
        if (f.opcode >= 0 && f.opcode != opcode) continue;
        // With base 5 and the 7th call of the opcode, n is 2. Occurrence 2 with times 1 matches
        // here, and at n equal to 3 the check on times ends it.
        uint32_t n = (f.opcode < 0 ? anyCall : call) - base;
        if (n < f.occurrence) continue;
        if (f.times != 0 && n >= f.occurrence + f.times) continue;
        switch (f.kind) {
            case SimFault::Kind::Sense:
                CheckCondition(r, logged, f.key, f.asc, f.ascq);
                break;
            case SimFault::Kind::Busy:
                r.targetStatus = kTargetBusy;
                r.status = kStatusError;
                break;
            case SimFault::Kind::Host:
                r.hostStatus = f.hostStatus;
                r.status = kStatusError;
                break;
            case SimFault::Kind::NoDevice:
                r.status = kStatusNoDevice;
                break;
        }
        return true;
    }
    return false;
}

uint8_t SimRecorder::Execute(ExecRequest& r) {
    // The lock is held for the whole command, so handlers see a stable disc. The mutex is not
    // recursive: a handler must not call public methods that lock it, such as ModePage or Peek.
    std::lock_guard<std::mutex> g(mutex_);
    r.ClearAnswer();
    SimCommand logged;
    logged.cdb.assign(r.cdb, r.cdb + std::min<uint8_t>(r.cdbLength, 16));
    logged.dataLength = r.bufferLength;
    uint8_t op = r.cdbLength ? r.cdb[0] : 0;
    // Outgoing parameter data is copied to the log, but the payload of write commands (0x2A) is
    // left out to keep the log small.
    if (logging_ && r.DataOut() && r.buffer && op != 0x2A) logged.dataOut.assign(r.buffer, r.buffer + r.bufferLength);
    // Counted before MatchFault runs, since the fault windows expect the current call to be
    // included. Requests refused below for a bad buffer are counted as well.
    calls_[op]++;
    calls_[0xFF]++;

    // An empty command, or a length without a buffer, is refused as a host error. Handlers rely on
    // this: once they have seen a nonzero bufferLength, the buffer pointer is not null.
    if (r.cdbLength == 0 || (r.buffer == nullptr && r.bufferLength != 0)) {
        r.hostStatus = kHostPhaseError;
        r.status = kStatusError;
    } else if (!MatchFault(op, r, logged)) {
        Outcome o = Run(r);
        if (o.busy) {
            r.targetStatus = kTargetBusy;
            r.status = kStatusError;
        } else if (o.key != 0) {
            CheckCondition(r, logged, o.key, o.asc, o.ascq);
        } else {
            r.status = kStatusComplete;
        }
        // Remembers the outcome for a later request sense. A command that succeeds overwrites it
        // too, so old sense data does not outlive the next good command.
        if (o.key == 0 || op != 0x03) lastSense_ = o;
    }
    logged.requestStatus = r.status;
    logged.targetStatus = r.targetStatus;
    if (logging_) log_.push_back(std::move(logged));
    return r.status;
}

// ---- Dispatch ----

SimRecorder::Outcome SimRecorder::Run(ExecRequest& r) {
    uint8_t op = r.cdb[0];
    // Commands that need no medium and are answered during long operations.
    switch (op) {
        case 0x12: return Inquiry(r);
        case 0x03: return RequestSense(r);
        case 0x46:
            if (!config_.getConfiguration) return {kIllegal, 0x20, 0x00};
            return GetConfiguration(r);
        default: break;
    }
    if (pendingPolls_ > 0) {
        // Long operations are measured in commands, not in time. With a total of 3, the first poll
        // is refused with progress 16384 (1 of 4 parts of 65536), the second with 32768, and the
        // third brings the counter to 0 and runs normally.
        if (--pendingPolls_ > 0) {
            Outcome o{kNotReady, 0x04, pendingAscq_};
            uint32_t done = pendingTotal_ - pendingPolls_;
            o.progress = static_cast<uint16_t>(uint64_t(done) * 65536 / (pendingTotal_ + 1));
            return o;
        }
    }
    switch (op) {
        case 0x5A: return ModeSense(r);
        case 0x55: return ModeSelect(r);
        case 0xBB: return SetCdSpeed(r);
        case 0xB6: return SetStreaming(r);
        case 0x1E:
            // Remembered until the next such command, and checked by StartStopUnit before it opens
            // the tray.
            prevent_ = (r.cdb[4] & 1) != 0;
            return {};
        case 0x1B: return StartStopUnit(r);
        case 0xAC: return GetPerformance(r);
        default: break;
    }
    if (!HasDisc()) return {kNotReady, 0x3A, 0x00};
    if (becomingReady_ > 0) {
        // Each refused command uses up one step, so a caller has to retry until the counter
        // reaches 0.
        becomingReady_--;
        return {kNotReady, 0x04, 0x01};
    }
    switch (op) {
        case 0x00: return {};
        case 0x25: return ReadCapacity(r);
        case 0x23: return ReadFormatCapacities(r);
        case 0x51: return ReadDiscInformation(r);
        case 0x52: return ReadTrackInformation(r);
        case 0xAD: return ReadDvdStructure(r);
        case 0x43: return ReadToc(r);
        case 0x28: return Read10(r);
        case 0x2A: return Write10(r);
        case 0x53: return ReserveTrack(r);
        // Accepted without doing anything on recordable media and refused on read-only ones.
        case 0x54: return IsRomProfile(disc_.profile) ? Outcome{kIllegal, 0x30, 0x05} : Outcome{};
        case 0x5D: {
            if (!IsCdProfile(disc_.profile)) return {kIllegal, 0x2C, 0x00};
            // Session-at-once writing opens a track of its own at the next free address, so the
            // disc must accept a new session and have no unfinished track.
            if (!Appendable() || OpenTrack() != nullptr) return {kIllegal, 0x2C, 0x00};
            cueSheet_.assign(r.buffer, r.buffer + r.bufferLength);
            // A cue sheet is a list of 8-byte entries, and at least a first entry and the lead-out
            // are needed.
            if (cueSheet_.size() < 16 || cueSheet_.size() % 8 != 0) return {kIllegal, 0x26, 0x00};
            // Lead-out entry last; the session starts at the lead-in (raw) or at the first pregap.
            const uint8_t* lo = &cueSheet_[cueSheet_.size() - 8];
            if (lo[1] != 0xAA) return {kIllegal, 0x26, 0x00};
            auto lbaOf = [](const uint8_t* e) {
                int32_t t = (int32_t(e[5]) * 60 + e[6]) * 75 + e[7];
                // Minutes from 90 up stand for lead-in times and map to negative addresses:
                // 97:27:00 is 438525 frames, and minus 450150 gives -11625. This is the reverse of
                // the wrap in LbaToMsf.
                return e[5] >= 90 ? t - 450150 : t - 150;
            };
            // Times in the sheet count from the start of the session, so the first free address is
            // added. On an empty disc that is 0.
            saoLeadOut_ = lbaOf(lo) + static_cast<int32_t>(InvisibleStart());
            bool rawLeadIn = (cueSheet_[3] & 0x40) != 0;
            int32_t leadIn = -11625;  // 97:27:00
            // Sets the first address WriteSao will accept. Without a raw lead-in it is 150 blocks
            // before the data, so a blank disc expects its first write at address -150.
            saoNext_ = rawLeadIn ? leadIn : static_cast<int32_t>(InvisibleStart()) - 150;
            saoActive_ = true;
            leadInBlocks_ = pregapBlocks_ = 0;
            return {};
        }
        // Nothing to flush, because the write handlers have already passed their data to the image
        // file before they return.
        case 0x35: return {};
        case 0x5B: return CloseTrackSession(r);
        case 0xA1: return Blank(r);
        case 0x04: return FormatUnit(r);
        default: return {kIllegal, 0x20, 0x00};
    }
}

// Copies as much of the answer as fits both the allocation length in the command and the buffer. A
// short buffer is not an error: the length fields in the answer still give the full size, so a
// caller can ask for the header first and then repeat with enough room.
void SimRecorder::Put(ExecRequest& r, const std::vector<uint8_t>& answer, uint32_t allocation) {
    uint32_t n = std::min<uint32_t>({allocation, r.bufferLength, static_cast<uint32_t>(answer.size())});
    if (n) std::memcpy(r.buffer, answer.data(), n);
}

SimRecorder::Outcome SimRecorder::RequestSense(ExecRequest& r) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[7] = 10;
    Outcome o = lastSense_;
    if (pendingPolls_ > 0) {
        // Asking for sense also moves a long operation forward by one step, so a caller may poll
        // with this command alone. When the last step is used up, it reports no sense, which means
        // finished.
        pendingPolls_--;
        uint32_t done = pendingTotal_ - pendingPolls_;
        o = {kNotReady, 0x04, pendingAscq_};
        // Dividing by the total plus 1 keeps the result below 65536 even when all steps are done,
        // so it fits the 16-bit field.
        o.progress = static_cast<uint16_t>(uint64_t(done) * 65536 / (pendingTotal_ + 1));
        if (pendingPolls_ == 0) o = {};
    }
    s[2] = o.key;
    s[12] = o.asc;
    s[13] = o.ascq;
    if (o.progress) {
        s[15] = 0x80;
        StoreBe16(&s[16], *o.progress);
    }
    Put(r, s, r.cdb[4]);
    // Sense data is handed out once; asking again without a new error returns key 0.
    lastSense_ = {};
    return {};
}

SimRecorder::Outcome SimRecorder::Inquiry(ExecRequest& r) {
    std::vector<uint8_t> a(96, 0);
    a[0] = config_.peripheralType & 0x1F;
    a[1] = 0x80;  // removable
    a[2] = 0x05;
    a[3] = 0x32;
    // Counts the bytes after this one: 96 - 5 = 91.
    a[4] = 91;
    auto field = [&](size_t off, size_t len, const std::string& s) {
        // Fixed-width text fields: longer strings are cut, shorter ones are padded with spaces and
        // carry no terminator.
        for (size_t i = 0; i < len; ++i) a[off + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
    };
    field(8, 8, config_.vendor);
    field(16, 16, config_.product);
    field(32, 4, config_.revision);
    Put(r, a, r.cdb[4]);
    return {};
}

// ---- Mode pages ----

SimRecorder::Outcome SimRecorder::ModeSense(ExecRequest& r) {
    uint8_t code = r.cdb[2] & 0x3F;
    std::vector<uint8_t> page;
    // The capabilities page is built for each request instead of being stored, so it reflects the
    // current speeds. Byte 1 is 28 for a page of 30 bytes.
    if (code == 0x2A) {
        page.assign(30, 0);
        page[0] = 0x2A;
        page[1] = 28;
        uint8_t rd = 0x01 | 0x02 | 0x04 | 0x08;  // CD-R, CD-RW, method 2, DVD-ROM
        if (config_.writeDvdR) rd |= 0x10;
        if (config_.writeDvdRam) rd |= 0x20;
        page[2] = rd;
        uint8_t wr = 0;
        if (config_.writeCdR) wr |= 0x01;
        if (config_.writeCdRw) wr |= 0x02;
        if (config_.writeCdR || config_.writeDvdR) wr |= 0x04;  // test write
        if (config_.writeDvdR) wr |= 0x10;
        if (config_.writeDvdRam) wr |= 0x20;
        page[3] = wr;
        page[4] = 0x71 | (config_.bufferUnderrunProtection ? 0x80 : 0);  // audio, mode 2 forms, multisession
        page[5] = 0x3F;
        page[6] = 0x29;  // lock, eject, tray
        page[7] = 0x03;
        StoreBe16(&page[8], config_.maxReadSpeed);
        StoreBe16(&page[10], 256);
        StoreBe16(&page[12], 2048);  // buffer KB
        StoreBe16(&page[14], readSpeed_);
        StoreBe16(&page[18], config_.maxWriteSpeed);
        StoreBe16(&page[20], writeSpeed_);
        StoreBe16(&page[28], writeSpeed_);
    } else if (pages_.count(code)) {
        page = pages_[code];
    } else {
        return {kIllegal, 0x24, 0x00};
    }
    uint8_t pc = r.cdb[2] >> 6;
    if (pc == 1) {  // changeable values: all bits
        // The page code and length in the first two bytes stay readable, so the caller can still
        // parse the page.
        for (size_t i = 2; i < page.size(); ++i) page[i] = 0xFF;
    }
    // Header then page, sized at once (GCC 12 misreads a growing insert here as out of bounds).
    std::vector<uint8_t> a(8 + page.size(), 0);
    std::copy(page.begin(), page.end(), a.begin() + 8);
    // The length field does not count its own two bytes: page 05h gives 8 + 52 = 60 bytes in all
    // and a stored value of 58.
    StoreBe16(&a[0], static_cast<uint32_t>(a.size() - 2));
    Put(r, a, LoadBe16(&r.cdb[7]));
    return {};
}

// Stores the pages the host sends, for later use by the write handlers. Pages are taken one after
// another, so if a later one is refused, those before it remain in force.
SimRecorder::Outcome SimRecorder::ModeSelect(ExecRequest& r) {
    uint32_t len = std::min<uint32_t>(LoadBe16(&r.cdb[7]), r.bufferLength);
    if (len < 8) return len == 0 ? Outcome{} : Outcome{kIllegal, 0x1A, 0x00};
    // Skips the 8-byte header and any block descriptors, whose length is in header bytes 6 and 7.
    uint32_t pos = 8 + LoadBe16(&r.buffer[6]);
    while (pos + 2 <= len) {
        uint8_t code = r.buffer[pos] & 0x3F;
        // The length byte excludes the first two bytes, so 50 means 52 bytes. Page length is not
        // checked against the one stored before, which is why readers of page 05h test its size
        // first.
        uint32_t plen = r.buffer[pos + 1] + 2u;
        if (pos + plen > len) return {kIllegal, 0x1A, 0x00};
        if (code != 0x05 && code != 0x30) return {kIllegal, 0x26, 0x00};
        std::vector<uint8_t> page(r.buffer + pos, r.buffer + pos + plen);
        page[0] &= 0x3F;
        // New write parameters start a new recording, so the blocks counted by an earlier test
        // write no longer shift the expected address.
        if (code == 0x05) testBlocks_ = 0;
        pages_[code] = page;
        pos += plen;
    }
    return {};
}

// ---- Configuration ----

std::vector<uint16_t> SimRecorder::SupportedProfiles() const {
    // An explicit list in the configuration replaces the one derived from the write flags.
    if (!config_.profiles.empty()) return config_.profiles;
    std::vector<uint16_t> p;
    if (config_.writeBd) p.insert(p.end(), {profile::kBdRe, profile::kBdRSequential, profile::kBdRom});
    if (config_.writeDvdPlusR) p.insert(p.end(), {profile::kDvdPlusRDualLayer, profile::kDvdPlusR});
    if (config_.writeDvdPlusRw) p.insert(p.end(), {profile::kDvdPlusRw});
    if (config_.writeDvdR)
        p.insert(p.end(), {profile::kDvdRwSequential, profile::kDvdRwRestricted, profile::kDvdRDualLayer,
                           profile::kDvdR});
    if (config_.writeDvdRam) p.push_back(profile::kDvdRam);
    p.push_back(profile::kDvdRom);
    if (config_.writeCdRw) p.push_back(profile::kCdRw);
    if (config_.writeCdR) p.push_back(profile::kCdR);
    p.push_back(profile::kCdRom);
    return p;
}

SimRecorder::Outcome SimRecorder::GetConfiguration(ExecRequest& r) {
    uint8_t rt = r.cdb[1] & 0x03;
    uint16_t start = LoadBe16(&r.cdb[2]);
    // With no disc, the current profile is reported as 0.
    uint16_t current = HasDisc() ? disc_.profile : 0;
    std::vector<uint8_t> a(8, 0);
    StoreBe16(&a[6], current);
    auto feature = [&](uint16_t code, bool cur, std::vector<uint8_t> body) {
        std::vector<uint8_t> f(4 + body.size(), 0);
        StoreBe16(&f[0], code);
        f[2] = 0x03 | (cur ? 0x01 : 0);
        f[3] = static_cast<uint8_t>(body.size());
        std::copy(body.begin(), body.end(), f.begin() + 4);
        return f;
    };
    // The map keeps features in ascending code order, and the answer is copied out in that order.
    std::map<uint16_t, std::vector<uint8_t>> features;
    {
        std::vector<uint8_t> body;
        for (uint16_t p : SupportedProfiles()) {
            // Each profile takes four bytes: its code, a flag for the one that matches the
            // inserted disc, and a reserved byte.
            uint8_t d[4] = {uint8_t(p >> 8), uint8_t(p), uint8_t(p == current ? 1 : 0), 0};
            body.insert(body.end(), d, d + 4);
        }
        features[0x0000] = feature(0x0000, true, body);
    }
    bool plusRw = current == profile::kDvdPlusRw || current == profile::kDvdPlusRwDualLayer;
    bool plusR = current == profile::kDvdPlusR || current == profile::kDvdPlusRDualLayer;
    if (config_.writeDvdPlusRw) features[0x002A] = feature(0x002A, plusRw, {0x01, 0x00, 0x00, 0x00});
    if (config_.writeDvdPlusR) features[0x002B] = feature(0x002B, plusR, {0x01, 0x00, 0x00, 0x00});
    if (config_.writeBd) {
        std::vector<uint8_t> body(24, 0);
        body[4] = 0x0F;  // BD-R / BD-RE class bitmaps
        features[0x0041] = feature(0x0041, current == profile::kBdRSequential || current == profile::kBdRe, body);
    }
    for (auto& [code, bytes] : features) {
        // Request type 2 asks for one feature, so other codes are left out. If the drive lacks it,
        // the answer is only the 8-byte header.
        if (rt == 2 && code != start) continue;
        if (code < start) continue;
        if (rt == 1 && !(bytes[2] & 1)) continue;
        a.insert(a.end(), bytes.begin(), bytes.end());
    }
    StoreBe32(&a[0], static_cast<uint32_t>(a.size() - 4));
    Put(r, a, LoadBe16(&r.cdb[7]));
    return {};
}

// ---- Capacity and information ----

bool SimRecorder::Sequential() const { return !IsOverwritableProfile(disc_.profile) && !disc_.pressed; }

// Only the last track can be open, because the code adds a track only when none is. The pointer
// goes into a vector, so it must not be used after another track is added.
SimTrack* SimRecorder::OpenTrack() {
    if (!disc_.tracks.empty() && !disc_.tracks.back().closed) return &disc_.tracks.back();
    return nullptr;
}

// For overwritable media, blank means not yet formatted, and for other media it means no tracks.
// The function of the same name that takes a request is the erase command.
bool SimRecorder::Blank() const {
    if (IsOverwritableProfile(disc_.profile)) return disc_.formattedCapacity == 0 && disc_.tracks.empty();
    return disc_.tracks.empty();
}

// Tells whether a new track can still be added. Overwritable discs answer false, since they are
// written in place and not extended.
bool SimRecorder::Appendable() const {
    if (disc_.pressed || IsRomProfile(disc_.profile) || disc_.finalized) return false;
    if (IsOverwritableProfile(disc_.profile)) return false;
    return true;
}

uint32_t SimRecorder::RecordedEnd() const {
    if (disc_.tracks.empty()) return 0;
    const SimTrack& t = disc_.tracks.back();
    // Only blocks actually written count here. For a track with 5000 reserved and 1000 recorded
    // blocks from address 0, the result is 1000, while InvisibleStart gives 5000.
    return t.start + t.recorded;
}

// Address where the next new track would begin: past the last track's whole allocation, and past
// the gap when its session has been closed. If 1000 blocks are recorded on a CD and the first
// session is closed, nextSessionStart is 12400 and wins over 1000.
uint32_t SimRecorder::InvisibleStart() const {
    if (disc_.tracks.empty()) return 0;
    const SimTrack& t = disc_.tracks.back();
    uint32_t end = t.start + std::max(t.recorded, t.reserved);
    return std::max(end, disc_.nextSessionStart);
}

uint32_t SimRecorder::SessionCount() const {
    if (disc_.tracks.empty()) return 1;
    uint32_t n = disc_.tracks.back().session;
    bool lastClosed = disc_.closedSessions >= n;
    // After one closed session on a disc that is still appendable, the count is 2, as the drive
    // already reports the session to come.
    if (lastClosed && Appendable()) n++;  // the empty session to come
    return n;
}

uint32_t SimRecorder::LastTrackNumber() const {
    uint32_t n = static_cast<uint32_t>(disc_.tracks.size());
    bool open = !disc_.tracks.empty() && !disc_.tracks.back().closed;
    if (Appendable() && !open) n++;  // the invisible track
    // Media without track entries, such as overwritable discs, still report one track.
    return std::max<uint32_t>(n, 1);
}

// Returns the address of the last block, not the number of blocks: 2236704 formatted blocks give
// 2236703. An empty sequential disc gives 0.
SimRecorder::Outcome SimRecorder::ReadCapacity(ExecRequest& r) {
    std::vector<uint8_t> a(8, 0);
    uint32_t last = 0;
    if (IsOverwritableProfile(disc_.profile)) {
        if (disc_.formattedCapacity == 0) {
            if (disc_.profile == profile::kDvdRam || disc_.profile == profile::kBdRe) return {kMedium, 0x30, 0x10};
        } else {
            last = disc_.formattedCapacity - 1;
        }
    } else if (RecordedEnd() > 0) {
        last = RecordedEnd() - 1;
    }
    StoreBe32(&a[0], last);
    StoreBe32(&a[4], kBlock);
    Put(r, a, 8);
    return {};
}

SimRecorder::Outcome SimRecorder::ReadFormatCapacities(ExecRequest& r) {
    std::vector<uint8_t> a(12, 0);
    bool overwritable = IsOverwritableProfile(disc_.profile);
    uint32_t cap = disc_.capacity;
    uint8_t type = 2;  // formatted
    if (disc_.pressed || IsRomProfile(disc_.profile)) {
        cap = RecordedEnd();
    } else if (overwritable) {
        // An unformatted disc reports the capacity it could have, a formatted one the size it was
        // given.
        if (disc_.formattedCapacity == 0) type = 1;
        else cap = disc_.formattedCapacity;
    } else if (Blank()) {
        type = 1;
    } else {
        cap = RecordedEnd();
    }
    StoreBe32(&a[4], cap);
    a[8] = type;
    a[9] = 0;
    StoreBe16(&a[10], kBlock);
    // Rewritable media get a second descriptor with the size a new format could reach, so the list
    // length in byte 3 is 16 instead of 8.
    if (IsRewritableProfile(disc_.profile)) {
        uint8_t fmt = disc_.profile == profile::kDvdPlusRw ? 0x26
                      : disc_.profile == profile::kBdRe    ? 0x30
                      : disc_.profile == profile::kDvdRam  ? 0x00
                                                           : 0x10;
        std::vector<uint8_t> d(8, 0);
        StoreBe32(&d[0], disc_.capacity);
        // The format type sits in the upper six bits of this byte, and FormatUnit shifts it back
        // down by two.
        d[4] = static_cast<uint8_t>(fmt << 2);
        StoreBe16(&d[6], fmt == 0x26 ? 0 : kBlock);
        a.insert(a.end(), d.begin(), d.end());
    }
    a[3] = static_cast<uint8_t>(a.size() - 4);
    Put(r, a, LoadBe16(&r.cdb[7]));
    return {};
}

SimRecorder::Outcome SimRecorder::ReadDiscInformation(ExecRequest& r) {
    std::vector<uint8_t> a(34, 0);
    StoreBe16(&a[0], 32);
    // Disc status: 0 is empty, 1 can be appended to, 2 is complete.
    uint8_t status;
    if (disc_.pressed || IsRomProfile(disc_.profile)) {
        status = 2;
    } else if (IsOverwritableProfile(disc_.profile)) {
        status = disc_.formattedCapacity == 0 && disc_.profile != profile::kDvdRam ? 0 : 2;
        if (disc_.profile == profile::kDvdPlusRw || disc_.profile == profile::kDvdPlusRwDualLayer ||
            disc_.profile == profile::kBdRe)
            status = disc_.formattedCapacity == 0 ? 0 : 2;
    } else if (disc_.tracks.empty()) {
        status = 0;
    } else {
        status = Appendable() ? 1 : 2;
    }
    bool sessionOpen = OpenTrack() != nullptr;
    uint8_t lastSessionState = status == 0 ? 0 : (sessionOpen ? 1 : 3);
    a[2] = static_cast<uint8_t>((IsRewritableProfile(disc_.profile) ? 0x10 : 0) | (lastSessionState << 2) | status);
    a[3] = 1;
    uint32_t sessions = SessionCount();
    uint32_t lastTrack = LastTrackNumber();
    // If the last session has no tracks yet, the first one in it is the track still to come. With
    // three tracks in a closed first session, the session count is 2 and both track numbers come
    // out as 4.
    uint32_t firstInLast = lastTrack;
    for (size_t i = 0; i < disc_.tracks.size(); ++i) {
        if (disc_.tracks[i].session == sessions) {
            firstInLast = static_cast<uint32_t>(i + 1);
            break;
        }
    }
    // Session and track numbers are split, with the low bytes in 4 to 6 and the high bytes in 9 to
    // 11.
    a[4] = uint8_t(sessions);
    a[9] = uint8_t(sessions >> 8);
    a[5] = uint8_t(firstInLast);
    a[10] = uint8_t(firstInLast >> 8);
    a[6] = uint8_t(lastTrack);
    a[11] = uint8_t(lastTrack >> 8);
    a[7] = 0x20;  // unrestricted use
    if (disc_.profile == profile::kDvdPlusRw) a[7] |= disc_.formattedCapacity ? 0x03 : 0x00;
    a[8] = 0x00;
    if (IsCdProfile(disc_.profile)) {
        if (status != 2) {
            uint8_t m, s, f;
            // CDs report these addresses as minute, second and frame. An empty disc gives the
            // lead-in start of 97:27:00, and the default capacity of 359849 below comes out as
            // 79:59:74.
            LbaToMsf(disc_.tracks.empty() ? int64_t(-11625) : int64_t(InvisibleStart()), &m, &s, &f);
            a[16] = 0;
            a[17] = m;
            a[18] = s;
            a[19] = f;
            LbaToMsf(disc_.capacity, &m, &s, &f);
            a[20] = 0;
            a[21] = m;
            a[22] = s;
            a[23] = f;
        } else {
            // A complete CD has no next session, which is shown by filling both address fields
            // with 0xFF.
            std::fill(&a[16], &a[24], 0xFF);
        }
    } else {
        StoreBe32(&a[16], status != 2 ? InvisibleStart() : 0);
        StoreBe32(&a[20], status != 2 || IsOverwritableProfile(disc_.profile) ? disc_.capacity : 0);
    }
    Put(r, a, LoadBe16(&r.cdb[7]));
    return {};
}

// Builds the 48-byte track description shared by the three ways of addressing a track. Sets ok to
// false when the number does not exist, and the caller must check it before using the result.
std::vector<uint8_t> SimRecorder::TrackInfo(uint32_t number, bool& ok) {
    std::vector<uint8_t> a(48, 0);
    StoreBe16(&a[0], 46);
    ok = true;
    uint32_t start = 0, nwa = 0, freeBlocks = 0, size = 0, session = 1, last = 0;
    bool blank = false, nwaValid = false, audio = false;
    uint32_t count = static_cast<uint32_t>(disc_.tracks.size());
    if (IsOverwritableProfile(disc_.profile)) {
        if (number != 1) {
            ok = false;
            return a;
        }
        // An overwritable disc is one track that can be written from address 0, with its size
        // taken from the format if there is one.
        size = disc_.formattedCapacity ? disc_.formattedCapacity : disc_.capacity;
        nwaValid = true;
        freeBlocks = size;
        blank = disc_.formattedCapacity != 0 && !disc_.overwritten;
    } else if (number >= 1 && number <= count) {
        const SimTrack& t = disc_.tracks[number - 1];
        start = t.start;
        session = t.session;
        audio = t.audio;
        uint32_t alloc = std::max(t.recorded, t.reserved);
        if (!t.closed) {
            nwaValid = true;
            nwa = t.start + t.recorded;
            // With 5000 blocks reserved at address 0 and 1200 recorded, the next writable address
            // is 1200, 3800 blocks are free and the size is 5000. Without a reservation, the open
            // track extends to the end of the disc.
            freeBlocks = t.reserved ? t.reserved - t.recorded : disc_.capacity - nwa;
            size = t.reserved ? t.reserved : disc_.capacity - t.start;
            blank = t.recorded == 0;
        } else {
            size = alloc;
        }
        last = t.recorded ? t.start + t.recorded - 1 : 0;
    } else if (number == count + 1 && Appendable() && OpenTrack() == nullptr) {
        start = nwa = InvisibleStart();
        nwaValid = true;
        blank = true;
        freeBlocks = disc_.capacity > start ? disc_.capacity - start : 0;
        size = freeBlocks;
        session = SessionCount();
    } else {
        ok = false;
        return a;
    }
    a[2] = uint8_t(number);
    a[32] = uint8_t(number >> 8);
    a[3] = uint8_t(session);
    a[33] = uint8_t(session >> 8);
    a[5] = audio ? 0x00 : 0x04;
    a[6] = static_cast<uint8_t>((blank ? 0x40 : 0) | (audio ? 0x00 : 0x01));
    a[7] = static_cast<uint8_t>((nwaValid ? 0x01 : 0) | (last ? 0x02 : 0));
    StoreBe32(&a[8], start);
    StoreBe32(&a[12], nwaValid ? nwa : 0);
    StoreBe32(&a[16], freeBlocks);
    StoreBe32(&a[24], size);
    StoreBe32(&a[28], last);
    return a;
}

SimRecorder::Outcome SimRecorder::ReadTrackInformation(ExecRequest& r) {
    uint8_t type = r.cdb[1] & 0x03;
    uint32_t value = LoadBe32(&r.cdb[2]);
    uint32_t number = value;
    if (type == 0) {  // by LBA
        number = 0;
        for (size_t i = 0; i < disc_.tracks.size(); ++i) {
            const SimTrack& t = disc_.tracks[i];
            // Counting at least one block lets a track with nothing allocated be found by its
            // start address.
            if (value >= t.start && value < t.start + std::max({t.recorded, t.reserved, 1u})) number = uint32_t(i + 1);
        }
        if (IsOverwritableProfile(disc_.profile)) number = 1;
        if (number == 0 && Appendable() && value >= InvisibleStart()) number = uint32_t(disc_.tracks.size() + 1);
    } else if (type == 1) {
        // Track number 0xFF asks for the last track, including the invisible one.
        if (value == 0xFF) number = LastTrackNumber();
    } else if (type == 2) {
        number = 0;
        for (size_t i = 0; i < disc_.tracks.size(); ++i) {
            if (disc_.tracks[i].session == value) {
                number = uint32_t(i + 1);
                break;
            }
        }
        // The session to come has no track in the list, so it is answered with the invisible
        // track.
        if (number == 0 && value == SessionCount()) number = LastTrackNumber();
    } else {
        return {kIllegal, 0x24, 0x00};
    }
    bool ok;
    std::vector<uint8_t> a = TrackInfo(number, ok);
    if (!ok) return {kIllegal, 0x24, 0x00};
    Put(r, a, LoadBe16(&r.cdb[7]));
    return {};
}

// CDs have no such structures and are refused. Format 01h returns the protection type, format 00h
// the physical layout; in both, the leading length excludes its own two bytes.
SimRecorder::Outcome SimRecorder::ReadDvdStructure(ExecRequest& r) {
    if (IsCdProfile(disc_.profile)) return {kIllegal, 0x30, 0x02};
    uint8_t format = r.cdb[7];
    std::vector<uint8_t> a;
    if (format == 0x01) {
        a.assign(8, 0);
        StoreBe16(&a[0], 6);
        a[4] = disc_.protectionSystemType;
    } else if (format == 0x00) {
        a.assign(2052, 0);
        StoreBe16(&a[0], 2050);
        a[4] = 0x01;  // book type / version
        // Physical sectors start at 0x30000 in the data area, so a disc of 2295104 blocks ends at
        // 0x26053F.
        StoreBe32(&a[12], 0x30000 + disc_.capacity - 1);
        StoreBe32(&a[8], 0x30000);
    } else {
        return {kIllegal, 0x24, 0x00};
    }
    Put(r, a, LoadBe16(&r.cdb[8]));
    return {};
}

SimRecorder::Outcome SimRecorder::ReadToc(ExecRequest& r) {
    uint8_t format = r.cdb[2] & 0x0F;
    bool msf = (r.cdb[1] & 0x02) != 0;
    if (Blank()) return {kIllegal, 0x24, 0x00};
    std::vector<uint8_t> a(4, 0);
    uint32_t sessions = 0;
    for (auto& t : disc_.tracks) sessions = std::max<uint32_t>(sessions, t.session);
    auto addr = [&](uint8_t* p, int64_t lba) {
        if (msf) {
            p[0] = 0;
            LbaToMsf(lba, &p[1], &p[2], &p[3]);
        } else {
            StoreBe32(p, static_cast<uint32_t>(lba));
        }
    };
    auto sessionEnd = [&](uint32_t s) {
        uint32_t end = 0;
        for (auto& t : disc_.tracks)
            if (t.session == s) end = t.start + t.recorded;
        return end;
    };
    if (format == 0x02) {
        if (!IsCdProfile(disc_.profile)) return {kIllegal, 0x24, 0x00};
        a[2] = 1;
        a[3] = uint8_t(sessions);
        for (uint32_t s = 1; s <= sessions; ++s) {
            uint32_t first = 0, lastT = 0;
            for (size_t i = 0; i < disc_.tracks.size(); ++i) {
                if (disc_.tracks[i].session != s) continue;
                if (!first) first = uint32_t(i + 1);
                lastT = uint32_t(i + 1);
            }
            // Skips a session number without tracks, which keeps the index below from wrapping.
            if (!first) continue;
            uint8_t ctl = disc_.tracks[first - 1].audio ? 0x10 : 0x14;
            auto desc = [&](uint8_t point, uint8_t pm, uint8_t ps, uint8_t pf, uint8_t control) {
                uint8_t d[11] = {uint8_t(s), control, 0, point, 0, 0, 0, 0, pm, ps, pf};
                a.insert(a.end(), d, d + 11);
            };
            // Each session gets three leading entries, for its first track, last track and
            // lead-out, followed by one entry per track. Times here are in minutes, seconds and
            // frames whatever the address bit in the command says.
            desc(0xA0, uint8_t(first), 0x20, 0, ctl);
            desc(0xA1, uint8_t(lastT), 0, 0, ctl);
            uint8_t m, sec, f;
            LbaToMsf(sessionEnd(s), &m, &sec, &f);
            desc(0xA2, m, sec, f, ctl);
            for (uint32_t t = first; t <= lastT; ++t) {
                const SimTrack& tr = disc_.tracks[t - 1];
                LbaToMsf(tr.start, &m, &sec, &f);
                desc(uint8_t(t), m, sec, f, tr.audio ? 0x10 : 0x14);
            }
        }
    } else if (format == 0x00 || format == 0x01) {
        uint32_t count = uint32_t(disc_.tracks.size());
        a[2] = 1;
        a[3] = uint8_t(count);
        auto entry = [&](uint8_t number, int64_t lba, bool audio) {
            uint8_t d[8] = {0, uint8_t(audio ? 0x10 : 0x14), number, 0, 0, 0, 0, 0};
            addr(&d[4], lba);
            a.insert(a.end(), d, d + 8);
        };
        if (format == 0x01) {
            a[2] = 1;
            a[3] = uint8_t(sessions);
            for (size_t i = disc_.tracks.size(); i-- > 0;) {
                // Looks for the track that belongs to the last session while the one before it
                // does not, which is the first track of that session.
                if (disc_.tracks[i].session == sessions && (i == 0 || disc_.tracks[i - 1].session != sessions)) {
                    entry(uint8_t(i + 1), disc_.tracks[i].start, disc_.tracks[i].audio);
                    break;
                }
            }
        } else {
            for (uint32_t t = 1; t <= count; ++t) entry(uint8_t(t), disc_.tracks[t - 1].start, disc_.tracks[t - 1].audio);
            // The lead-out closes the list under the number 0xAA and tells the caller where the
            // last track ends.
            entry(0xAA, RecordedEnd(), false);
        }
    } else {
        return {kIllegal, 0x24, 0x00};
    }
    StoreBe16(&a[0], static_cast<uint32_t>(a.size() - 2));
    Put(r, a, LoadBe16(&r.cdb[7]));
    return {};
}

// ---- Speeds ----

SimRecorder::Outcome SimRecorder::GetPerformance(ExecRequest& r) {
    uint8_t dataType = r.cdb[1] & 0x1F;
    uint8_t type = r.cdb[10];
    // Last block address of the disc, or 0 when there is no disc or no capacity.
    uint32_t end = HasDisc() ? (disc_.capacity ? disc_.capacity - 1 : 0) : 0;
    std::vector<uint8_t> a(8, 0);
    if (type == 0x00) {
        std::vector<uint8_t> d(16, 0);
        bool write = (dataType & 0x04) != 0;
        a[4] = write ? 0x02 : 0x00;
        uint32_t speed = write ? writeSpeed_ : readSpeed_;
        StoreBe32(&d[0], 0);
        // Describes a drive that starts at half speed at the first block and reaches the full
        // current speed at the last one.
        StoreBe32(&d[4], speed / 2);
        StoreBe32(&d[8], end);
        StoreBe32(&d[12], speed);
        a.insert(a.end(), d.begin(), d.end());
    } else if (type == 0x03) {
        std::vector<uint8_t> d(16, 0);
        d[0] = 0x00;
        StoreBe32(&d[4], end);
        StoreBe32(&d[8], config_.maxReadSpeed);
        StoreBe32(&d[12], config_.maxWriteSpeed);
        a.insert(a.end(), d.begin(), d.end());
    } else {
        return {kIllegal, 0x24, 0x00};
    }
    StoreBe32(&a[0], static_cast<uint32_t>(a.size() - 4));
    // The answer is limited by the buffer alone, since the command is not searched for an
    // allocation length in bytes.
    Put(r, a, r.bufferLength);
    return {};
}

SimRecorder::Outcome SimRecorder::SetStreaming(ExecRequest& r) {
    if (LoadBe16(&r.cdb[9]) < 28 || r.bufferLength < 28) return {kIllegal, 0x1A, 0x00};
    const uint8_t* d = r.buffer;
    uint32_t readKb = LoadBe32(&d[12]), readMs = LoadBe32(&d[16]), writeKb = LoadBe32(&d[20]), writeMs = LoadBe32(&d[24]);
    // Checked before anything is stored, both to avoid dividing by zero and to leave the current
    // speeds in place when the request is refused.
    if (readMs == 0 || writeMs == 0) return {kIllegal, 0x26, 0x00};
    streamingEnd_ = LoadBe32(&d[8]);
    // Speed is given as an amount per time: 5540 KB in 500 ms is 11080 KB/s. The product needs 64
    // bits, and the limit is applied before narrowing so that a huge value does not wrap.
    uint64_t rs = uint64_t(readKb) * 1000 / readMs, ws = uint64_t(writeKb) * 1000 / writeMs;
    readSpeed_ = static_cast<uint16_t>(std::min<uint64_t>(rs, config_.maxReadSpeed));
    writeSpeed_ = static_cast<uint16_t>(std::min<uint64_t>(ws, config_.maxWriteSpeed));
    return {};
}

SimRecorder::Outcome SimRecorder::SetCdSpeed(ExecRequest& r) {
    uint16_t rs = LoadBe16(&r.cdb[2]), ws = LoadBe16(&r.cdb[4]);
    // 0xFFFF asks for the highest speed; other values are cut to what the drive supports.
    readSpeed_ = rs == 0xFFFF ? config_.maxReadSpeed : std::min(rs, config_.maxReadSpeed);
    writeSpeed_ = ws == 0xFFFF ? config_.maxWriteSpeed : std::min(ws, config_.maxWriteSpeed);
    return {};
}

// ---- Data ----

SimRecorder::Outcome SimRecorder::Read10(ExecRequest& r) {
    uint32_t lba = LoadBe32(&r.cdb[2]);
    uint32_t blocks = LoadBe16(&r.cdb[7]);
    if (uint64_t(blocks) * kBlock > r.bufferLength) return {kIllegal, 0x24, 0x00};
    uint64_t limit = IsOverwritableProfile(disc_.profile) ? disc_.formattedCapacity : RecordedEnd();
    // Added in 64 bits, so an address near the top of the 32-bit range does not wrap to a small
    // one and pass the check.
    if (uint64_t(lba) + blocks > limit) return {kIllegal, 0x21, 0x00};
    size_t bytes = size_t(blocks) * kBlock;
    // Blocks that count as recorded may lie past the end of the image file, for instance between
    // sessions. The read is then short and these zeros remain.
    std::memset(r.buffer, 0, bytes);
    if (imageFd_ >= 0 && bytes) {
        ssize_t n = ::pread(imageFd_, r.buffer, bytes, static_cast<off_t>(lba) * kBlock);
        if (n < 0) return {kMedium, 0x11, 0x00};
    }
    return {};
}

// Test writing applies to sequential media only. Overwritable discs ignore the bit and store the
// data.
bool SimRecorder::TestWriting() {
    return pages_[0x05].size() > 2 && (pages_[0x05][2] & 0x10) != 0 && Sequential();
}

// Bytes per block of a CD track written track-at-once, from the data block type of page 05h.
uint32_t SimRecorder::TaoBlockBytes() {
    if (!IsCdProfile(disc_.profile) || pages_[0x05].size() < 5) return kBlock;
    switch (pages_[0x05][4] & 0x0F) {
        case 0: return 2352;
        case 1: return 2368;
        case 2: case 3: return 2448;
        default: return kBlock;
    }
}

// Checks one scrambled raw sector for the given address and extracts its 2048 user bytes. Returns
// false without touching the output if the sync pattern, address or mode is wrong. Error
// correction bytes are not checked.
bool SimRecorder::TakeRawSector(const uint8_t* in, int32_t lba, uint8_t* user) {
    // Undo the ECMA-130 scrambling (same register, computed here on its own) of bytes 12..2351.
    uint8_t sector[2352];
    std::memcpy(sector, in, sizeof sector);
    uint16_t reg = 0x0001;
    // The sync pattern in bytes 0 to 11 is not scrambled, so the mask starts at byte 12. The
    // 15-bit register gives its lowest bit first, and the first mask byte is 0x01. Applying the
    // same mask twice restores the data, so this undoes the host's scrambling.
    for (int i = 12; i < 2352; ++i) {
        uint8_t mask = 0;
        for (int bit = 0; bit < 8; ++bit) {
            mask |= static_cast<uint8_t>((reg & 1) << bit);
            uint16_t in15 = static_cast<uint16_t>(((reg >> 1) ^ reg) & 1);
            reg = static_cast<uint16_t>((reg >> 1) | (in15 << 14));
        }
        sector[i] ^= mask;
    }
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (std::memcmp(sector, sync, 12) != 0) return false;
    uint8_t m, s, f;
    LbaToMsf(lba, &m, &s, &f);
    auto bcd = [](uint8_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); };
    // The header holds the absolute time in packed decimal, so address 0 must read 00, 02, 00.
    // This catches a host that sends good sectors in the wrong place.
    if (sector[12] != bcd(m) || sector[13] != bcd(s) || sector[14] != bcd(f)) return false;
    if (sector[15] != 1 && sector[15] != 2) return false;
    if (user) std::memcpy(user, sector + 16, kBlock);
    return true;
}

// Session-at-once on CD: the lead-in (raw modes), the pregap and the track arrive in order; the drive
// writes the lead-out itself once the last block before it has arrived.
SimRecorder::Outcome SimRecorder::WriteSao(ExecRequest& r, int32_t lba, uint32_t blocks) {
    // Blocks must follow each other without a gap, because in this mode the laser would not stop
    // between them.
    if (lba != saoNext_) return {kIllegal, 0x21, 0x02};
    if (int64_t(lba) + blocks > saoLeadOut_) return {kIllegal, 0x21, 0x00};
    const uint8_t* form = cueSheet_.data();
    int32_t dataStart = static_cast<int32_t>(InvisibleStart());
    bool rawLeadIn = (form[3] & 0x40) != 0;
    // The third entry of the cue sheet gives the form of the track data. With fewer than three
    // entries, plain 2048-byte blocks are assumed.
    uint8_t trackForm = cueSheet_.size() >= 24 ? cueSheet_[19] : 0x10;
    uint32_t trackBytes = trackForm == 0x00 ? 2352 : trackForm == 0x40 ? 2448 : kBlock;
    size_t offset = 0;
    std::vector<uint8_t> user(kBlock);
    for (uint32_t i = 0; i < blocks; ++i) {
        int32_t at = lba + int32_t(i);
        if (at < dataStart - 150) {
            if (!rawLeadIn) return {kIllegal, 0x21, 0x02};
            // Lead-in blocks carry 96 bytes of subchannel data each. They are counted but not
            // stored, and one request may run from the lead-in into the pregap, so the buffer
            // offset is tracked apart from the block number.
            offset += 96;
            leadInBlocks_++;
            continue;
        }
        if (offset + trackBytes > r.bufferLength) return {kIllegal, 0x24, 0x00};
        const uint8_t* in = r.buffer + offset;
        offset += trackBytes;
        bool raw = trackBytes != kBlock;
        if (raw && !TakeRawSector(in, at, user.data())) return {kIllegal, 0x64, 0x00};
        // Pregap sectors are checked like data but are not recorded, so the track begins at
        // dataStart.
        if (at < dataStart) {
            pregapBlocks_++;
            continue;
        }
        // A test write has passed the same checks by now, but adds no track and leaves the image
        // alone.
        if (TestWriting()) continue;
        SimTrack* t = OpenTrack();
        if (!t) {
            SimTrack nt;
            nt.start = static_cast<uint32_t>(dataStart);
            nt.session = static_cast<uint8_t>(disc_.closedSessions + 1);
            disc_.tracks.push_back(nt);
            t = &disc_.tracks.back();
        }
        t->recorded++;
        if (imageFd_ >= 0 &&
            ::pwrite(imageFd_, raw ? user.data() : in, kBlock, static_cast<off_t>(at) * kBlock) != ssize_t(kBlock))
            return {kMedium, 0x0C, 0x00};
    }
    saoNext_ = lba + static_cast<int32_t>(blocks);
    // Reaching the lead-out ends the session without a close command: the track and its session
    // are closed here. In a test write no track was opened, so only the active flag is cleared.
    if (saoNext_ == saoLeadOut_) {
        saoActive_ = false;
        if (SimTrack* t = OpenTrack()) {
            t->closed = true;
            t->reserved = t->recorded;
            disc_.closedSessions = t->session;
            const std::vector<uint8_t>& p05 = pages_[0x05];
            bool multisession = p05.size() > 3 && (p05[3] & 0xC0) == 0xC0;
            if (!multisession) disc_.finalized = true;
            // With 1000 blocks recorded in the first session, the next one starts at 12400. Later
            // sessions use the shorter gap.
            disc_.nextSessionStart = RecordedEnd() + (disc_.closedSessions == 1 ? 11400 : 6900);
        }
    }
    return {};
}

SimRecorder::Outcome SimRecorder::Write10(ExecRequest& r) {
    // Session-at-once writes use negative addresses for the lead-in and pregap, so the same field
    // is read as signed for them and as unsigned otherwise.
    int32_t signedLba = static_cast<int32_t>(LoadBe32(&r.cdb[2]));
    uint32_t lba = LoadBe32(&r.cdb[2]);
    uint32_t blocks = LoadBe16(&r.cdb[7]);
    if (disc_.pressed || IsRomProfile(disc_.profile) || imageReadOnly_) return {kIllegal, 0x30, 0x05};
    // Write type 2 in page 05h selects session-at-once on a CD. It then takes a different path
    // that depends on a cue sheet sent beforehand.
    bool sao = IsCdProfile(disc_.profile) && pages_[0x05].size() > 2 && (pages_[0x05][2] & 0x0F) == 2;
    if (sao) {
        if (!saoActive_) return {kIllegal, 0x2C, 0x00};  // no cue sheet
        return WriteSao(r, signedLba, blocks);
    }
    uint32_t blockBytes = TaoBlockBytes();
    if (uint64_t(blocks) * blockBytes > r.bufferLength) return {kIllegal, 0x24, 0x00};
    bool testWrite = TestWriting();
    if (IsOverwritableProfile(disc_.profile)) {
        // DVD+RW may be written without formatting first; other overwritable media refuse the
        // write until they are formatted.
        if (disc_.formattedCapacity == 0 && disc_.profile != profile::kDvdPlusRw) return {kNotReady, 0x30, 0x10};
        uint32_t cap = disc_.formattedCapacity ? disc_.formattedCapacity : disc_.capacity;
        if (uint64_t(lba) + blocks > cap) return {kIllegal, 0x21, 0x00};
        // Done after the range check, so a refused write leaves the disc unformatted.
        if (disc_.formattedCapacity == 0) disc_.formattedCapacity = disc_.capacity;  // +RW formats on write
        disc_.overwritten = true;
    } else {
        if (!Appendable()) return {kIllegal, 0x21, 0x02};
        SimTrack* t = OpenTrack();
        // Writes must land exactly on the next writable address. A test write records nothing, so
        // its progress is added from testBlocks_: after 32 test blocks at address 0 the next one
        // is expected at 32, while the disc is still empty.
        uint32_t nwa = (t ? t->start + t->recorded : InvisibleStart()) + (testWrite ? testBlocks_ : 0);
        if (lba != nwa) return {kIllegal, 0x21, 0x02};
        // A reserved track ends where its reservation ends; any other may grow to the end of the
        // disc.
        uint64_t limit = t && t->reserved ? uint64_t(t->start) + t->reserved : disc_.capacity;
        if (uint64_t(lba) + blocks > limit) return {kIllegal, 0x21, 0x00};
        if (testWrite) {
            testBlocks_ += blocks;
            return {};
        }
        if (!t) {
            SimTrack nt;
            nt.start = nwa;
            nt.session = static_cast<uint8_t>(disc_.closedSessions + 1);
            disc_.tracks.push_back(nt);
            // The pointer is taken again from the vector, which now owns a copy of the new track.
            t = &disc_.tracks.back();
        }
        t->recorded += blocks;
    }
    if (imageFd_ >= 0 && blocks) {
        // Blocks larger than 2048 bytes keep their first 2048 bytes in the image.
        for (uint32_t done = 0; done < blocks;) {
            // Plain blocks go out in one call. Larger ones are written singly, because the source
            // advances by blockBytes while the image advances by 2048.
            uint32_t n = blockBytes == kBlock ? blocks : 1;
            size_t bytes = size_t(n) * kBlock;
            const uint8_t* src = r.buffer + size_t(done) * blockBytes;
            if (::pwrite(imageFd_, src, bytes, static_cast<off_t>(lba + done) * kBlock) != static_cast<ssize_t>(bytes))
                return {kMedium, 0x0C, 0x00};
            done += n;
        }
    }
    return {};
}

SimRecorder::Outcome SimRecorder::ReserveTrack(ExecRequest& r) {
    uint32_t size = LoadBe32(&r.cdb[5]);
    if (TestWriting()) return {};  // a simulated recording reserves nothing
    // Refusing while a track is open keeps the rule that only the last track can be open.
    if (!Sequential() || !Appendable() || OpenTrack() != nullptr) return {kIllegal, 0x2C, 0x00};
    uint32_t start = InvisibleStart();
    if (size == 0 || uint64_t(start) + size > disc_.capacity) return {kIllegal, 0x24, 0x00};
    SimTrack t;
    t.start = start;
    // Nothing is written yet. The reservation moves InvisibleStart past the track and sets the
    // limit that Write10 checks.
    t.reserved = size;
    t.session = static_cast<uint8_t>(disc_.closedSessions + 1);
    disc_.tracks.push_back(t);
    return {};
}

// Function 1 closes the open track, if there is one. Functions 2, 3, 5 and 6 close the track and
// its session, and may finalize the disc so that it accepts no more data.
SimRecorder::Outcome SimRecorder::CloseTrackSession(ExecRequest& r) {
    uint8_t function = r.cdb[2] & 0x07;
    if (!Sequential()) return {};  // overwritable media: nothing to close
    if (TestWriting()) return {};  // nothing was recorded
    SimTrack* t = OpenTrack();
    if (function == 1) {
        if (t) {
            t->closed = true;
            // A track without a reservation gets one equal to its content, so later size
            // calculations agree. A reserved track keeps its full size even if it was not filled.
            if (t->reserved == 0) t->reserved = t->recorded;
        }
        return {};
    }
    if (function == 2 || function == 3 || function == 5 || function == 6) {
        if (t) {
            t->closed = true;
            if (t->reserved == 0) t->reserved = t->recorded;
        }
        if (disc_.tracks.empty()) return {kIllegal, 0x2C, 0x00};
        if (disc_.closedSessions < disc_.tracks.back().session) disc_.closedSessions = disc_.tracks.back().session;
        const std::vector<uint8_t>& p05 = pages_[0x05];
        bool multisession = p05.size() > 3 && (p05[3] & 0xC0) == 0xC0;
        // On most media page 05h decides: without both multisession bits, closing a session also
        // finalizes the disc. For DVD+R and sequential BD-R the page is ignored below and only the
        // function number counts.
        bool finalize = function >= 5 || !multisession;
        if (disc_.profile == profile::kDvdPlusR || disc_.profile == profile::kDvdPlusRDualLayer ||
            disc_.profile == profile::kBdRSequential)
            finalize = function >= 5;
        if (finalize) disc_.finalized = true;
        // Lead-out and the next lead-in lie between sessions.
        uint32_t gap = IsCdProfile(disc_.profile) ? (disc_.closedSessions == 1 ? 11400 : 6900) : 0x3000;
        // For a DVD with 1000 recorded blocks, the gap of 0x3000 (12288) puts the next session at
        // 13288.
        disc_.nextSessionStart = RecordedEnd() + gap;
        return {};
    }
    return {kIllegal, 0x24, 0x00};
}

SimRecorder::Outcome SimRecorder::Blank(ExecRequest& r) {
    if (disc_.profile != profile::kCdRw && disc_.profile != profile::kDvdRwSequential &&
        disc_.profile != profile::kDvdRwRestricted)
        return {kIllegal, 0x30, 0x05};
    uint8_t type = r.cdb[1] & 0x07;
    if (type > 1) return {kIllegal, 0x24, 0x00};
    disc_.tracks.clear();
    disc_.closedSessions = 0;
    disc_.finalized = false;
    disc_.nextSessionStart = 0;
    disc_.formattedCapacity = 0;
    // Erasing takes a restricted-overwrite DVD-RW back to sequential mode, after which it is
    // described by tracks again.
    if (disc_.profile == profile::kDvdRwRestricted) disc_.profile = profile::kDvdRwSequential;
    // A full erase empties the image, so old data is gone. The quick type only forgets the tracks
    // and leaves the bytes in the file.
    if (type == 0 && imageFd_ >= 0 && ::ftruncate(imageFd_, 0) != 0) return {kMedium, 0x51, 0x00};
    if (r.cdb[1] & 0x10) {
        // The erase itself is already done. An immediate request only makes the following commands
        // report it as in progress for the configured number of polls.
        pendingPolls_ = pendingTotal_ = config_.progressPolls;
        pendingAscq_ = 0x07;
    }
    return {};
}

SimRecorder::Outcome SimRecorder::FormatUnit(ExecRequest& r) {
    if (!IsRewritableProfile(disc_.profile) || disc_.profile == profile::kCdRw) return {kIllegal, 0x30, 0x05};
    bool immediate = false;
    uint32_t blocks = disc_.capacity;
    if (r.cdb[1] & 0x10) {  // format data follows
        if (r.bufferLength < 12) return {kIllegal, 0x1A, 0x00};
        immediate = (r.buffer[1] & 0x02) != 0;
        uint32_t n = LoadBe32(&r.buffer[4]);
        // Zero and 0xFFFFFFFF both mean the full size, and larger requests are cut to the capacity
        // of the disc.
        if (n != 0 && n != 0xFFFFFFFF) blocks = std::min(n, disc_.capacity);
        uint8_t type = r.buffer[8] >> 2;
        if (disc_.profile == profile::kDvdRwSequential && (type == 0x15 || type == 0x13 || type == 0x00))
            disc_.profile = profile::kDvdRwRestricted;
    }
    // Formatting moves a sequential DVD-RW to restricted overwrite, so from here on
    // IsOverwritableProfile holds for it and writes may go to any address.
    if (disc_.profile == profile::kDvdRwSequential) disc_.profile = profile::kDvdRwRestricted;
    // Overwritable media are described by formattedCapacity alone, so leftover tracks would
    // contradict it. The image content is not erased.
    disc_.tracks.clear();
    disc_.closedSessions = 0;
    disc_.finalized = false;
    disc_.overwritten = false;
    disc_.formattedCapacity = blocks;
    if (immediate) {
        pendingPolls_ = pendingTotal_ = config_.progressPolls;
        pendingAscq_ = 0x04;
    }
    return {};
}

SimRecorder::Outcome SimRecorder::StartStopUnit(ExecRequest& r) {
    bool loej = (r.cdb[4] & 0x02) != 0;
    bool start = (r.cdb[4] & 0x01) != 0;
    // Without the load/eject bit the command only starts or stops the motor, which has no effect
    // here.
    if (!loej) return {};
    if (!start) {
        if (prevent_) return {kIllegal, 0x53, 0x02};
        // The check keeps a second eject from saving the already emptied disc over the good copy.
        // The image file stays open while the tray is out, so the data is still there when the
        // tray closes.
        if (!trayOpen_) {
            trayOpen_ = true;
            storedDisc_ = disc_;
            disc_.profile = profile::kNone;
        }
    } else if (trayOpen_) {
        trayOpen_ = false;
        disc_ = storedDisc_;
        becomingReady_ = 0;
        lastSense_ = {kUnitAttention, 0x28, 0x00};
    }
    return {};
}

}  // namespace kit::aspi
