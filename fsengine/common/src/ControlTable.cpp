// The checks every control-code table row asks for before its handler runs.
#include "vexl/driver/ControlTable.h"

#include "vexl/Host.h"
#include "vexl/driver/Types.h"

namespace Vexl {

namespace {

// Fills a ControlRequest from a caller's raw buffers and checks it against one row's limits.
// CheckControl stores the buffers first, forcing the size of a null one to 0, then tests input,
// output, node token and write access in that order. The first failure wins and leaves through
// Refuse, which traces each status except VEXL_ERR_BUFFER_TOO_SMALL.
VexlStatus Refuse(const ControlRules& rules, VexlStatus status, std::uint32_t line) noexcept {
    if (status != VEXL_ERR_BUFFER_TOO_SMALL) TraceError(status, rules.module, line);
    return status;
}

}  // namespace

VexlStatus CheckControl(const ControlLimits& limits, const ControlRules& rules, FsVolume* volume, bool canWrite,
                        const void* input, std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                        std::uint32_t* returned, ControlRequest* q) noexcept {
    q->input = input;
    q->inputSize = input != nullptr ? inputSize : 0;
    q->output = output;
    q->outputSize = output != nullptr ? outputSize : 0;
    q->returned = returned;
    q->node = nullptr;
    if (limits.minIn != 0 && q->inputSize < limits.minIn) return Refuse(rules, VEXL_ERR_INVALID_PARAMETER, __LINE__);
    if (limits.minOut != 0) {
        if (output == nullptr) return Refuse(rules, VEXL_ERR_INVALID_PARAMETER, __LINE__);
        // Unlike a missing output buffer, a short one is answered with the status the table chose.
        if (outputSize < limits.minOut) return Refuse(rules, rules.shortOutput, __LINE__);
    }
    if ((limits.flags & kControlHandle) != 0) {
        if (q->inputSize < 8) return Refuse(rules, VEXL_ERR_INVALID_PARAMETER, __LINE__);
        const std::uint32_t token = LoadLe32(input);
        FsNode* node = token != 0 ? FsNode::FromToken(token) : nullptr;
        // A token that resolves to a node of another volume is refused like an unknown one.
        if (node == nullptr || node->Volume() != volume) return Refuse(rules, VEXL_ERR_INVALID_PARAMETER, __LINE__);
        q->node = node;
    }
    if ((limits.flags & kControlWrites) != 0 && !canWrite) return Refuse(rules, VEXL_ERR_READ_ONLY, __LINE__);
    return VEXL_SUCCESS;
}

}  // namespace Vexl
