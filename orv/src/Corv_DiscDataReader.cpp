/*
 * Reads the table of contents once, in the constructor, and answers track questions from that
 * stored copy; only GetData goes back to the drive. A failed read leaves its error in
 * m_InitStatus, and the reader's methods here then give back that status, null or 0 instead of
 * using the table. Track lookups share one range check in Entry.
 */
#include "Corv_DiscDataReader.h"

#include "orv.h"

namespace {
const char* const kModule = "orv\\Corv_DiscDataReader";
}

#define READER_LOG_SRC(...) (OsWrap_LogSourcePrefix(kModule, __LINE__), OsWrap_Log(__VA_ARGS__))

Corv_DiscDataReader::Corv_DiscDataReader(uint32_t drive) : m_Drive(static_cast<uint8_t>(drive)) {
    ORV_STATUS s = orvGetTOC(m_Drive, &m_Toc);
    if (s != 0) {
        m_InitStatus = s;
        READER_LOG_SRC("Failed to get TOC information for the drive %d.\n", static_cast<int>(m_Drive));
    }
}

bool Corv_DiscDataReader::Usable() {
    if (m_InitStatus == 0) return true;
    READER_LOG_SRC("Object wasn't initialized correctly, error code is %d(0x%04X).\n", static_cast<int>(m_InitStatus),
                   m_InitStatus);
    return false;
}

// Track numbers start at 1, so track 1 is Tracks[0]. A stored count above ORV_TOC_MAX_TRACKS
// refuses every track, which keeps the index below that limit.
const ORV_TOC_TRACK* Corv_DiscDataReader::Entry(uint32_t track) {
    if (!Usable()) return nullptr;
    uint32_t count = m_Toc.TrackCount;
    if (track < 1 || track > count || count > ORV_TOC_MAX_TRACKS) {
        READER_LOG_SRC("Track number %d is out of range (%d-%d).\n", static_cast<int>(track), 0,
                       static_cast<int>(count));
        return nullptr;
    }
    return &m_Toc.Tracks[track - 1];
}

ORV_STATUS Corv_DiscDataReader::GetData(uint32_t lba, void* buffer) {
    if (!Usable()) return m_InitStatus;
    return orvRead(m_Drive, buffer, 2048, lba, 1);
}

// EndLBA counts as part of the track: 0 to 99 gives 100 blocks. A refused track gives 0.
uint32_t Corv_DiscDataReader::GetTrackSize(uint32_t track) {
    const ORV_TOC_TRACK* e = Entry(track);
    return e ? static_cast<uint32_t>(e->EndLBA - e->StartLBA + 1) : 0;
}

uint32_t Corv_DiscDataReader::GetTrackStart(uint32_t track) {
    const ORV_TOC_TRACK* e = Entry(track);
    return e ? static_cast<uint32_t>(e->StartLBA) : 0;
}

uint32_t Corv_DiscDataReader::IsDataTrack(uint32_t track) {
    const ORV_TOC_TRACK* e = Entry(track);
    return e ? e->DataTrack : 0;
}

ORV_STATUS Corv_DiscDataReader::GetTrackCount(uint32_t* count) {
    if (!Usable()) return m_InitStatus;
    if (count == nullptr) {
        READER_LOG_SRC("Parameter p__PULONG__TrackCount is invalid - NULL pointer.\n");
        return ORV_ERROR_INVALID_PARAMETER;
    }
    *count = m_Toc.TrackCount;
    return 0;
}

int32_t ReleaseDataReader(Corv_BaseDataReader* reader) {
    if (reader == nullptr) return 0;
    int32_t n = --reader->m_RefCount;
    // The count was copied to n because the reader can't be read after this.
    if (n <= 0) delete reader;
    return n;
}
