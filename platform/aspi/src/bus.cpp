/*
 * Turns an address index into a unit that can execute SCSI commands, and converts sense data to
 * the fixed layout. Bus::Open looks first among units attached by hand, then in a configuration
 * taken from the environment or, failing that, from the optical devices found in the device
 * directory. The text chosen for the index decides which kind of unit is opened. One mutex guards
 * the attached map and the two flags that decide whether the configuration may be consulted at
 * all.
 */
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kit/aspi.h"
#include "kit/sim_recorder.h"

namespace kit::aspi {

// The output is zeroed first, so null or empty input leaves it all zero. Input that is not in
// descriptor format is copied as it stands, cut to the shorter of the two sizes.
void SenseToFixed(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize) {
    std::fill(out, out + outSize, 0);
    if (in == nullptr || inLength == 0 || outSize == 0) return;
    uint8_t code = in[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
        // Descriptor format: key, ASC, ASCQ in the header; an information descriptor (type 0) carries
        // the information field.
        uint8_t fixed[18] = {};
        // Keeps the current/deferred distinction: 72h becomes 70h and 73h becomes 71h.
        fixed[0] = code == 0x72 ? 0x70 : 0x71;
        if (inLength > 1) fixed[2] = in[1] & 0x0F;
        if (inLength > 2) fixed[12] = in[2];
        if (inLength > 3) fixed[13] = in[3];
        fixed[7] = 10;
        size_t addLen = inLength > 7 ? in[7] : 0;
        // The walk stops at the length the header claims or at the bytes received, whichever is
        // less. With in[7] = 12 and 64 bytes given, end is 20: one information descriptor at 8 (2
        // + 10 bytes) moves p to 20 and ends the loop.
        size_t end = std::min(inLength, 8 + addLen);
        for (size_t p = 8; p + 1 < end;) {
            uint8_t type = in[p];
            size_t len = in[p + 1];
            if (p + 2 + len > end) break;
            if (type == 0x00 && len >= 10) {
                bool valid = (in[p + 2] & 0x80) != 0;
                // Fixed format holds 4 information bytes: the low 4 of the 8.
                std::copy(in + p + 8, in + p + 12, fixed + 3);
                if (valid) fixed[0] |= 0x80;
            } else if (type == 0x02 && len >= 6) {
                std::copy(in + p + 4, in + p + 7, fixed + 15);  // sense-key specific
            } else if (type == 0x04 && len >= 2) {
                fixed[2] |= in[p + 3] & 0xE0;  // stream commands: filemark, EOM, ILI
            }
            p += 2 + len;
        }
        std::copy(fixed, fixed + std::min(outSize, sizeof fixed), out);
        return;
    }
    std::copy(in, in + std::min(inLength, outSize), out);
}

Bus& Bus::Instance() {
    static Bus bus;
    return bus;
}

// From the first attach until Clear, Open ignores the configuration, so an index with nothing
// attached yields null even if a real drive would match it. Detach does not lift this.
void Bus::Attach(uint32_t index, std::shared_ptr<Unit> unit) {
    if (index >= kAddresses) return;
    std::lock_guard<std::mutex> g(mutex_);
    attached_[index] = std::move(unit);
    attachedOnly_ = true;
}

void Bus::Detach(uint32_t index) {
    std::lock_guard<std::mutex> g(mutex_);
    attached_.erase(index);
}

void Bus::Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    attached_.clear();
    attachedOnly_ = false;
}

void Bus::UseConfiguration(bool use) {
    std::lock_guard<std::mutex> g(mutex_);
    useConfiguration_ = use;
}

// Parses "index=entry" items separated by newlines or semicolons, skipping malformed ones
// silently. "0=/dev/sr0; 1=sim:cdr" gives two items. A later item for the same index replaces the
// earlier one, and "07" is the same index as "7".
std::map<uint32_t, std::string> Bus::ParseConfiguration(const std::string& text) {
    std::map<uint32_t, std::string> map;
    std::string line;
    std::string normalized = text;
    // Done before comments are cut, so a '#' comment ends at the next semicolon as well as at the
    // end of the line.
    std::replace(normalized.begin(), normalized.end(), ';', '\n');
    std::istringstream in(normalized);
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r");
        size_t b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = trim(line);
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // At most two digits, which also keeps std::stoul below from overflowing.
        if (key.empty() || value.empty() || key.size() > 2) continue;
        if (!std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
        uint32_t index = static_cast<uint32_t>(std::stoul(key));
        if (index >= kAddresses) continue;
        map[index] = value;
    }
    return map;
}

std::map<uint32_t, std::string> Bus::SystemDevices(const std::string& devDir) {
    std::vector<std::pair<unsigned long, std::string>> found;
    if (DIR* d = ::opendir(devDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < 3 || name.compare(0, 2, "sr") != 0) continue;
            std::string num = name.substr(2);
            // The six-digit limit keeps std::stoul in range; the digit test drops names that
            // merely begin with "sr".
            if (num.size() > 6 || !std::all_of(num.begin(), num.end(), [](unsigned char c) { return std::isdigit(c); }))
                continue;
            found.emplace_back(std::stoul(num), devDir + "/" + name);
        }
        ::closedir(d);
    }
    // Sorts by number, not by text, so sr2 comes before sr10. Indexes are then handed out by
    // position: with only sr0 and sr2 present, sr2 gets index 1.
    std::sort(found.begin(), found.end());
    std::map<uint32_t, std::string> map;
    uint32_t index = 0;
    for (auto& f : found) {
        if (index >= kAddresses) break;
        map[index++] = f.second;
    }
    return map;
}

std::shared_ptr<Unit> Bus::OpenEntry(const std::string& entry) {
    if (entry.compare(0, 4, "sim:") == 0) return SimRecorder::FromEntry(entry.substr(4));
    if (entry.compare(0, 8, "iscsi://") == 0) return IscsiUnit::Open(entry);
    return SgUnit::Open(entry);
}

std::shared_ptr<Unit> Bus::Open(uint32_t index) {
    if (index >= kAddresses) return nullptr;
    std::map<uint32_t, std::string> config;
    {
        // The lock covers only the lookup. Reading the configuration and opening a device can be
        // slow and run without it, so other bus calls are not held up.
        std::lock_guard<std::mutex> g(mutex_);
        auto it = attached_.find(index);
        if (it != attached_.end()) return it->second;
        if (attachedOnly_ || !useConfiguration_) return nullptr;
    }
    // The first variable that is set wins, even when its value is empty, in which case no unit is
    // found. An unreadable configuration file likewise counts as empty and does not fall back to
    // the system devices.
    if (const char* units = std::getenv("KIT_ASPI_UNITS")) {
        config = ParseConfiguration(units);
    } else if (const char* file = std::getenv("KIT_ASPI_CONFIG")) {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        config = ParseConfiguration(ss.str());
    } else {
        config = SystemDevices();
    }
    auto it = config.find(index);
    if (it == config.end()) return nullptr;
    return OpenEntry(it->second);
}

}  // namespace kit::aspi
