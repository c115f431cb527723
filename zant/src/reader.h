// Image sources: an object that knows its size and copies any byte range, or throws.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class QString;

class reader {
public:
    virtual ~reader() = default;
    virtual uint64_t size() = 0;
    // Fills the whole range or throws std::exception.
    virtual void read(uint64_t offset, void* buffer, uint32_t length) = 0;
};

using reader_ptr = std::shared_ptr<reader>;

// An image file, opened for the reader's lifetime: only a regular file (a link is followed to one).
// Failures name the file and the reason.
class file_reader : public reader {
public:
    explicit file_reader(const QString& path);
    ~file_reader() override;
    file_reader(const file_reader&) = delete;
    file_reader& operator=(const file_reader&) = delete;
    uint64_t size() override { return size_; }
    void read(uint64_t offset, void* buffer, uint32_t length) override;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
};

// The disc in a recorder, read in whole 2048-byte blocks through the optical library.
class disc_reader : public reader {
public:
    explicit disc_reader(uint8_t drive);
    uint64_t size() override { return size_; }
    void read(uint64_t offset, void* buffer, uint32_t length) override;

private:
    uint8_t drive_;
    uint64_t size_ = 0;
};

// A byte range of another reader; reads outside the range are refused.
class reader_area : public reader {
public:
    reader_area(reader_ptr base, uint64_t offset, uint64_t size);
    uint64_t size() override { return size_; }
    void read(uint64_t offset, void* buffer, uint32_t length) override;

private:
    reader_ptr base_;
    uint64_t offset_, size_;
};
