/*
 * Presents a window of another reader as a reader of its own.
 */
#include "reader.h"

#include <QObject>
#include <stdexcept>

reader_area::reader_area(reader_ptr base, uint64_t offset, uint64_t size)
    : base_(std::move(base)), offset_(offset), size_(size) {}

void reader_area::read(uint64_t offset, void* buffer, uint32_t length) {
    // Subtracting cannot wrap once offset <= size_ holds, as offset + length could: with size 100,
    // offset 90 takes 10 bytes, not 11.
    if (offset > size_ || length > size_ - offset) throw std::out_of_range(QObject::tr("A read beyond the end of an image file.").toStdString());
    base_->read(offset_ + offset, buffer, length);
}
