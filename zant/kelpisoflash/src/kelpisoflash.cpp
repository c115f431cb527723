// The flash library: an ISO 9660 image read through the wizard's flash_source, offered as the
// image, directory and node objects of kelpisoflash.h.
#include "kelpisoflash.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "iso_root.h"
#include "iso_tree.h"

namespace {

// One record per thread, overwritten by each failure and not cleared by a success, so it means
// something only right after a call has reported failure.
thread_local kelpiso_error g_error{};

void set_error(uint32_t code, const char* text) {
    g_error.code = code;
    // Text longer than 255 bytes is cut and stays NUL-terminated.
    std::snprintf(g_error.text, sizeof g_error.text, "%s", text);
}

class source_failed : public std::runtime_error {
public:
    source_failed() : std::runtime_error("the image source failed a read") {}
};

// The wizard's source as a reader of the ISO tree code.
class source_reader : public reader {
public:
    // The size is asked for once, so every later bounds check uses the same value.
    explicit source_reader(flash_source* s) : source_(s), size_(s->size()) {}
    uint64_t size() override { return size_; }
    void read(uint64_t offset, void* buffer, uint32_t length) override {
        // Subtracting avoids the wrap that offset + length could have, and the first test keeps
        // size_ - offset from going below zero. With 100 bytes, offset 90 and length 20, 20 > 10
        // throws before the source is called.
        if (offset > size_ || length > size_ - offset || !source_->read(offset, buffer, length)) throw source_failed();
    }

private:
    flash_source* source_;
    uint64_t size_;
};

// Runs a body of an operation; a failure becomes the last error and the fallback answer.
template <typename T, typename F>
T guarded(T fallback, F&& body) noexcept {
    // The order of the handlers matters: source_failed and bad_alloc derive from std::exception,
    // so the last handler would swallow them if it came first. An exception outside these types
    // would end the process, since the function is noexcept.
    try {
        return body();
    } catch (const source_failed& e) {
        set_error(kelpiso_read_failed, e.what());
    } catch (const error_bad_format&) {
        set_error(kelpiso_bad_image, "the image is not a readable ISO 9660 image");
    } catch (const std::bad_alloc&) {
        set_error(kelpiso_no_memory, "out of memory");
    } catch (const std::exception& e) {
        set_error(kelpiso_bad_image, e.what());
    }
    return fallback;
}

class image;

// One object plays all three roles; Dir() and Data() hand out the matching base of the same node,
// and exactly one of them is non-null.
class node final : public kelpiso_node, public kelpiso_dir, public kelpiso_data {
public:
    node(image* owner, QByteArray name, const iso_entry& e) : owner_(owner), name_(std::move(name)), entry_(e) {}
    const char* Name(uint32_t form) override { return form == 1 ? name_.constData() : nullptr; }
    kelpiso_dir* Dir() override { return entry_.is_dir() ? this : nullptr; }
    kelpiso_data* Data() override { return entry_.is_dir() ? nullptr : this; }

    void Prepare(uint32_t, uint32_t) override {}
    kelpiso_entry* Next() override;
    bool Rewind() override {
        position_ = 0;
        return guarded(false, [&] {
            load();
            return true;
        });
    }

    uint64_t Size() override { return entry_.length; }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override;

    // The child of that name (exact bytes), null when none.
    node* child(const QByteArray& name) {
        // Children are read on first use, so a lookup may read the source and throw; callers must
        // be running under guarded().
        load();
        for (node* c : children_)
            if (c->name_.compare(name, Qt::CaseInsensitive) == 0) return c;
        return nullptr;
    }

private:
    void load();
    image* owner_;
    QByteArray name_;
    iso_entry entry_;
    bool loaded_ = false;
    std::vector<node*> children_;
    size_t position_ = 0;
    // The storage behind the pointer Next() returns, reused by each call.
    kelpiso_entry current_{};
};

class bm_list final : public kelpiso_bm_list {
public:
    kelpiso_bm_entry* Item(uint32_t index) override { return index < items_.size() ? &items_[index] : nullptr; }
    uint32_t Count() override { return uint32_t(items_.size()); }
    // Filled only while the image is being constructed; a later push_back could move the items and
    // leave pointers from Item() dangling.
    std::vector<kelpiso_bm_entry> items_;
};

class image final : public kelpiso_image {
public:
    explicit image(flash_source* s) : source_(s) {
        iso_entry root;
        root.flags = 2;  // directory
        iso_dir_ref r = iso_root_dir(source_);
        root.extent = r.extent;
        root.length = r.length;
        root_ = make(QByteArray(), root);
        // Comes last because the lookup starts at root_. An exception from here makes open_iso
        // fail as a whole.
        read_bm_list();
    }
    void Release() override { delete this; }
    kelpiso_dir* Root() override { return root_; }
    kelpiso_bm_list* BootManagerList() override { return has_bm_ ? &bm_ : nullptr; }

