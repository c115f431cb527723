/*
 * Writes an image to a disc through the recorder library or to a file, and fills the wizard's
 * lists of recorders. A start method waits for the previous job, stores the parameters and calls
 * begin; work then picks the rebuild, the plain file or the disc by what was stored. File jobs
 * return a result that report turns into posts, while the disc path posts its own outcome.
 * Progress from all three goes through post_forward, which lets it only rise.
 */
#include "burner.h"

#include <QComboBox>
#include <QIcon>
#include <QTreeWidget>
#include <memory>
#include <vector>

#include "destination_item.h"
#include "orv_layer.h"
#include "settings.h"
#include "wizard_event.h"

namespace {
constexpr uint32_t kImageBlock = 2048;
constexpr uint32_t kMaxWrite = 61440;  // the most one orvWrite takes

// A row that carries its drive number as its identity; the emulator's row carries
// emulator_identity instead.
class recorder_item : public destination_item {
public:
    recorder_item(QTreeWidget* list, const QString& name, const QString& media, int drive)
        : destination_item(list, QStringList{name, media}), drive_(drive) {
        setIcon(0, QIcon(resource_path("cd.png")));
    }
    int identity() const override { return drive_; }

private:
    int drive_;
};

// Recorders that can record, in the library's order.
std::vector<std::pair<uint8_t, ORV_BURNER_INFO>> recorders() {
    std::vector<std::pair<uint8_t, ORV_BURNER_INFO>> out;
    uint8_t count = 0;
    // The first call passes no buffer to learn the count, so "not enough memory" is the expected
    // answer when there are drives. Any other status is checked and gives an empty list.
    ORV_STATUS s = orvGetDrives(nullptr, &count);
    if (s != ORV_ERROR_NOT_ENOUGH_MEMORY) {
        orv_check(s);
        return out;
    }
    std::vector<uint8_t> drives(count);
    orv_check(orvGetDrives(drives.data(), &count));
    // The second call may report fewer drives than the first, and the unused tail must not be
    // queried.
    drives.resize(count);
    for (uint8_t d : drives) {
        auto info = std::make_unique<ORV_BURNER_INFO>();
        orv_check(orvGetBurnerInfo(d, info.get()));
        // No flag set means no recordable kind of disc, so the drive is left out.
        if (info->BurnerFlags != 0) out.emplace_back(d, *info);
    }
    return out;
}
}  // namespace

void burner::start_job(QObject* receiver, uint8_t drive, uint16_t speed, bool eject, reader_ptr image) {
    // The members below are read by a running job, so they change only after the wait.
    wait();
    drive_ = drive;
    speed_ = speed;
    eject_ = eject;
    image_ = std::move(image);
    // work tests rebuild_ first: one left from an earlier job would run again in place of this
    // image.
    rebuild_.reset();
    emulator_path_ = zant_settings().emulator_path;
    // Starting below zero lets a first value of 0 be posted.
    last_percent_.store(-1);
    begin(receiver);
}

// The speed, eject and path members keep their old values, since the rebuild branch of work does
// not read them.
void burner::start_rebuild(QObject* receiver, rebuild_job job) {
    wait();
    drive_ = emulator_identity;
    image_.reset();
    rebuild_ = std::move(job);
    last_percent_.store(-1);
    begin(receiver);
}

void burner::post_forward(int percent) {
    if (percent < 0) return;  // padding calls carry no progress
    if (percent > 100) percent = 100;
    int last = last_percent_.load();
    while (percent > last) {
        // A failed exchange reloads last, and the loop tests again. If 42 and 45 race from 40 and
        // 45 gets in first, the call with 42 sees 45 and ends without posting.
        if (last_percent_.compare_exchange_weak(last, percent)) {
            post_progress(percent);
            return;
        }
    }
}

void burner::work() {
    // This comes before the test of image_, which is empty for a rebuild.
    if (rebuild_) {
        report(run_rebuild(*rebuild_, [this](int percent) { return progress(percent); }));
        return;
    }
    if (!image_) throw std::invalid_argument(QObject::tr("There is no image to write.").toStdString());
    if (drive_ == emulator_identity)
        write_emulator_file();
    else
        record_disc();
}

