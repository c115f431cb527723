// vexlkit: the Linux kernel's own file-system drivers as a judge (tools/kjudge booted in qemu), for
// formats no userspace tool reads or writes. One Run boots once and runs every job added (a boot takes
// 7-13 s under TCG: batch a test's checks into few boots).
//
//   VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE();                       // Expect.h
//   vexlkit::KernelJudge judge;
//   const int img = judge.AddImage(image);                     // read-only: a qemu snapshot
//   const int list = judge.List(img, {"hfsplus"}, true);       // with resource forks
//   ASSERT_TRUE(judge.Run()) << judge.Error();
//   const vexlkit::KernelJobResult& r = judge.Result(list);
//   ASSERT_TRUE(r.ok) << r.error << r.dmesg;
//   r.listing.at("/dir/file").sha256 ...
//   vexlkit::ExpectVolumeMatchesListing(volume.Shell(), r.listing);      // Expect.h
//   EXPECT_TRUE(judge.Complaints("hfsplus", list).empty());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexlkit {

// One entry as the kernel's driver shows it.
struct KernelEntry {
    char type = 'o';           // 'f' regular file, 'd' directory, 'l' symbolic link, 'o' anything else
    std::uint64_t size = 0;    // st_size
    std::uint32_t mode = 0;    // permission bits with set-id and sticky (07777)
    std::uint32_t links = 0;   // st_nlink
    std::uint64_t inode = 0;   // st_ino
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string sha256;        // files: the contents' digest in lower-case hex
    std::string target;        // links: the target
    bool hasRsrc = false;      // listed with resource forks (HFS+): the fork below
    std::uint64_t rsrcSize = 0;
    std::string rsrcSha256;
};

// Path from the root ("/a/b", the volume's root itself not listed) -> entry.
using KernelListing = std::map<std::string, KernelEntry>;

// How a job mounts its image.
struct KernelMount {
    KernelMount(std::string type, int part = 0, std::string extra = {})
        : fsType(std::move(type)), partition(part), options(std::move(extra)) {}
    std::string fsType;        // the kernel's name: "hfsplus", "reiserfs", "sysv", "ext2", ...
    int partition = 0;         // 1.. : that partition of a partitioned disk (MBR, GPT, Apple); 0: the whole image
    std::string options;       // extra mount options ("" or e.g. "nodecompose")
};

struct KernelJobResult {
    bool ok = false;
    std::string error;         // what went wrong in the guest (mount's message, a file that could not be read)
    std::string dmesg;         // the kernel's lines during this job
    std::string output;        // the script's standard output
    KernelListing listing;     // List jobs
};

class KernelJudge {
public:
    // "" when the judge can run on this machine, else what is missing (a test's skip message).
    static std::string Missing();

    // Attaches an image file; answers its index. A read-only image is opened on a qemu snapshot and never
    // written. offset and size (multiples of 512; size 0: to the end) frame a volume inside the file.
    int AddImage(const std::string& path, bool writable = false, std::uint64_t offset = 0, std::uint64_t size = 0);

    // Each answers the job's index for Result. Scripts are busybox sh text run in the mounted volume's root
    // ($KJ_MNT holds its mount point); a script job on a read-only image must say readOnly.
    int List(int image, const KernelMount& mount, bool resourceForks = false);
    int CopyIn(int image, const KernelMount& mount, const std::string& hostTree, const std::string& script = "",
               const std::string& dest = "/");
    int Script(int image, const KernelMount& mount, const std::string& script, bool readOnly = false);

    // Boots once and runs every job added since the last Run; false when the judge itself failed (no kernel,
    // timeout, bad job), with Error() saying why. A job that failed in the guest is a Result with ok false.
    bool Run(int timeoutSeconds = 120);

    const std::string& Error() const noexcept { return error_; }
    // The job's result after Run (an empty failed result for an unknown index).
    const KernelJobResult& Result(int job) const;
    // The kernel's whole log of the last Run.
    const std::string& Dmesg() const noexcept { return dmesg_; }
    // Lines of the last Run's kernel log that name the driver (e.g. "hfsplus", "REISERFS", "EXT4-fs",
    // "sysv"; case ignored) and read as an error or a warning; only the job's own lines when job >= 0.
    std::vector<std::string> Complaints(const std::string& driverTag, int job = -1) const;

private:
    struct Job {
        std::string kind;
        int image = 0;
        KernelMount mount{""};
        bool resourceForks = false;
        bool readOnly = false;
        std::string tree;
        std::string dest;
        std::string script;
    };
    struct Image {
        std::string path;
        bool writable = false;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    Job& NewJob(const char* kind, int image, const KernelMount& mount);

    std::vector<Image> images_;
    std::vector<Job> jobs_;
    std::vector<KernelJobResult> results_;
    std::string error_;
    std::string dmesg_;
};

// Parses a listing as tools/kjudge writes it (one tab-separated line per entry); false on a bad line.
bool ParseKernelListing(const std::string& text, KernelListing* listing);

}  // namespace vexlkit
