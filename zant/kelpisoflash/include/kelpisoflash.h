// The flash library's interface, shared by the library and the wizard that loads it: the image
// source the wizard hands in, the image objects the library hands back (their operations in a fixed
// slot order), and the two entry points the wizard looks up by name.
//
//   kelpiso_image* image = open_iso(&source, 2048);   // null: lasterr() tells why
//   kelpiso_dir* root = image->Root();
//   root->Prepare(1, 1); root->Rewind();
//   for (kelpiso_entry* e; (e = root->Next()) && e->kind != kelpiso_end;) ... e->node->Name(1) ...
//   image->Release();
//
// Objects belong to the image and live until Release; an entry lives until the next Next of its
// directory. Names are UTF-8. No operation throws.
#pragma once
#include <cstdint>

// What the library reads the image through; it never deletes it.
class flash_source {
public:
    virtual uint64_t size() = 0;
    // True when exactly count bytes were read.
    virtual bool read(uint64_t offset, void* buffer, uint32_t count) = 0;

protected:
    ~flash_source() = default;
};

class kelpiso_dir;
class kelpiso_data;

// Every node: a name, and a directory or a data interface.
class kelpiso_node {
public:
    // form 1: the UTF-8 name; null for any other form.
    virtual const char* Name(uint32_t form) = 0;
    virtual kelpiso_dir* Dir() = 0;    // null for a file
    virtual kelpiso_data* Data() = 0;  // null for a directory

protected:
    ~kelpiso_node() = default;
};

// The bytes of a file node.
class kelpiso_data {
public:
    virtual uint64_t Size() = 0;
    // At most kelpiso_max_read bytes inside the file; false otherwise or when the source fails.
    virtual bool Read(uint64_t offset, void* buffer, uint32_t length) = 0;

protected:
    ~kelpiso_data() = default;
};
inline constexpr uint32_t kelpiso_max_read = 16u << 20;

enum kelpiso_kind : uint32_t { kelpiso_end = 0, kelpiso_file = 1, kelpiso_directory = 2 };

struct kelpiso_entry {
    uint32_t kind;
    kelpiso_node* node;  // null at the end
};

class kelpiso_dir {
public:
    virtual void Reserved0() {}
    virtual void Reserved1() {}
    // Always (1, 1): names in UTF-8, "." and ".." left out.
    virtual void Prepare(uint32_t names, uint32_t skip_dots) = 0;
    // The next entry, kind kelpiso_end after the last; null on failure.
    virtual kelpiso_entry* Next() = 0;
    // Back to the first entry; false on failure.
    virtual bool Rewind() = 0;

protected:
    ~kelpiso_dir() = default;
};

// One boot-manager entry: its label and the nodes of its kernel, options text (or null) and initrd.
struct kelpiso_bm_entry {
    char label[16];  // NUL-terminated
    kelpiso_node* kernel;
    kelpiso_node* options;
    kelpiso_node* initrd;
};

class kelpiso_bm_list {
public:
    virtual kelpiso_bm_entry* Item(uint32_t index) = 0;  // null past the end
    virtual uint32_t Count() = 0;

protected:
    ~kelpiso_bm_list() = default;
};

class kelpiso_image {
public:
    virtual void Release() = 0;
    virtual kelpiso_dir* Root() = 0;
    virtual void* Reserved2() { return nullptr; }
    virtual void* Reserved3() { return nullptr; }
    virtual void* Reserved4() { return nullptr; }
    virtual void* Reserved5() { return nullptr; }
    virtual void* Reserved6() { return nullptr; }
    virtual void* Reserved7() { return nullptr; }
    // The image's boot-manager list, null when it has no boot manager.
    virtual kelpiso_bm_list* BootManagerList() = 0;

protected:
    ~kelpiso_image() = default;
};

// The record of the last failure of this thread.
struct kelpiso_error {
    uint32_t code;
    char text[256];
};

// Failure codes of kelpiso_error.
enum : uint32_t {
    kelpiso_ok = 0,
    kelpiso_bad_argument = 1,
    kelpiso_read_failed = 2,
    kelpiso_bad_image = 3,
    kelpiso_no_memory = 4,
};

// The file the library reads the boot-manager list from, in the image's root (any case):
// one entry a line, "label|kernel|initrd|options", paths from the root, options optional;
// '#' starts a comment. An image without it has no boot-manager list.
inline constexpr const char* kelpiso_bm_list_name = "bm.lst";

extern "C" {
using open_iso_fn = kelpiso_image* (*)(flash_source* source, uint32_t block_size);
using lasterr_fn = const kelpiso_error* (*)();
// Opens the ISO 9660 image (Rock Ridge names where present); block_size must be 2048.
kelpiso_image* open_iso(flash_source* source, uint32_t block_size);
const kelpiso_error* lasterr();
}
