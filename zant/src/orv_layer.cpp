/*
 * Puts C++ objects and exceptions around the C calls of the optical library. orv_check turns a
 * status other than 0 into an orv_error with a translated text. orv_session and orv::fs hold what
 * the library opened for them, and their destructors step in when an exception cuts the work
 * short. orv::fs also answers reads of arbitrary byte ranges, cutting them into the 2048-byte
 * blocks the library deals in.
 */
#include "orv_layer.h"

#include <QObject>
#include <base/ByteOrder.h>

#include "reasons.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

namespace {
std::atomic<bool> g_initialised{false};
}

std::string orv_status_text(ORV_STATUS status) {
    // Holds the untranslated literals; tr runs at each call, so the language in force then decides
    // the text. A status not listed, say 1234, gives "status 1234".
    static const std::pair<ORV_STATUS, const char*> kTexts[] = {
        {2, QT_TRANSLATE_NOOP("QObject", "file not found")},
        {3, QT_TRANSLATE_NOOP("QObject", "path not found")},
        {4, QT_TRANSLATE_NOOP("QObject", "too many open files")},
        {5, QT_TRANSLATE_NOOP("QObject", "access denied")},
        {8, QT_TRANSLATE_NOOP("QObject", "not enough memory")},
        {21, QT_TRANSLATE_NOOP("QObject", "device not ready")},
        {ORV_ERROR_INVALID_PARAMETER, QT_TRANSLATE_NOOP("QObject", "invalid parameter")},
        {112, QT_TRANSLATE_NOOP("QObject", "disk full")},
        {ORV_ERROR_FILENAME_EXCED_RANGE, QT_TRANSLATE_NOOP("QObject", "name too long")},
        {ORV_ERROR_INVALID_ADDRESS, QT_TRANSLATE_NOOP("QObject", "invalid address")},
        {ORV_ERROR_NO_MEDIA_IN_DRIVE, QT_TRANSLATE_NOOP("QObject", "no disc in the drive")},
        {ORV_ERROR_IO_DEVICE, QT_TRANSLATE_NOOP("QObject", "input/output error")},
        {ORV_ERROR_INVALID_STATE, QT_TRANSLATE_NOOP("QObject", "the library is not ready")},
        {ORV_ERROR_INVALID_DATA_SIZE, QT_TRANSLATE_NOOP("QObject", "file too large")},
    };
    for (const auto& [code, text] : kTexts)
        if (code == status) return QObject::tr(text).toStdString();
    return QObject::tr("status %1").arg(status).toStdString();
}

// The user sees what failed and the library's answer, in the catalogues' words.
orv_error::orv_error(ORV_STATUS status, const std::string& what_failed) : status_(status) {
    const QString answer = QObject::tr("The optical library answers: %1.").arg(QString::fromStdString(orv_status_text(status)));
    text_ = (what_failed.empty() ? answer : QString::fromStdString(what_failed) + "\n" + answer).toStdString();
}

void orv_check(ORV_STATUS status, const std::string& what_failed) {
    if (status != 0) throw orv_error(status, what_failed);
}

void orv_init(bool with_recorders) {
    orv_check(orvInit(1024, with_recorders ? 1 : 0, nullptr), QObject::tr("The optical library cannot start.").toStdString());
    // Reached only when orvInit succeeded, so after a failed first start orv_shutdown does not
    // call orvDone.
    g_initialised.store(true);
}

void orv_shutdown() {
    // The exchange clears the flag as it reads it, so a second shutdown does nothing.
    if (g_initialised.exchange(false)) orvDone();
}

bool orv_initialised() { return g_initialised.load(); }

iso_date iso_date_now() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);  // date and time from one reading: they always agree
    // The year counts from 1900, so 2025 is stored as 125; tm_mon counts from 0, so January
    // becomes 1.
    return {static_cast<uint8_t>(t.tm_year & 0xFF), static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_mday),
            static_cast<uint8_t>(t.tm_hour),        static_cast<uint8_t>(t.tm_min),     static_cast<uint8_t>(t.tm_sec),
            0};
}

bool media_usable(const ORV_MEDIA_INFO& m) {
    switch (m.DiscType) {
        case ORV_DISC_CDRW: case ORV_DISC_DVDRAM: case ORV_DISC_DVDRW_RO: case ORV_DISC_DVDRW_SEQ:
        case ORV_DISC_DVDPLUSRW: case ORV_DISC_DDCDRW: case ORV_DISC_BDRE:
            return true;
        case ORV_DISC_CDR: case ORV_DISC_DVDR: case ORV_DISC_DVDPLUSR: case ORV_DISC_DDCDR: case ORV_DISC_BDR:
            // Write-once discs must be unwritten by both signs, while the rewritable ones above
            // pass whatever they hold.
            return m.RecordedSize == 0 && m.Blank != 0;
        default:
            return false;
    }
}

