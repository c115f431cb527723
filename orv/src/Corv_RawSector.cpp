/*
 * Turns block addresses into minute, second and frame times, and uses them to fill caller-supplied
 * buffers with raw sector headers or with cue sheets made of 8-byte entries. TimeOfLba serves
 * both, in BCD for headers and in binary for cue entries. Scrambling is a separate step that must
 * follow the header, because it also covers the address and mode bytes.
 */
#include "Corv_RawSector.h"

#include <cstring>

#include "OsWrap.h"

namespace orvraw {

namespace {

const char* const kModule = "orv\\Corv_Device";
// A 2352-byte raw sector less its 12 sync bytes, which stay unscrambled.
constexpr uint32_t kScrambledBytes = 2340;

struct Scrambler {
    uint8_t bytes[kScrambledBytes];
    Scrambler() {
        // 15-bit register, x^15 + x + 1, preset to 1; bits leave at the low end, low bit of a byte first.
        uint32_t reg = 1;
        for (uint32_t i = 0; i < kScrambledBytes; ++i) {
            uint8_t b = 0;
            for (int bit = 0; bit < 8; ++bit) {
                b = static_cast<uint8_t>(b | ((reg & 1u) << bit));
                // Bits 0 and 1 feed bit 14. From the preset, a 1 comes out, then fourteen 0s, then
                // a 1, so the table opens with 0x01, 0x80.
                uint32_t feedback = (reg ^ (reg >> 1)) & 1u;
                reg = (reg >> 1) | (feedback << 14);
            }
            bytes[i] = b;
        }
    }
};

const Scrambler& TheScrambler() {
    static const Scrambler s;
    return s;
}

}  // namespace

// Keeps two decimal digits: 74 gives 0x74, but 100 gives 0x00.
uint8_t ToBCD(uint32_t value) { return static_cast<uint8_t>(value % 10 + (value / 10 % 10) * 16); }
uint8_t FromBCD(uint8_t byte) { return static_cast<uint8_t>((byte & 0x0F) + (byte >> 4) * 10); }

namespace {
// Both conversions; bcd selects the stored form and the wording of the failure lines.
uint32_t TimeOfLba(int32_t lba, uint8_t* msf, bool bcd, bool quiet) {
    auto fail = [&](int which) {
        if (quiet) return;
        if (bcd) {
            OsWrap_LogPrefix();
            OsWrap_Log("Corv_Core::LBAToMSFBCD(): EXITing with failure, convertion is incorrect #%d\n", which);
        } else {
            OsWrap_LogSourcePrefix(kModule, __LINE__);
            OsWrap_Log("EXITing with failure, convertion is incorrect #%d\n", which);
        }
    };
    int64_t t;
    if (lba >= -150 && lba <= 449999) {
        t = int64_t(lba) + 150;
    } else if (lba >= -45150 && lba <= -151) {
        // Addresses below -150 wrap to the top of the 100-minute range: -151 becomes 449999, or
        // 99:59:74, and -45150 becomes 405000, or 90:00:00.
        t = int64_t(lba) + 450150;
    } else {
        msf[0] = msf[1] = msf[2] = 0xFF;
        fail(1);
        return 0;
    }
    uint32_t parts[3] = {static_cast<uint32_t>(t / 4500), static_cast<uint32_t>((t % 4500) / 75),
                         static_cast<uint32_t>(t % 75)};
    for (int i = 0; i < 3; ++i) msf[i] = bcd ? ToBCD(parts[i]) : static_cast<uint8_t>(parts[i]);
    // From here on the time is 90:00:00 or later, where it can coincide with that of a negative
    // address. The call reports failure, yet msf already holds the computed time.
    if (lba >= 404850) {
        fail(2);
        return 0;
    }
    return 1;
}
}  // namespace

uint32_t LBAToMSF(int32_t lba, uint8_t* msf) { return TimeOfLba(lba, msf, false, false); }
uint32_t LBAToMSFBCD(int32_t lba, uint8_t* msf) { return TimeOfLba(lba, msf, true, false); }

void MakeRawSectorHeader(uint8_t* sector, int32_t lba, uint8_t mode) {
    sector[0] = 0x00;
    std::memset(sector + 1, 0xFF, 10);
    sector[11] = 0x00;
    // Runs quietly and drops the result; an address outside both ranges leaves 0xFF in all three
    // bytes.
    TimeOfLba(lba, sector + 12, true, true);
    sector[15] = mode;
}

void MakeRawSectorHeaders(uint8_t* buffer, uint32_t count, uint32_t stride, int32_t firstLba, uint8_t mode) {
    for (uint32_t i = 0; i < count; ++i) MakeRawSectorHeader(buffer + size_t(i) * stride, firstLba + int32_t(i), mode);
}

const uint8_t* ScramblerSequence() { return TheScrambler().bytes; }

// XOR with a fixed sequence, so a second call restores the sector. All 2352 bytes must be present.
void ScrambleSector(uint8_t* sector) {
    const uint8_t* seq = TheScrambler().bytes;
    uint8_t* p = sector + 12;
    for (uint32_t i = 0; i < kScrambledBytes; ++i) p[i] ^= seq[i];
}

void ScrambleSectors(uint8_t* buffer, uint32_t count, uint32_t stride) {
    for (uint32_t i = 0; i < count; ++i) ScrambleSector(buffer + size_t(i) * stride);
}

namespace {
void PutEntry(uint8_t* e, uint8_t ctlAdr, uint8_t tno, uint8_t index, uint8_t form, int32_t lba) {
    e[0] = ctlAdr;
    e[1] = tno;
    e[2] = index;
    e[3] = form;
    e[4] = 0;
    LBAToMSF(lba, e + 5);
}
void PutLeadIn(uint8_t* e, uint8_t ctlAdr, uint8_t form) {
    std::memset(e, 0, kCueEntryBytes);
    e[0] = ctlAdr;
    e[3] = form;
}
}  // namespace

// Writes four entries, 32 bytes, with no capacity check. Track 1 has its index 0 at -150, time
// 00:00:00, and its index 1 at 0, time 00:02:00.
uint32_t CompileDataCueSheet(uint8_t* out, int32_t leadOutLba, bool raw, bool rawSub, bool mode2) {
    uint8_t trackForm = 0x10;
    uint8_t leadInForm = 0x14;
    uint8_t leadOutForm = 0x14;
    if (raw) {
        OsWrap_Log("Corv_Device::CompileCueSheet(): SAO RAW detected, DATA MODE 0x%02X -> 0x%02X\n", trackForm, 0x00);
        trackForm = 0x00;
    }
    // Tested after raw, so 0x40 wins when both are set.
    if (rawSub) {
        OsWrap_Log("Corv_Device::CompileCueSheet(): SAO RAW SUB detected, DATA MODE 0x%02X -> 0x%02X\n", trackForm,
                   0x40);
        trackForm = 0x40;
    }
    if (raw || rawSub) {
        OsWrap_Log("Corv_Device::CompileCueSheet(): SAO RAW or SAO RAW SUB detected, lead-in DATA MODE 0x%02X -> "
                   "0x%02X\n",
                   leadInForm, 0x41);
        leadInForm = 0x41;
        // mode2 matters only for the raw forms; otherwise the lead-out stays 0x14.
        if (mode2) {
            OsWrap_Log("Corv_Device::CompileCueSheet(): SAO RAW or SAO RAW SUB detected, lead-out DATA MODE 0x%02X -> "
                       "0x%02X\n",
                       leadOutForm, 0x24);
            leadOutForm = 0x24;
        }
    }
    PutLeadIn(out, 0x41, leadInForm);
    PutEntry(out + 8, 0x41, 0x01, 0x00, trackForm, -150);
    PutEntry(out + 16, 0x41, 0x01, 0x01, trackForm, 0);
    PutEntry(out + 24, 0x41, 0xAA, 0x01, leadOutForm, leadOutLba);
    return kDataCueSheetBytes;
}

uint32_t CompileAudioCueSheet(uint8_t* out, uint32_t capacity, const AudioTrack* tracks, uint32_t count,
                              int32_t firstLba) {
    // Lead-in and lead-out take 8 bytes each and a track takes 16, so two tracks need 48. A huge
    // count could wrap this product, but the limit of 99 still rejects it.
    uint32_t length = 16 * count + 16;
    if (length > capacity || tracks == nullptr || count == 0 || count > 99) return 0;
    PutLeadIn(out, 0x01, 0x01);
    int64_t lba = firstLba;
    uint8_t* e = out + 8;
    for (uint32_t t = 0; t < count; ++t) {
        PutEntry(e, 0x01, static_cast<uint8_t>(t + 1), 0x00, 0x00, static_cast<int32_t>(lba));
        PutEntry(e + 8, 0x01, static_cast<uint8_t>(t + 1), 0x01, 0x00, static_cast<int32_t>(lba + 150));
        e += 16;
        // Steps over the 150-block pregap and the track. With firstLba -150 and lengths 1000 and
        // 2000, index 1 falls at 0 and 1150, and the lead-out at 3150.
        lba += 150 + int64_t(tracks[t].lengthBlocks);
    }
    PutEntry(e, 0x01, 0xAA, 0x01, 0x01, static_cast<int32_t>(lba));
    return length;
}

void DumpCueSheet(const uint8_t* c, uint32_t length) {
    const char* line = "---------------------------------------------------------------\n";
    OsWrap_LogSourcePrefix(kModule, __LINE__);
    OsWrap_Log("CUE SHEET Dump: %ld UCHARs\n", static_cast<long>(length));
    OsWrap_Log("CTL/ADR   TNO   INDEX   DATA FORM   SCMS   AMIN   ASEC   AFRAME\n");
    OsWrap_Log("%s", line);
    // Leftover bytes too few for a whole entry are not printed.
    for (uint32_t off = 0; off + kCueEntryBytes <= length; off += kCueEntryBytes) {
        const uint8_t* e = c + off;
        OsWrap_Log("0x%02X      0x%02X  0x%02X    0x%02X        0x%02X   0x%02X   0x%02X   0x%02X\n", e[0], e[1], e[2],
                   e[3], e[4], e[5], e[6], e[7]);
    }
    OsWrap_Log("%s", line);
}

}  // namespace orvraw
