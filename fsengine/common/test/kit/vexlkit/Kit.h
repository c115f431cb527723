// vexlkit: the engine test kit in one include.
//   Memory.h    HeapMemory, CheckedMemory (counts, leak check, fail the n-th allocation)
//   Devices.h   MemoryDevice (bad sectors, read-only, failing/counting writes), FileDevice (image window)
//   Strings.h   FullStrings (UTF-8, upcase folding, DOS patterns), MinimalStrings (wizard-like host)
//   Services.h  FixedClock, SystemClock, RecordingProgress, TraceRecorder
//   Tools.h     RunProgram (peer programs without a shell), Slurp, CollectFiles (bounded tree walk)
#pragma once

#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/Tools.h"