bool media_usable(uint8_t drive) {
    ORV_MEDIA_INFO m{};
    if (orvGetMediaInfo(drive, &m) != 0) return false;
    return media_usable(m);
}

orv_session::~orv_session() {
    // Past this line the session was left early: it is aborted before the close, and exceptions
    // from close are swallowed because one leaving a destructor would end the program.
    if (!opened_ || closed_) return;
    orvAbort();
    try {
        close();
    } catch (const std::exception&) {
    }
}

void orv_session::open(uint8_t drive, ORV_SESSION_MODE mode, uint8_t data_type) {
    closed_ = false;
    file_open_ = false;
    orv_check(orvOpenSession(drive, mode, data_type));
    opened_ = true;
}

void orv_session::create_file(uint32_t blocks) {
    orv_check(orvCreateFile("l", blocks));
    file_open_ = true;
}

void orv_session::close() {
    if (file_open_) {
        // Cleared before the call: if orvCloseFile fails, closed_ is still false, and the
        // destructor's close then skips the file and goes on to orvCloseSession.
        file_open_ = false;
        orv_check(orvCloseFile());
    }
    closed_ = true;  // the library's session is over whatever the close answers
    orv_check(orvCloseSession());
}

namespace orv {

fs::~fs() {
    if (handle_ != 0) orvDestroyFileSystem(&handle_);
}

uint64_t fs::size() {
    uint32_t blocks = 0;
    orv_check(orvGetImageSizeInLBs(handle_, &blocks));
    // Widened before multiplying: 2097152 blocks make 4 GiB, which 32 bits cannot hold.
    return uint64_t(blocks) * 2048;
}

namespace {
// One block of the image; a host file that became shorter than its laid-out size is named.
void read_image_block(ORV_HANDLE image, uint32_t lba, void* out) {
    ORV_BLOCK_ORIGIN origin{};
    // Kept rather than checked at once, so that ORV_ERROR_PARTIAL_COPY can be reported with the
    // host file's name from origin; other failures take orv_check's text.
    const ORV_STATUS status = orvGetImageData(image, lba, out, &origin);
    if (status == ORV_ERROR_PARTIAL_COPY)
        fail_with(QObject::tr("The file %1 became shorter while the image was made: its data would not be whole.")
                      .arg(QString::fromUtf8(origin.Text)));
    orv_check(status);
}
}  // namespace

// Works in three steps: a partial first block, whole blocks, a partial last one. Offset 3000 with
// length 5000 takes 1096 bytes from block 1, all 2048 of block 2 and 1856 from block 3.
void fs::read(uint64_t offset, void* buffer, uint32_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint8_t work[2048];
    auto block = [](uint64_t off) { return static_cast<uint32_t>(off / 2048); };
    if (offset % 2048 != 0 && length > 0) {
        read_image_block(handle_, block(offset), work);
        uint32_t in = static_cast<uint32_t>(offset % 2048);
        // The minimum matters when the range ends inside its first block: offset 100 with length
        // 50 copies 50 bytes and leaves nothing for the later steps.
        uint32_t n = std::min<uint32_t>(2048 - in, length);
        std::memcpy(out, work + in, n);
        offset += n;
        out += n;
        length -= n;
    }
    while (length >= 2048) {
        read_image_block(handle_, block(offset), out);
        offset += 2048;
        out += 2048;
        length -= 2048;
    }
    if (length > 0) {
        // Goes through work, as a whole block would overrun the caller's buffer.
        read_image_block(handle_, block(offset), work);
        std::memcpy(out, work, length);
    }
}

}  // namespace orv

std::shared_ptr<orv::fs> orv_fs_create() {
    auto image = std::make_shared<orv::fs>();
    orv_check(orvCreateRockRidgeFileSystem(1, image->date().data(), image->handle_ptr()));
    return image;
}

ORV_HANDLE orv_fs_root(orv::fs& image) {
    ORV_HANDLE root = 0;
    orv_check(orvGetFileSystemRootNode(image.handle(), &root));
    return root;
}

void orv_fs_build(orv::fs& image) { orv_check(orvBuildImage(image.handle())); }

uint32_t orv_fs_root_extent(orv::fs& image) {
    uint8_t pvd[2048];
    orv_check(orvGetImageDataDefault(image.handle(), 16, pvd));
    // Block 16 is the primary descriptor; its root directory record starts at byte 156 and has its
    // little-endian extent 2 bytes in.
    return Vexl::LoadLe32(pvd + 158);
}