// Returning false is how the file writers learn of a cancellation; no progress is posted in that
// call.
bool burner::progress(int percent) {
    if (cancelled()) return false;
    post_forward(percent);
    return true;
}

void burner::report(const job_result& result) {
    switch (result.outcome) {
        case job_result::state::done: {
            QStringList shown;
            // The warnings are joined with a line break tag, so the text becomes HTML and a "<" in
            // a file name would otherwise be taken as markup.
            for (const QString& w : result.warnings) shown << w.toHtmlEscaped();
            post_done(shown.join("<br>"));
            return;
        }
        case job_result::state::failed: post_error(result.error); return;
        case job_result::state::cancelled: return;  // a cancelled job ends quietly
    }
}

void burner::write_emulator_file() {
    report(write_image_file(*image_, emulator_path_, [this](int percent) { return progress(percent); }));
}

void burner::record_disc() {
    const uint64_t total = image_->size() / kImageBlock;
    ORV_STATUS s = orvGetMediaInfo(drive_, &media_);
    if (s == ORV_ERROR_NO_MEDIA_IN_DRIVE) {
        post_error(QObject::tr("No disc in drive."));
        return;
    }
    orv_check(s);
    // Checked before erasing, so an image known to be too large does not cost the disc its
    // contents. The first test also keeps the cast below from losing bits. A capacity of 0 decides
    // nothing here and leaves it to the session's free blocks.
    if (total > 0xFFFFFFFFull || (media_.UnformattedCapacity != 0 && total > media_.UnformattedCapacity)) {
        post_error(QObject::tr("Not enough free space on the CD/DVD."));
        return;
    }
    const uint32_t n = static_cast<uint32_t>(total);
    orv_check(orvSetSpeeds(drive_, speed_, speed_));
    // On false, erase_disc has already posted the reason, or the job was cancelled.
    if (!erase_disc()) return;

    orv_session session;
    // Ejecting adds the bit 0x100 to the same flags.
    session.open(drive_, eject_ ? 0x980 : 0x880, 1);
    uint32_t free_blocks = 0;
    uint16_t write_speed = 0;
    orv_check(orvGetSessionInfo(&free_blocks, &write_speed, nullptr));
    // The library hands this pointer back as the context, which orv_statistic_callback casts to
    // burner.
    orv_check(orvSetCriticalCallback(orv_critical_callback, this));
    orv_check(orvSetStatisticCallback(orv_statistic_callback, this));
    if (n > free_blocks) {
        post_error(QObject::tr("Not enough free space on the CD/DVD."));
        return;
    }
    session.create_file(n);
    post_status(QObject::tr("Writing data to the CD/DVD..."));

    // Pieces stay within the library's limit at the disc's block length; what is read and written
    // are the image's 2048-byte blocks, from their own offsets.
    uint32_t length = media_.BlockLength ? media_.BlockLength : kImageBlock;
    // A block length of 2048 allows 30 blocks, capped to 16; 4096 allows 15. The lower bound of 1
    // keeps the loop moving when a block is longer than the limit.
    uint32_t piece = std::max<uint32_t>(1, std::min<uint32_t>(16, kMaxWrite / std::max(length, kImageBlock)));
    std::vector<uint8_t> buffer(size_t(piece) * kImageBlock);
    for (uint32_t done = 0; done < n;) {
        if (cancelled()) return;  // the session aborts on the way out
        uint32_t c = std::min(piece, n - done);
        // Widened before multiplying, as block 2097152 already lies at 4 GiB. The last piece may
        // be shorter: 100 blocks go out as six pieces of 16 and one of 4.
        image_->read(uint64_t(done) * kImageBlock, buffer.data(), c * kImageBlock);
        orv_check(orvWrite(buffer.data(), c * kImageBlock));
        done += c;
    }
    post_status(QObject::tr("Performing final steps to make the CD/DVD ready to use..."));
    session.close();
    // Posts nothing if the library has already reported 100.
    post_forward(100);
    post_done();
}

