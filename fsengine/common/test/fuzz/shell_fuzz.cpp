// Fuzzes the volume shell's path handling and handle bookkeeping over the in-memory test driver:
// any sequence of operations on any paths must end with every reference, handle and byte given back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"
#include "vexlkit/MemFs.h"

namespace {

// Reads the fuzzer's bytes front to back without owning them. Once they run out, Byte gives 0 and
// Path gives an empty string, so a truncated input still decodes to a definite run.
struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t Byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // A path of up to 700 bytes ended by 0 or the input; a few bytes map to '/', '.' and "..".
    std::string Path() {
        std::string s;
        // The length is tested before a byte is decoded. Code 4 adds 300 characters at once, so a
        // path at 699 can still grow to 999.
        while (n > 0 && s.size() < 700) {
            std::uint8_t c = Byte();
            if (c == 0) break;
            if (c == 1) s += "/";
            else if (c == 2) s += ".";
            else if (c == 3) s += "..";
            else if (c == 4) s += std::string(300, 'L');
            else s += static_cast<char>(c);
        }
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings full;
    vexlkit::MinimalStrings minimal;
    vexlkit::FixedClock clock;
    vexlkit::MemFsImage image;
    image.AddDir("/a/b/c");
    image.AddFile("/a/f", "file");
    image.AddFile("/a/b/g", "gg");
    image.dotEntries = true;
    Input in{data, size};
    {
        // The inner block destroys the shell before the leak check below it; with the shell still
        // alive, its mount and open handles would count as leaks.
        VexlVolume shell(&mem);
        // The first input byte picks the string service, so one corpus covers both.
        StringOps* strings = (in.Byte() & 1) != 0 ? static_cast<StringOps*>(&minimal) : &full;
        // No allocation failure is armed yet, so a failed mount is itself a finding.
        if (shell.MountWith(vexlkit::MemFsTable(), strings, &image, 0xFFFF, &clock, nullptr, 0) != VEXL_SUCCESS) {
            std::abort();
        }
        std::vector<VexlHandle> handles;
        std::vector<VexlHandle> finds;
        // A cap of 64 steps bounds the run time. Each step uses up at least its own byte, so the
        // loop also ends with the input.
        for (int steps = 0; steps < 64 && in.n > 0; ++steps) {
            std::uint8_t op = in.Byte();
            // The high bit arms an allocation failure in this step, and the low four bits choose
            // which one, 1 to 16. The operation comes from the same byte: 0x80 is 128, and 128 %
            // 11 is 7, a rename whose first allocation fails.
            if ((op & 0x80) != 0) mem.FailNth((op & 0x0F) + 1);
            switch (op % 11) {
            case 0: {
                VexlHandle h = 0;
                std::uint8_t flags = in.Byte() & 7;
                if (shell.OpenFile(&h, VEXL_NAME_8BIT, in.Path().c_str(), flags) == VEXL_SUCCESS) handles.push_back(h);
                break;
            }
            case 1:
                if (!handles.empty()) {
                    std::uint32_t done = 0;
                    std::string text = in.Path();
                    shell.WriteFile(&done, text.data(), static_cast<std::uint32_t>(text.size()),
                                    handles[in.Byte() % handles.size()]);
                }
                break;
            case 2:
                if (!handles.empty()) {
                    std::size_t i = in.Byte() % handles.size();
                    // An answer other than invalid handle counts as closed, even when it is an
                    // error, so the handle is dropped and not used again.
                    if (shell.CloseFile(handles[i]) != VEXL_ERR_INVALID_HANDLE) handles.erase(handles.begin() + i);
                }
                break;
            case 3: shell.CreateDirectory(VEXL_NAME_8BIT, in.Path().c_str()); break;
            case 4: shell.SetCurrentDirectory(VEXL_NAME_8BIT, in.Path().c_str()); break;
            case 5: shell.DeleteFile(VEXL_NAME_8BIT, in.Path().c_str()); break;
            case 6: shell.RemoveDirectory(VEXL_NAME_8BIT, in.Path().c_str()); break;
            case 7: {
                // Read into a variable first, because the order in which call arguments are
                // evaluated is unspecified. Two Path calls in one argument list could swap the
                // names between compilers, and a saved input would no longer replay.
                std::string from = in.Path();
                shell.Rename(VEXL_NAME_8BIT, from.c_str(), in.Path().c_str());
                break;
            }
            case 8: {
                VexlHandle f = 0;
                std::string dir = in.Path();
                if (shell.FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") == VEXL_SUCCESS) {
                    // Searches are not closed in the loop; ending them is left to the shell's
                    // destructor.
                    finds.push_back(f);
                }
                break;
            }
            case 9:
                if (!finds.empty()) {
                    FsEntryInfo info;
                    shell.FindNext(finds[in.Byte() % finds.size()], &info);
                }
                break;
            case 10: {
                FsDir* dir = nullptr;
                char name[512];
                std::string path = in.Path();
                if (shell.ResolvePath(VEXL_NAME_8BIT, path.c_str(), &dir, (in.Byte() & 1) != 0, name, sizeof(name),
                                      nullptr) == VEXL_SUCCESS) {
                    // A successful resolve hands over a hold on the folder. Without this release
                    // the node would still be alive at the final check.
                    shell.ReleaseDir(&dir);
                }
                break;
            }
            }
            // Disarms a failure that the step did not reach, so it cannot strike in a later step.
            mem.FailNth(0);
            FsDir* root = shell.Volume()->Root();
            // Fewer than two holds means some path released the root once too often, caught at the
            // step that did it.
            if (root == nullptr || root->RefCount() < 2) std::abort();  // the mount's and the cwd's holds
        }
        // Whatever is left open is closed by the shell.
    }
    if (image.liveNodes != 0 || image.liveVolumes != 0 || !mem.AllFreed()) std::abort();
    return 0;
}
