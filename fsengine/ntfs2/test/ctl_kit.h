// What the control-code tests share: a progress sink handed over as the token the request records
// carry.
#pragma once

#include <cstdint>
#include <string>

#include "vexl/driver/Tokens.h"
#include "vexlkit/Services.h"

namespace ntfskit {

struct TokenSink {
    vexlkit::RecordingProgress sink;
    std::uint32_t token = kit::TokenTable::Instance().Issue(&sink, Vexl::kTokenProgress);
    TokenSink() = default;
    TokenSink(const TokenSink&) = delete;
    TokenSink& operator=(const TokenSink&) = delete;
    ~TokenSink() { kit::TokenTable::Instance().Release(token, Vexl::kTokenProgress); }
    bool Said(const std::string& text) const {
        for (const std::string& m : sink.Messages())
            if (m == text) return true;
        return false;
    }
};

}  // namespace ntfskit
