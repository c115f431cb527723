/*
 * Makes the rebuilt image in two ways: run_rebuild writes it to a file at once, while
 * rebuilt_image hands out a reader that builds it when first used. Both open the source, settle
 * the volume label and call make_composed_image. They differ in how failure travels: run_rebuild
 * turns exceptions into a failed job_result, the deferred reader lets them out of size() or
 * read().
 */
#include "rebuild_job.h"

#include <QObject>
#include <exception>
#include <map>

#include "composed_image.h"
#include "iso_root.h"
#include "reasons.h"

namespace {
QString unable(const std::exception& e) {
    return QObject::tr("Unable to perform the operation.") + "\n" + QString::fromStdString(e.what());
}

// Builds on the first call of size() or read() and keeps the image for later calls. If the build
// throws, built_ stays null and the next call starts again from opening the source.
class deferred_rebuild : public reader {
public:
    explicit deferred_rebuild(rebuild_job job) : job_(std::move(job)) {}
    uint64_t size() override { return image().size(); }
    void read(uint64_t offset, void* buffer, uint32_t length) override { image().read(offset, buffer, length); }

private:
    reader& image() {
        if (!built_) {
            auto source = std::make_shared<file_reader>(job_.source);
            // Null and empty differ here: only a null volume_id falls back to the source's label,
            // an empty one is passed on as given.
            const QString label = job_.volume_id.isNull() ? iso_volume_id(*source) : job_.volume_id;
            try {
                built_ = make_composed_image(source, label, job_.added);
            } catch (const error_no_boot_image&) {
                // Rethrown with a full text, because a caller of the plain reader interface has
                // only what() to show.
                fail_with(no_boot_image_reason(job_.source));
            } catch (const error_multi_extent_file& e) {
                fail_with(multi_extent_reason(job_.source, e));
            }
        }
        return *built_;
    }
    // A copy, since the build may run long after the caller's job has changed or gone.
    rebuild_job job_;
    reader_ptr built_;
};
}  // namespace

// Goes from cheap to costly: path checks, opening the source, the build and write, then the
// warnings. The warnings come from probing the source again, so its reader stays open to the end.
job_result run_rebuild(const rebuild_job& job, const job_progress& progress) {
    // Checked before anything is made: the output must never take the place of its own source.
    if (same_file(job.source, job.output))
        return job_result::failed(QObject::tr("Unable to perform the operation.") + "\n" +
                                  QObject::tr("The image cannot be written over its own source:\n%1").arg(job.output));
    // An output that cannot take the image (a folder, a device node, a FIFO) is refused before the
    // long build, not after it.
    if (const QString why = output_refusal(job.output); !why.isEmpty())
        return job_result::failed(QObject::tr("Cannot open file:\n%1").arg(job.output) + "\n" + why);
    reader_ptr source;
    try {
        // Opened in a try of its own so that this failure reads "Cannot open file" and not the
        // general text used for the build. The pointer is declared outside because the build and
        // the warnings use it.
        source = std::make_shared<file_reader>(job.source);
    } catch (const std::exception& e) {
        return job_result::failed(QObject::tr("Cannot open file:\n%1").arg(job.source) + "\n" +
                                  QString::fromStdString(e.what()));
    }
    try {
        const QString label = job.volume_id.isNull() ? iso_volume_id(*source) : job.volume_id;
        // Kept in its own type rather than as a reader_ptr: left_out() and joliet_names_lost() are
        // not part of reader.
        auto image = make_composed_image(source, label, job.added);
        job_result result = write_image_file(*image, job.output, progress);
        if (result.ok() && !image->left_out().empty()) {
            // How many and why, for the page that ends the job; each one for the unattended run.
            std::map<QString, int> counts;
            for (const left_out_entry& e : image->left_out()) {
                ++counts[e.reason];
                // One arg call fills both places in a single pass, so a "%1" or "%2" inside a
                // reason or path is left as it is.
                result.left_out << QObject::tr("left out (%1): %2").arg(e.reason, e.path);
            }
            QStringList why;
            // The map orders by reason text: two entries left out for A and one for B give "A: 2;
            // B: 1".
            for (const auto& [reason, count] : counts) why << QStringLiteral("%1: %2").arg(reason).arg(count);
            result.warnings << QObject::tr("Entries left out of the added folders: %1.").arg(why.join("; "));
        }
        // A failed write returns before the warnings below, which speak of a finished image.
        if (!result.ok()) return result;
        // At most one Joliet warning is given: lost long names take precedence over the mere
        // presence of a Joliet tree.
        if (image->joliet_names_lost())
            result.warnings << QObject::tr("The source image %1 holds its long names only as Joliet names, which the "
                                           "rebuild does not read: its files keep their short ISO 9660 names.")
                                   .arg(job.source);
        // The rebuild makes the boot set-up of its own rules: what else the source has is not carried over.
        else if (iso_has_joliet(*source))
            result.warnings << QObject::tr("The source image %1 has a Joliet tree beside its Rock Ridge names: the "
                                           "rebuilt image has Rock Ridge names only.")
                                   .arg(job.source);
        if (iso_has_uefi_boot(*source))
            result.warnings << QObject::tr("The source image %1 has a UEFI boot entry, which the rebuilt image does not "
                                           "keep: it starts from DOS.IMG or the boot manager's files only.")
                                   .arg(job.source);
        if (iso_has_system_area(*source))
            result.warnings << QObject::tr("The source image %1 holds data in its system area (the first 32 KiB, where "
                                           "a hybrid image has its MBR), which the rebuilt image does not keep.")
                                   .arg(job.source);
        return result;
    } catch (const error_no_boot_image&) {
        return job_result::failed(QObject::tr("Unable to perform the operation.") + "\n" +
                                  no_boot_image_reason(job.source));
    } catch (const error_multi_extent_file& e) {
        return job_result::failed(QObject::tr("Unable to perform the operation.") + "\n" + multi_extent_reason(job.source, e));
    } catch (const error_bad_format&) {
        return job_result::failed(QObject::tr("Unable to perform the operation.") + "\n" +
                                  QObject::tr("The source is no ISO 9660 image, or it is damaged or truncated:\n%1")
                                      .arg(job.source));
    } catch (const std::exception& e) {
        // Has to stay last: handlers are tried in order, and this one would also take any derived
        // type listed after it.
        return job_result::failed(unable(e));
    }
}

// Returns at once without opening anything, so a missing source shows up as an exception from the
// first size() or read().
reader_ptr rebuilt_image(const rebuild_job& job) { return std::make_shared<deferred_rebuild>(job); }
