// Shared helpers of the recording tests: an image made of numbered blocks, a burn through the flat API
// with the statistic and critical callbacks recorded, and the significant commands of a recorder's log.
#pragma once

#include <gtest/gtest.h>

#include <kit/sim_recorder.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "orv.h"

namespace orvtest {

// Blocks whose bytes tell their number and place, so a misplaced block is caught.
inline std::vector<uint8_t> NumberedImage(uint32_t blocks, uint32_t seed = 1, uint32_t blockBytes = 2048) {
    std::vector<uint8_t> data(size_t(blocks) * blockBytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < data.size(); ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
    for (uint32_t b = 0; b < blocks; ++b) std::memcpy(&data[size_t(b) * blockBytes], &b, sizeof b);
    return data;
}

struct BurnResult {
    ORV_STATUS open = 0, create = 0, close = 0;
    ORV_STATUS firstWriteFailure = 0;
    uint32_t freeBlocks = 0, nwa = 0;
    uint16_t speed = 0;
    std::vector<int32_t> percents;
    std::vector<ORV_STATUS> critical;
    int paddingCalls = 0;
};

struct Callbacks {
    std::mutex mutex;
    BurnResult* result = nullptr;
    int stopPaddingAfter = -1;  // answer non-zero to this padding call (1-based); -1 never
    bool abortAtFirstPercent = false;
};

inline int32_t StatisticCallback(int32_t value, void* context) {
    auto* c = static_cast<Callbacks*>(context);
    std::lock_guard<std::mutex> g(c->mutex);
    if (value == -1) {
        c->result->paddingCalls++;
        return c->stopPaddingAfter > 0 && c->result->paddingCalls >= c->stopPaddingAfter ? 1 : 0;
    }
    c->result->percents.push_back(value);
    if (c->abortAtFirstPercent) orvAbort();
    return 0;
}

inline int32_t CriticalCallback(ORV_STATUS status, void* context) {
    auto* c = static_cast<Callbacks*>(context);
    std::lock_guard<std::mutex> g(c->mutex);
    c->result->critical.push_back(status);
    return 0;
}

// Records data through orvOpenSession / orvCreateFile / orvWrite / orvCloseSession in pieces of
// `piece` bytes. Stops early when a step fails (the session is then closed, so the core is idle).
inline BurnResult Burn(uint32_t drive, uint32_t mode, const std::vector<uint8_t>& data, uint32_t blocks,
                       Callbacks* callbacks = nullptr, uint8_t dataType = 1, uint32_t piece = 32768,
                       const char* name = "image.iso") {
    BurnResult r;
    Callbacks local;
    Callbacks* c = callbacks ? callbacks : &local;
    c->result = &r;
    r.open = orvOpenSession(drive, mode, dataType);
    if (r.open != 0) return r;
    EXPECT_EQ(orvSetCriticalCallback(CriticalCallback, c), 0u);
    EXPECT_EQ(orvSetStatisticCallback(StatisticCallback, c), 0u);
    EXPECT_EQ(orvGetSessionInfo(&r.freeBlocks, &r.speed, &r.nwa), 0u);
    r.create = orvCreateFile(name, blocks);
    for (size_t off = 0; r.create == 0 && off < data.size(); off += piece) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - off));
        ORV_STATUS s = orvWrite(&data[off], n);
        if (s != 0) {
            r.firstWriteFailure = s;
            break;
        }
    }
    EXPECT_EQ(orvCloseFile(), 0u);
    r.close = orvCloseSession();
    return r;
}

// The commands that shape a recording, in order: runs of WRITE(10) collapse to "W", polls are left
// out, CLOSE TRACK/SESSION shows its function and START STOP its load/eject bits.
inline std::string Significant(const std::vector<kit::aspi::SimCommand>& log) {
    std::string out;
    char b[16];
    for (const auto& c : log) {
        uint8_t op = c.Opcode();
        switch (op) {
            case 0x2A:
                if (out.size() >= 2 && out.compare(out.size() - 2, 2, " W") == 0) continue;
                out += " W";
                continue;
            case 0x5B:
                std::snprintf(b, sizeof b, " 5B/%u", c.cdb[2] & 7);
                break;
            case 0x1B:
                std::snprintf(b, sizeof b, " 1B/%u", c.cdb[4] & 3);
                break;
            case 0x04: case 0x35: case 0x53: case 0x54: case 0x55: case 0x5D: case 0xA1: case 0xB6: case 0xBB:
                std::snprintf(b, sizeof b, " %02X", op);
                break;
            default:
                continue;
        }
        out += b;
    }
    return out.empty() ? out : out.substr(1);
}

// What a simulated disc holds from an LBA.
inline std::vector<uint8_t> DiscBytes(kit::aspi::SimRecorder& sim, uint32_t lba, uint32_t blocks) {
    std::vector<uint8_t> out(size_t(blocks) * 2048);
    sim.Peek(lba, out.data(), out.size());
    return out;
}

}  // namespace orvtest
