// vexlkit: volumes written by other systems (RealWorldDir) unpacked for one test, the partitions of a
// disk among them, and what sleuthkit lists in one.
//   vexlkit::TempDir tmp("rw");
//   std::string raw = vexlkit::UnpackImage(vexlkit::RealWorldDir("fat") + "/x.raw.gz", tmp.Path());
//   for (std::uint64_t at : vexlkit::PartitionOffsets(raw)) ... FileDevice::Open(raw, true, at)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexlkit {

// Unpacks one file of the real-world folders into dir: .gz and .xz are decompressed, a .tgz or .tar
// archive is extracted (whatever compression it has). Answers the path of the image ("" when it could
// not be unpacked); a file of another kind is answered as it is.
std::string UnpackImage(const std::string& file, const std::string& dir);

// The byte offsets of a disk's data partitions as sleuthkit's mmls finds them ({0} for a bare volume,
// an image without a partition table).
std::vector<std::uint64_t> PartitionOffsets(const std::string& image);

// One entry sleuthkit's fls lists, allocated ones only: its path from the root ("/a/b"), kind, size and
// the metadata address icat takes.
struct FlsEntry {
    std::string path;
    bool dir = false;
    std::uint64_t size = 0;
    std::string address;
};

// Every allocated file and directory fls -r -p -l lists in the volume at a byte offset of the image
// (sector units of 512 for the -o argument); virtual entries ($OrphanFiles, $MBR, $FAT1 ...) are left out.
std::vector<FlsEntry> FlsEntries(const std::string& image, std::uint64_t offset = 0);

}  // namespace vexlkit
