/*
 * Sends commands to a local device through the SG_IO ioctl and folds the kernel's several status
 * fields into one answer. Open obtains the descriptor, the unit owns and closes it, and Execute
 * fills a request header, issues the ioctl and translates the result. Sense data passes through
 * SenseToFixed, so callers see the fixed layout whichever format the drive uses.
 */
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/aspi.h"

namespace kit::aspi {

std::shared_ptr<SgUnit> SgUnit::Open(const std::string& path, IoctlFunction ioctl) {
    // Non-blocking so that an empty tray does not stall the open.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Falls back to read-only when the node cannot be opened for writing.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_shared<SgUnit>(fd, path, std::move(ioctl));
}

SgUnit::SgUnit(int fd, std::string path, IoctlFunction ioctl)
    : fd_(fd), path_(std::move(path)), ioctl_(std::move(ioctl)) {
    // An ioctl function passed in replaces the system call, so Execute can run without a real
    // device.
    if (!ioctl_) ioctl_ = [](int f, unsigned long request, void* arg) { return ::ioctl(f, request, arg); };
}

SgUnit::~SgUnit() {
    if (fd_ >= 0) ::close(fd_);
}

// IscsiUnit::Execute uses these limits too, converting them to seconds.
uint32_t SgUnit::TimeoutMs(uint8_t opcode) {
    switch (opcode) {
        case 0xA1:  // BLANK
        case 0x04:  // FORMAT UNIT
            return 2 * 60 * 60 * 1000;
        case 0x35:  // SYNCHRONIZE CACHE
        case 0x5B:  // CLOSE TRACK/SESSION
            return 30 * 60 * 1000;
        default:
            return 2 * 60 * 1000;
    }
}

uint8_t SgUnit::Execute(ExecRequest& r) {
    r.ClearAnswer();
    if (r.Malformed()) {
        r.hostStatus = kHostPhaseError;
        return r.status = kStatusError;
    }
    uint8_t senseBuffer[64] = {};
    sg_io_hdr_t h;
    std::memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    if (r.bufferLength == 0) {
        h.dxfer_direction = SG_DXFER_NONE;
    } else {
        h.dxfer_direction = r.DataOut() ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    }
    h.cmd_len = r.cdbLength;
    h.mx_sb_len = sizeof senseBuffer;
    h.dxfer_len = r.bufferLength;
    h.dxferp = r.bufferLength ? r.buffer : nullptr;
    h.cmdp = r.cdb;
    h.sbp = senseBuffer;
    h.timeout = TimeoutMs(r.cdb[0]);

    if (ioctl_(fd_, SG_IO, &h) < 0) {
        // The ioctl itself failed, so the header holds no result. A vanished device is reported
        // like an address where nothing answers.
        r.hostStatus = (errno == ENODEV || errno == ENXIO) ? kHostSelectionTimeout : kHostBusFree;
        r.status = kStatusError;
        return r.status;
    }
    constexpr unsigned kDriverTimeout = 0x06;
    constexpr unsigned kDriverSense = 0x08;
    // Timeouts are tested first, because DID_TIME_OUT is also a non-zero host status and would
    // otherwise be reported as a bus failure.
    if ((h.driver_status & 0x0F) == kDriverTimeout || h.host_status == 0x03 /* DID_TIME_OUT */) {
        r.hostStatus = kHostCommandTimeout;
    } else if (h.host_status != 0) {
        r.hostStatus = h.host_status == 0x01 /* DID_NO_CONNECT */ ? kHostSelectionTimeout : kHostBusFree;
    }
    r.targetStatus = static_cast<uint8_t>(h.status & 0xFE);
    bool haveSense = h.sb_len_wr > 0 || (h.driver_status & kDriverSense) != 0;
    if (haveSense) {
        size_t n = h.sb_len_wr > sizeof senseBuffer ? sizeof senseBuffer : h.sb_len_wr;
        uint8_t fixed[18];
        SenseToFixed(senseBuffer, n, fixed, sizeof fixed);
        std::memcpy(r.sense, fixed, r.senseLength < sizeof r.sense ? r.senseLength : sizeof r.sense);
        // Sense without a status byte still means the command did not succeed.
        if (r.targetStatus == kTargetGood && n > 0 && (fixed[2] & 0x0F) > 1) r.targetStatus = kTargetCheckCondition;
    }
    r.status = (r.hostStatus == kHostOk && r.targetStatus == kTargetGood) ? kStatusComplete : kStatusError;
    return r.status;
}

}  // namespace kit::aspi
