// The SCSI transport half of the OS wrapper: opening units and running execute-SCSI requests.
#include <kit/aspi.h>

#include <cstring>

#include "OsWrap.h"

// The address takes the unit only after an INQUIRY shows a CD/DVD device. On later failures it
// stays closed, though the adapter and target numbers are already set.
ORV_STATUS OsWrap_OpenDevice(OsWrap_AspiAddress* address, uint32_t index) {
    if (address == nullptr || index >= kit::aspi::Bus::kAddresses) return 87;
    address->unit.reset();
    // Index 10 gives host adapter 1, target 2.
    address->hostAdapter = static_cast<uint8_t>(index / 8);
    address->target = static_cast<uint8_t>(index % 8);
    std::shared_ptr<kit::aspi::Unit> unit = kit::aspi::Bus::Instance().Open(index);
    if (!unit) return 1117;

    uint8_t inquiry[128] = {};
    kit::aspi::ExecRequest r;
    r.hostAdapter = address->hostAdapter;
    r.target = address->target;
    r.flags = kit::aspi::kFlagDataIn | kit::aspi::kFlagEventNotify;
    r.bufferLength = sizeof inquiry;
    r.buffer = inquiry;
    r.cdbLength = 6;
    r.cdb[0] = 0x12;
    // INQUIRY allocation length: 128 bytes, the size of the buffer above.
    r.cdb[4] = 0x80;
    uint8_t status = unit->Execute(r);
    if (status != kit::aspi::kStatusComplete) return 1117;
    // The low five bits of the first INQUIRY byte are the device type; 5 is CD/DVD.
    if ((inquiry[0] & 0x1F) != 5) return 15;
    address->unit = std::move(unit);
    return 0;
}

ORV_STATUS OsWrap_CloseDevice(OsWrap_AspiAddress* address) {
    if (address == nullptr || !address->unit) return 6;
    address->unit.reset();
    return 0;
}

ORV_STATUS OsWrap_ExecuteSRB(OsWrap_AspiAddress* address, const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense,
                             uint32_t senseSize, void* data, uint32_t dataLength, uint8_t* hostStatus,
                             uint8_t* targetStatus, uint32_t direction) {
    // This check comes first and clears both status bytes; the refusals below leave them
    // untouched.
    if (senseSize < 32 || sense == nullptr) {
        if (hostStatus) *hostStatus = 0;
        if (targetStatus) *targetStatus = 0;
        return 87;
    }
    if (address == nullptr || !address->unit) return 6;
    if (cdb == nullptr || cdbLength == 0 || cdbLength > 16) return 87;
    if (data == nullptr && dataLength != 0) return 87;

    kit::aspi::ExecRequest r;
    r.hostAdapter = address->hostAdapter;
    // Any direction but 1 counts as data in, also for commands without data.
    r.flags = (direction == 1 ? kit::aspi::kFlagDataOut : kit::aspi::kFlagDataIn) | kit::aspi::kFlagEventNotify;
    r.target = address->target;
    r.lun = 0;
    r.bufferLength = dataLength;
    r.buffer = static_cast<uint8_t*>(data);
    r.senseLength = kit::aspi::kSenseLength;
    r.cdbLength = static_cast<uint8_t>(cdbLength);
    // The length check above keeps the copy within 16 bytes.
    std::memcpy(r.cdb, cdb, cdbLength);
    uint8_t status = address->unit->Execute(r);
    // Success leaves sense and both status outputs unwritten, so callers must test the returned
    // status before reading them.
    if (status == kit::aspi::kStatusComplete) return 0;
    if (hostStatus) *hostStatus = r.hostStatus;
    if (targetStatus) *targetStatus = r.targetStatus;
    std::memcpy(sense, r.sense, kit::aspi::kSenseLength);
    return 1117;
}
