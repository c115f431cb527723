// Shared set-up for tests against simulated recorders: a virtual clock, a bus that sees only the units a
// test attaches (never a device of this machine), and a log collector.
#pragma once

#include <gtest/gtest.h>

#include <kit/aspi.h>
#include <kit/sim_recorder.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OsWrap.h"
#include "orv.h"

namespace orvtest {

// The library logs from its writer thread too, so lines are collected under a lock.
inline std::mutex g_logMutex;
inline std::vector<std::string>* g_log = nullptr;
inline void CollectLog(const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_log) g_log->push_back(text);
}

// Puts the library on a virtual clock and a bus that sees only the units the test attaches.
inline void IsolateBus(OsWrap_VirtualClock* clock) {
    OsWrap_SetClock(clock);
    kit::aspi::Bus::Instance().Clear();
    kit::aspi::Bus::Instance().UseConfiguration(false);
}

// Ends the library; the bus is emptied and sees the configured units again, the real clock returns.
inline void ReleaseBus() {
    orvDone();
    kit::aspi::Bus::Instance().Clear();
    kit::aspi::Bus::Instance().UseConfiguration(true);
    OsWrap_SetClock(nullptr);
}

// A 2048-byte volume descriptor of that type and five-letter identifier, version 1.
inline std::vector<uint8_t> Descriptor(uint8_t type, const char* id) {
    std::vector<uint8_t> b(2048, 0);
    b[0] = type;
    std::memcpy(&b[1], id, 5);
    b[6] = 1;
    return b;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log = &log;
        }
        IsolateBus(&clock);
    }
    void TearDown() override {
        ReleaseBus();
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log = nullptr;
    }
    std::shared_ptr<kit::aspi::SimRecorder> Attach(uint32_t index,
                                                   kit::aspi::SimDriveConfig config = kit::aspi::SimDriveConfig::DvdWriter()) {
        auto sim = std::make_shared<kit::aspi::SimRecorder>(config);
        kit::aspi::Bus::Instance().Attach(index, sim);
        return sim;
    }
    void Init() { ASSERT_EQ(orvInit(16, 1, CollectLog), 0u); }
    // One recorder at bus index 0 (drive 1), then the library.
    void Start(kit::aspi::SimDriveConfig config = kit::aspi::SimDriveConfig::DvdWriter()) {
        sim = Attach(0, config);
        Init();
    }
    bool Logged(const std::string& piece) const {
        std::lock_guard<std::mutex> lock(g_logMutex);
        for (auto& l : log)
            if (l.find(piece) != std::string::npos) return true;
        return false;
    }
    OsWrap_VirtualClock clock;
    std::vector<std::string> log;
    std::shared_ptr<kit::aspi::SimRecorder> sim;  // the recorder of Start
};

}  // namespace orvtest
