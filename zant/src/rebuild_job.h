// The rebuild of the rescue image with added files, as one job apart from any window: what goes in,
// where the image goes, and the function that makes it. The wizard's pages fill a rebuild_job, the
// unattended run (/a) fills one from its command line; both, the tests and the benchmark call
// run_rebuild.
#pragma once
#include <QString>
#include <QStringList>

#include "image_file.h"
#include "reader.h"

struct rebuild_job {
    QString source;     // the rescue image (an ISO 9660 image file)
    QString volume_id;  // of the new image; null: the source's own
    QStringList added;  // host files and folders added to the root, in list order
    QString output;     // the image file made
};

// Builds the image and writes it to the output through a temporary file beside it. A failure leaves
// whatever was at the output path as it was, and its text names the file and the reason.
job_result run_rebuild(const rebuild_job& job, const job_progress& progress);

// The same image as a reader (for a recorder), built on its first read: the long build then runs on
// the worker that writes it. The output is not used.
reader_ptr rebuilt_image(const rebuild_job& job);
