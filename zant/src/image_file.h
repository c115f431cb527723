// An image written into a file as a whole or not at all: the blocks go to a temporary file beside
// the target (".NAME.XXXXXX"), which takes the target's name only once the image is complete. On
// failure or cancel the temporary file goes and whatever was at the target stays as it was.
#pragma once
#include <QString>
#include <QStringList>
#include <functional>

#include "reader.h"

// How a job of the wizard's core ended.
struct job_result {
    enum class state { done, failed, cancelled };
    state outcome = state::done;
    QString error;  // failed: what failed and why, its lines separated by "\n"
    QStringList warnings;  // done: what the user should know of the result
    QStringList left_out;  // done: the entries the result leaves out, a line each with the reason

    static job_result failed(const QString& text) { return {state::failed, text, {}, {}}; }
    bool ok() const { return outcome == state::done; }
};

// Percent done (0 to 100); answering false stops the job.
using job_progress = std::function<bool(int percent)>;

// Writes the whole 2048-byte blocks of the image (a trailing partial block is left out). An output
// that output_refusal refuses is not touched.
// Read failures of the image come back as the reader's exceptions, the target untouched.
job_result write_image_file(reader& image, const QString& path, const job_progress& progress);

// Why an image file cannot be written at the path, or empty: the path names a folder, or something
// else that is no regular file (a device node or a FIFO would be replaced by the image).
QString output_refusal(const QString& path);

// SIGINT, SIGTERM and SIGHUP remove the temporary file of an image being written, then end the
// program with the signal's status.
void remove_partial_image_on_signals();

// True when both paths name one existing file, whatever way each is spelled (links included).
bool same_file(const QString& a, const QString& b);