    node* make(QByteArray name, const iso_entry& e) {
        nodes_.push_back(std::make_unique<node>(this, std::move(name), e));
        return nodes_.back().get();
    }
    reader& source() { return source_; }

private:
    ~image() = default;
    node* find(const QByteArray& path) {
        node* at = root_;
        for (const QByteArray& part : path.split('/')) {
            // Empty parts are skipped, so "/boot//initrd" and "boot/initrd" reach the same node.
            if (part.isEmpty()) continue;
            if (!at->Dir()) return nullptr;
            at = at->child(part);
            if (!at) return nullptr;
        }
        // An empty path or "/" never leaves the root and counts as not found.
        return at == root_ ? nullptr : at;
    }
    // The list file is optional; a malformed line is refused as a damaged image.
    void read_bm_list() {
        node* list = root_->child(kelpiso_bm_list_name);
        if (!list || !list->Data()) return;
        // The 1 MiB cap keeps the size within int and below kelpiso_max_read, so one Read is
        // enough.
        if (list->Size() > (1u << 20)) throw std::runtime_error("the boot-manager list is too large");
        QByteArray text(int(list->Size()), '\0');
        // Read() reports failure as false, having caught the exception itself; throwing again
        // carries the failure out of the constructor.
        if (!text.isEmpty() && !list->Read(0, text.data(), uint32_t(text.size()))) throw source_failed();
        for (QByteArray line : text.split('\n')) {
            int hash = line.indexOf('#');
            if (hash >= 0) line.truncate(hash);
            // Trimming also removes the '\r' of CRLF line ends.
            line = line.trimmed();
            if (line.isEmpty()) continue;
            QList<QByteArray> f = line.split('|');
            if (f.size() < 3 || f.size() > 4) throw std::runtime_error("a boot-manager entry needs label|kernel|initrd");
            kelpiso_bm_entry e{};
            // At most 15 bytes are copied; the zeroed entry supplies the terminating NUL.
            std::memcpy(e.label, f[0].constData(), std::min<size_t>(f[0].size(), sizeof e.label - 1));
            e.kernel = find(f[1].trimmed());
            e.initrd = find(f[2].trimmed());
            e.options = f.size() == 4 && !f[3].trimmed().isEmpty() ? find(f[3].trimmed()) : nullptr;
            // A blank fourth field, as in "a|/k|/i|", means no options, but a path given there
            // must exist just like the kernel and initrd.
            if (!e.kernel || !e.initrd || (f.size() == 4 && !f[3].trimmed().isEmpty() && !e.options))
                throw std::runtime_error("a boot-manager entry names a file the image does not hold");
            bm_.items_.push_back(e);
        }
        // Set even when the file holds only comments, which gives a list with Count() 0 rather
        // than null.
        has_bm_ = true;
    }

    source_reader source_;
    // Owns every node; since the vector holds pointers, node addresses stay valid as it grows.
    std::vector<std::unique_ptr<node>> nodes_;
    node* root_ = nullptr;
    bm_list bm_;
    bool has_bm_ = false;
};

void node::load() {
    // Only one level is read; a subdirectory waits until it is itself visited.
    if (loaded_ || !entry_.is_dir()) return;
    for (const iso_entry& e : iso_list_dir(owner_->source(), {entry_.extent, entry_.length})) {
        // The Rock Ridge name where there is one, else the ISO name without the dot of a name
        // that has no extension.
        QString name = e.rr.name.isEmpty() ? e.iso_name : e.rr.name;
        // "README." becomes "README"; a Rock Ridge name keeps its final dot.
        if (e.rr.name.isEmpty() && name.endsWith('.')) name.chop(1);
        if (name.isEmpty()) continue;
        children_.push_back(owner_->make(name.toUtf8(), e));
    }
    loaded_ = true;
}

kelpiso_entry* node::Next() {
    return guarded<kelpiso_entry*>(nullptr, [&] {
        load();
        if (position_ >= children_.size()) {
            // The position stays put here, so further calls keep answering kelpiso_end until
            // Rewind().
            current_ = {kelpiso_end, nullptr};
        } else {
            node* c = children_[position_++];
            current_ = {c->entry_.is_dir() ? uint32_t(kelpiso_directory) : uint32_t(kelpiso_file), c};
        }
        return &current_;
    });
}

bool node::Read(uint64_t offset, void* buffer, uint32_t length) {
    // A zero-length read at exactly the end of the file passes.
    if (entry_.is_dir() || length > kelpiso_max_read || offset > entry_.length || length > entry_.length - offset) {
        set_error(kelpiso_bad_argument, "a read outside the file");
        return false;
    }
    return guarded(false, [&] {
        // The extent counts 2048-byte blocks and is widened before multiplying: block 3,000,000
        // starts at byte 6,144,000,000, beyond 32 bits.
        owner_->source().read(uint64_t(entry_.extent) * 2048 + offset, buffer, length);
        return true;
    });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) kelpiso_image* open_iso(flash_source* source, uint32_t block_size) {
    if (!source || block_size != 2048) {
        set_error(kelpiso_bad_argument, "open_iso needs a source and 2048-byte blocks");
        return nullptr;
    }
    // The constructor reads the volume and the boot-manager list, so their failures surface here
    // as null plus lasterr(). The source must outlive the image, which keeps the pointer for later
    // reads.
    return guarded<kelpiso_image*>(nullptr, [&] { return new image(source); });
}

extern "C" __attribute__((visibility("default"))) const kelpiso_error* lasterr() { return &g_error; }
