// Test and benchmark helper: builds an image through the orv API from a host directory tree and
// writes every block of it to a file.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/ImageBuilder.h"
#include "image/ImageHandles.h"
#include "base/ByteOrder.h"
#include "orv.h"

namespace orvtest {

struct HostTreeOptions {
    bool relaxedNames = true;
    // Entries whose name starts with this text get the hidden flag (empty: none).
    std::string hiddenPrefix = "hidden";
    // PX entries from the host's modes (else the library's defaults).
    bool hostModes = true;
    // Identifiers made unique here; else repeated ones are left to the library.
    bool uniqueIdentifiers = true;
    // Files added without host path (zero files of the host size): the caller serves their data.
    bool metadataOnly = false;
    // When set, receives one line per node: "N <ISO path> <D|F> <size> <hidden> <name> <mode octal>".
    std::vector<std::string>* listing = nullptr;
    // When set, receives the handles of the root's children by host name.
    std::map<std::string, ORV_HANDLE>* rootNodes = nullptr;
    // When set, receives (handle, host path) of every file.
    std::vector<std::pair<ORV_HANDLE, std::string>>* files = nullptr;
};

inline void MakeDate(time_t t, uint8_t* date) {
    struct tm tm;
    gmtime_r(&t, &tm);
    date[0] = static_cast<uint8_t>(tm.tm_year);
    date[1] = static_cast<uint8_t>(tm.tm_mon + 1);
    date[2] = static_cast<uint8_t>(tm.tm_mday);
    date[3] = static_cast<uint8_t>(tm.tm_hour);
    date[4] = static_cast<uint8_t>(tm.tm_min);
    date[5] = static_cast<uint8_t>(tm.tm_sec);
    date[6] = 0;
}

inline void MakePx(uint8_t* px, uint32_t mode) {
    orvimg::MakeDefaultPx(px, false);
    Vexl::StoreBoth32(px + 4, mode);
    Vexl::StoreBoth32(px + 12, 1);
}

// An identifier from the library's identifier maker, made unique among its siblings by a numeric
// tail in the name part.
inline std::string UniqueIdentifier(Corv_ISO9660FileSystem* fs, bool directory, const std::string& name,
                                    std::set<std::string>& taken) {
    char made[64];
    uint32_t n = fs->TruncateName(made, directory ? 1 : 0, name.c_str());
    std::string id(made, n);
    std::string base = id, tail;
    if (!directory) {
        size_t dot = id.find('.');
        base = id.substr(0, dot);
        tail = id.substr(dot);
    }
    for (int i = 1; taken.count(id) != 0; ++i) {
        std::string counter = std::string("_").append(std::to_string(i));
        size_t keep = std::min(base.size(), (directory ? 30 : 24) - counter.size());
        id = base.substr(0, keep) + counter + tail;
    }
    taken.insert(id);
    return id;
}

inline ORV_STATUS AddHostDirectory(Corv_ISO9660FileSystem* fs, ORV_HANDLE parent, const std::string& path,
                                   const HostTreeOptions& options, const std::string& isoPath = "") {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::set<std::string> taken;
    for (const std::string& name : names) {
        std::string full = path + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) return 2;
        bool dir = S_ISDIR(st.st_mode);
        if (!dir && !S_ISREG(st.st_mode)) continue;
        uint8_t date[7];
        MakeDate(st.st_mtime, date);
        uint8_t px[36];
        MakePx(px, (st.st_mode & 07777) | (dir ? 040000 : 0100000));
        bool hidden = !options.hiddenPrefix.empty() && name.rfind(options.hiddenPrefix, 0) == 0;
        std::string id;
        if (options.uniqueIdentifiers) {
            id = UniqueIdentifier(fs, dir, name, taken);
        } else {
            char made[64];
            id.assign(made, fs->TruncateName(made, dir ? 1 : 0, name.c_str()));
        }
        ORV_HANDLE node = 0;
        const char* host = dir || options.metadataOnly ? nullptr : full.c_str();
        uint32_t size = dir ? 0 : static_cast<uint32_t>(st.st_size);
        ORV_STATUS s = orvAddRockRidgeTreeNode(parent, dir ? 1 : 0, hidden ? 1 : 0, host, date, id.c_str(),
                                               name.c_str(), size, options.hostModes ? px : nullptr, nullptr, &node);
        if (s != 0) return s;
        if (options.listing != nullptr) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", options.hostModes ? (st.st_mode & 07777) | (dir ? 040000 : 0100000)
                                                                     : (dir ? 040555 : 0100555));
            options.listing->push_back("N " + isoPath + "/" + id + (dir ? " D 0 " : " F " + std::to_string(size) + " ") +
                                       (hidden ? "1 " : "0 ") + name + " " + mode);
        }
        if (options.rootNodes != nullptr && isoPath.empty()) (*options.rootNodes)[name] = node;
        if (!dir && options.files != nullptr) options.files->push_back({node, full});
        if (dir) {
            s = AddHostDirectory(fs, node, full, options, isoPath + "/" + id);
            if (s != 0) return s;
        }
    }
    return 0;
}

// Creates a file system and adds the host tree under its root.
inline ORV_STATUS BuildFromHostTree(const std::string& root, ORV_HANDLE* fileSystem, const HostTreeOptions& options = {}) {
    uint8_t date[7];
    MakeDate(time(nullptr), date);
    ORV_STATUS s = orvCreateRockRidgeFileSystem(options.relaxedNames ? 1 : 0, date, fileSystem);
    if (s != 0) return s;
    ORV_HANDLE rootNode = 0;
    s = orvGetFileSystemRootNode(*fileSystem, &rootNode);
    if (s != 0) return s;
    return AddHostDirectory(Corv_FileSystemFromHandle(*fileSystem), rootNode, root, options);
}

// Writes every block of a built image to a file.
inline ORV_STATUS WriteImage(ORV_HANDLE fileSystem, const std::string& path) {
    uint32_t blocks = 0;
    ORV_STATUS s = orvGetImageSizeInLBs(fileSystem, &blocks);
    if (s != 0) return s;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 5;
    constexpr uint32_t kChunk = 64;
    std::vector<uint8_t> buffer(kChunk * 2048);
    for (uint32_t lba = 0; lba < blocks && s == 0;) {
        uint32_t n = std::min(kChunk, blocks - lba);
        for (uint32_t i = 0; i < n && s == 0; ++i) s = orvGetImageData(fileSystem, lba + i, &buffer[i * 2048], nullptr);
        if (s == 0 && std::fwrite(buffer.data(), 2048, n, f) != n) s = 29;
        lba += n;
    }
    if (std::fclose(f) != 0 && s == 0) s = 29;
    return s;
}

}  // namespace orvtest
