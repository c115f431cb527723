// Load and store helpers for the byte orders of the library's records: the big-endian fields of SCSI
// commands and answers, the little-endian fields of volume descriptors, and the both-byte-order form of
// ISO 9660 (little-endian copy first, big-endian copy right after). 16-bit stores keep the low 16 bits.
#pragma once

#include <cstdint>

inline uint16_t Corv_LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Corv_LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t Corv_LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Corv_LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Corv_StoreBe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void Corv_StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void Corv_StoreLe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Corv_StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void Corv_StoreBoth16(uint8_t* p, uint32_t v) {
    Corv_StoreLe16(p, v);
    Corv_StoreBe16(p + 2, v);
}
inline void Corv_StoreBoth32(uint8_t* p, uint32_t v) {
    Corv_StoreLe32(p, v);
    Corv_StoreBe32(p + 4, v);
}
