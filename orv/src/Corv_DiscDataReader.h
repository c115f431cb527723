// Readers of what is already on a disc: 2048-byte blocks and track boundaries over a table of contents
// read once at construction.
#pragma once

#include "Corv_BaseObject.h"

class Corv_BaseDataReader : public Corv_BaseObject {
public:
    Corv_BaseDataReader() = default;
    virtual ORV_STATUS GetData(uint32_t lba, void* buffer) { return m_InitStatus; }
    virtual uint32_t GetTrackSize(uint32_t track) { return 0; }
    virtual uint32_t GetTrackStart(uint32_t track) { return 0; }
    virtual uint32_t IsDataTrack(uint32_t track) { return 0; }
    virtual ORV_STATUS GetTrackCount(uint32_t* count) {
        if (m_InitStatus != 0) return m_InitStatus;
        return count == nullptr ? ORV_ERROR_INVALID_PARAMETER : 0;
    }

    int32_t m_RefCount = 1;
};

class Corv_DiscDataReader : public Corv_BaseDataReader {
public:
    explicit Corv_DiscDataReader(uint32_t drive);
    ORV_STATUS GetData(uint32_t lba, void* buffer) override;
    uint32_t GetTrackSize(uint32_t track) override;
    uint32_t GetTrackStart(uint32_t track) override;
    uint32_t IsDataTrack(uint32_t track) override;
    ORV_STATUS GetTrackCount(uint32_t* count) override;
    const ORV_TOC& Toc() const { return m_Toc; }

private:
    const ORV_TOC_TRACK* Entry(uint32_t track);
    bool Usable();
    ORV_TOC m_Toc = {};
    uint8_t m_Drive;
};

// Drops one reference; destroys the reader at 0. Answers the new count.
int32_t ReleaseDataReader(Corv_BaseDataReader* reader);