// Returns true when the disc can be written, either blank or with the user's consent to lose its
// contents.
bool burner::erase_disc() {
    if (media_.RecordedSize == 0 && media_.Blank != 0) return true;
    switch (media_.DiscType) {
        // Write-once discs cannot be erased, so the user is not asked.
        case ORV_DISC_CDR: case ORV_DISC_DVDR: case ORV_DISC_DVDPLUSR: case ORV_DISC_DDCDR: case ORV_DISC_BDR:
            post_error(QObject::tr("The inserted disk is not empty."));
            return false;
        default:
            break;
    }
    answer a = ask(QObject::tr("The disc in the drive is not empty.\nWriting to this disc will erase any existing data "
                               "on it.\nDo you want to proceed?"));
    if (a == answer::cancelled) return false;
    if (a == answer::no) {
        post_declined();
        return false;
    }
    // These three kinds are overwritten in place; other rewritable discs are erased first.
    if (media_.DiscType != ORV_DISC_DVDRAM && media_.DiscType != ORV_DISC_DVDPLUSRW && media_.DiscType != ORV_DISC_BDRE) {
        post_status(QObject::tr("Erasing the CD/DVD..."));
        orv_check(orvErase(drive_, 1));
    }
    return true;
}

int orv_critical_callback(ORV_STATUS, void*) { return 0; }

int orv_statistic_callback(int32_t percent, void* context) {
    static_cast<burner*>(context)->post_forward(percent);
    return 0;
}

// Each name is added with a leading space and the first one is trimmed, so 0x2F gives "CD-R/RW
// DVD-R/RW DVD+R" and no flags give an empty string.
QString media_type_names(const ORV_BURNER_INFO& info) {
    const uint32_t f = info.BurnerFlags;
    QString t;
    if ((f & 0x01) && (f & 0x02)) {
        t += " CD-R/RW";
    } else {
        if (f & 0x01) t += " CD-R";
        if (f & 0x02) t += " CD-RW";
    }
    if ((f & 0x04) && (f & 0x08) && (f & 0x20) && (f & 0x40)) {
        // The byte B1 is the plus-minus sign in Latin-1 and is not valid UTF-8 on its own, hence
        // the explicit conversion.
        t += QString::fromLatin1(" DVD\xB1R/RW");
    } else {
        if (f & 0x04) t += (f & 0x08) ? " DVD-R/RW" : " DVD-R";
        else if (f & 0x08) t += " DVD-RW";
        if ((f & 0x20) && (f & 0x40)) t += " DVD+R/RW";
        else if (f & 0x20) t += " DVD+R";
        else if (f & 0x40) t += " DVD+RW";
    }
    if (f & 0x10) t += " DVD-RAM";
    return t.trimmed();
}

QString recorder_name(const ORV_BURNER_INFO& info) {
    // The length is bounded by the array, since a full field may have no terminator. No space is
    // put between the two names.
    return QString::fromLatin1(info.VendorId, int(strnlen(info.VendorId, sizeof info.VendorId))) +
           QString::fromLatin1(info.ProductId, int(strnlen(info.ProductId, sizeof info.ProductId)));
}

void fill_destination_recorders(QTreeWidget* list) {
    for (auto& [drive, info] : recorders()) new recorder_item(list, recorder_name(info), media_type_names(info), drive);
}

// Appends to both without clearing them: a row's index finds its drive in ids only if both had the
// same length before.
void fill_existing_drive_combo(QComboBox* combo, std::vector<uint8_t>& ids) {
    for (auto& [drive, info] : recorders()) {
        combo->addItem(recorder_name(info));
        ids.push_back(drive);
    }
}

void add_emulator_item(QTreeWidget* list) {
    // The file it writes, on the item's second line: zant.xml names it, the user sees where it goes.
    const QString path = zant_settings().emulator_path;
    // work compares the drive with this identity to write a file instead of a disc.
    auto* item = new recorder_item(list, QObject::tr("Emulator") + "\n" + path, QObject::tr("CD/DVD"), emulator_identity);
    item->setToolTip(0, path);
}
