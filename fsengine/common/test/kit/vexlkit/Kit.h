// vexlkit: the engine test kit in one include, with the host library it builds on.
//   Memory.h    CheckedMemory (counts, leak check, fail the n-th allocation)
//   Devices.h   MemoryDevice (bad sectors, read-only, failing/counting writes)
//   Strings.h   MinimalStrings (wizard-like host)
//   Services.h  FixedClock, RecordingProgress, TraceRecorder
//   Tools.h     RunProgram (peer programs without a shell), Slurp, CollectFiles (bounded tree walk)
//   vexl/host/  vexlhost::FileDevice (image window), HeapMemory, FullStrings (UTF-8, upcase folding,
//               DOS patterns), SystemClock
#pragma once

#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/Tools.h"
