/*
 * Declares the built-in text tables that lexmod.cpp searches from the front, each with its own
 * count because an array declared without a size cannot tell its length.
 */
#pragma once
#include <cstdint>

#include "lexmod/lexmod.h"

namespace lexmod {
struct MessageEntry {
  uint32_t number;
  const char* text;
};
struct StatusEntry {
  uint32_t status;
  const char* text;
};
extern const MessageEntry kMessages[];
extern const int kMessageCount;
extern const MessageEntry kSystemMessages[];  // system actions and engine requests
extern const int kSystemMessageCount;
extern const ScriptErrorEntry kScriptErrors[];
extern const int kScriptErrorCount;
extern const StatusEntry kStatuses[];
extern const int kStatusCount;
}  // namespace lexmod
