// The engine's file functions: files and directories of a partition's volume, reached through the
// Vexl engine. A volume is a partition's engine id in the newest view (the newest batch's, the
// disks' when none is open): files are read and written as that batch leaves them, and what is
// written reaches the disk when the batch is applied. Names are of name type 1 (UTF-8) or 2
// (UTF-16) with '/' or '\' between their parts. Every handle is a token (kit::TokenTable); 0 stays
// null. 32-bit status, 0 = success.
#pragma once
#include <cstdint>

#include "quorl/records.h"

namespace quorl {

// Command 330 answers a block device of the volume (blockdev, quorl/records.def); command 331
// releases it.
constexpr uint32_t kBlockDeviceRecordSize = 12;
constexpr uint32_t kReleaseBlockDeviceSize = 4;

// The find record (_FILE_INFO, fileinfo in quorl/records.def) the layer passes, zeroed.
constexpr uint32_t kFileInfoSize = 1080;
constexpr uint32_t kAttributeDirectory = 0x10;

constexpr uint16_t kTokenBlockDevice = 0x5107;
constexpr uint16_t kTokenFile = 0x5104;
constexpr uint16_t kTokenFind = 0x5105;

}  // namespace quorl

extern "C" {
uint32_t GetFileSizeVexl(uint32_t volume, uint32_t type, const void* name, uint64_t* size);
// Creation, last-access and last-write times (low, high), 100-ns units since 1601-01-01 UTC (the
// volume's local times converted with the zone rules of that moment).
uint32_t GetTimesVexl(uint32_t volume, uint32_t type, const void* name, uint32_t* c_low, uint32_t* c_high,
                      uint32_t* a_low, uint32_t* a_high, uint32_t* w_low, uint32_t* w_high);
uint32_t GetFileAttributesVexl(uint32_t volume, uint32_t type, const void* name, uint32_t* attributes,
                               uint32_t* second);
uint32_t DeleteFileVexl(uint32_t volume, uint32_t type, const void* name);
uint32_t CreateDirVexl(uint32_t volume, uint32_t type, const void* name);
uint32_t DeleteDirVexl(uint32_t volume, uint32_t type, const void* name);
uint32_t RenameFileVexl(uint32_t volume, uint32_t type, const void* old_name, const void* new_name);
// The pattern is a directory path and a last part of '*' and '?' (".../*" for every entry).
uint32_t FindFirstVexl(uint32_t volume, uint32_t type, const void* pattern, uint8_t* info, uint32_t* find);
uint32_t FindNextVexl(uint32_t find, uint8_t* info);  // non-zero at the end
uint32_t FindCloseVexl(uint32_t volume, uint32_t find);
// Mode "rb", "wb" or "ab"; answers a file token, 0 on failure.
uint32_t VexlOpenFile(uint32_t device, uint32_t type, const void* name, const char* mode);
uint32_t VexlReadFile(uint32_t file, void* buffer, uint32_t size, uint32_t* done);
uint32_t VexlWriteFile(uint32_t file, const void* buffer, uint32_t size, uint32_t* done);
uint32_t VexlGetFileSize(uint32_t file, uint64_t* size);
uint32_t VexlCloseFile(uint32_t file);
}
