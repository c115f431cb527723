// Control-code tables: one row per code with its minimum input and output sizes, its rules and its
// handler. A driver's IoControl looks the code up and lets CheckControl refuse what no handler
// should see before the handler runs:
//
//   constexpr ControlRow<Handler> kTable[] = {{CtlGetFsType, {0, 4, 0}, &GetFsType},
//                                             {CtlGetRetrievalPointers, {24, 16, kControlHandle}, ...}};
//   const ControlRow<Handler>* row = FindControlRow(kTable, code);   // null: VEXL_ERR_NOT_IMPLEMENTED
//   ControlRequest q;
//   VexlStatus s = CheckControl(row->limits, kRules, this, CanWrite(), input, inputSize, output, outputSize,
//                               returned, &q);
//
// Drivers differ only in what a too-small output answers (ControlRules).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexl/ControlCodes.h"
#include "vexl/driver/FsObject.h"
#include "vexl/Status.h"

namespace Vexl {

enum ControlFlag : std::uint8_t {
    kControlHandle = 1,  // the input starts with the token of an open node of the volume (8-byte head)
    kControlWrites = 2,  // changes the disk: refused on a volume that cannot write
};

struct ControlLimits {
    std::uint32_t minIn;   // 0: the code takes no input
    std::uint32_t minOut;  // 0: the code needs no output
    std::uint8_t flags;    // ControlFlag bits
};

template <class Handler>
struct ControlRow {
    FsControlCode code;
    ControlLimits limits;
    Handler handler;
};

// What one driver answers where drivers differ.
struct ControlRules {
    const char* module;      // TraceError source of the refusals
    VexlStatus shortOutput;  // the answer to an output below the code's minimum
};

// A request that passed its row's checks. A missing buffer counts 0 bytes.
struct ControlRequest {
    const void* input = nullptr;
    std::uint32_t inputSize = 0;
    void* output = nullptr;
    std::uint32_t outputSize = 0;
    std::uint32_t* returned = nullptr;  // never null while a handler runs
    FsNode* node = nullptr;             // handle codes: the node the token names
};

template <class Row, std::size_t N>
constexpr const Row* FindControlRow(const Row (&table)[N], std::uint32_t code) noexcept {
    for (const Row& row : table)
        if (row.code == code) return &row;
    return nullptr;
}

// Fills q from the call (returned must point somewhere) and checks it against the limits, in this
// order: an input that is missing or below the minimum, an output that is missing
// (VEXL_ERR_INVALID_PARAMETER) or below the minimum (rules.shortOutput), for a handle code an input
// under 8 bytes or a token that names no open node of volume (VEXL_ERR_INVALID_PARAMETER), for a
// writing code a volume that cannot write (VEXL_ERR_READ_ONLY). Refusals are traced under
// rules.module, except a VEXL_ERR_BUFFER_TOO_SMALL answer: that asks the caller for a larger buffer.
VexlStatus CheckControl(const ControlLimits& limits, const ControlRules& rules, FsVolume* volume, bool canWrite,
                        const void* input, std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                        std::uint32_t* returned, ControlRequest* q) noexcept;

}  // namespace Vexl
