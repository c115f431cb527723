// CD addresses, raw sectors and cue sheets: LBA to minute/second/frame, the raw sector header and the
// ECMA-130 Annex B scrambler, and the data and audio cue sheets of session-at-once recording.
#pragma once

#include <cstdint>

namespace orvraw {

inline constexpr uint32_t kRawSectorBytes = 2352;
inline constexpr uint32_t kRawSubSectorBytes = 2448;
inline constexpr uint32_t kLeadInBlockBytes = 96;  // lead-in blocks carry subchannel data only
inline constexpr uint32_t kCueEntryBytes = 8;
inline constexpr uint32_t kDataCueSheetBytes = 32;

uint8_t ToBCD(uint32_t value);
uint8_t FromBCD(uint8_t byte);

// Time of an LBA in binary (cue sheets) or BCD (sector headers); 1 when valid. An LBA outside
// -45150..449999 gives FF FF FF and 0; minute 90 and above in the program area is stored but gives 0.
uint32_t LBAToMSF(int32_t lba, uint8_t* msf);
uint32_t LBAToMSFBCD(int32_t lba, uint8_t* msf);

// Bytes 0..15 of a raw sector: sync, BCD address of the LBA, mode byte.
void MakeRawSectorHeader(uint8_t* sector, int32_t lba, uint8_t mode);
void MakeRawSectorHeaders(uint8_t* buffer, uint32_t count, uint32_t stride, int32_t firstLba, uint8_t mode);

// XOR of bytes 12..2351 with the scrambler sequence; applying it twice gives the sector back.
void ScrambleSector(uint8_t* sector);
void ScrambleSectors(uint8_t* buffer, uint32_t count, uint32_t stride);
// The 2340-byte scrambler sequence.
const uint8_t* ScramblerSequence();

// One audio track of the session's track table.
struct AudioTrack {
    uint32_t lengthBlocks;
};

// The data cue sheet (32 bytes): lead-in, track 1 index 0 and 1, lead-out at leadOutLba.
// raw / rawSub select the raw track forms; mode2 the lead-out form of MODE2 data.
uint32_t CompileDataCueSheet(uint8_t* out, int32_t leadOutLba, bool raw, bool rawSub, bool mode2);
// The audio cue sheet: 16 x tracks + 16 bytes; the first track starts at firstLba.
uint32_t CompileAudioCueSheet(uint8_t* out, uint32_t capacity, const AudioTrack* tracks, uint32_t count,
                              int32_t firstLba);
void DumpCueSheet(const uint8_t* cueSheet, uint32_t length);

}  // namespace orvraw
