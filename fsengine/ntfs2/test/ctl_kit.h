// What the control-code peer tests share: a progress sink handed over as the token the request
// records carry, and a scratch folder for images.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell_kit.h"
#include "vexl/Tokens.h"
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

struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/ntfsctlXXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (!dir.empty()) Sh("rm -rf '" + dir + "'");
    }
};

}  // namespace ntfskit
