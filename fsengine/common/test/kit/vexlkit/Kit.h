// vexlkit: the engine test kit in one include, with the host library it builds on.
//   Memory.h    CheckedMemory (counts, leak check, fail the n-th allocation)
//   Devices.h   MemoryDevice (bad sectors, read-only, failing/counting writes)
//   Strings.h   MinimalStrings (wizard-like host)
//   Services.h  FixedClock, RecordingProgress, TraceRecorder
//   Tools.h     Run / RunProgram (peer programs with argument vectors), HaveProgram, Slurp, WalkTree,
//               RealWorldDir (the shared files written by other systems)
//   Pattern.h   Pattern (deterministic bytes from a seed and an offset), PatternMismatch
//   TempDir.h   TempDir (a scratch folder removed at the end)
//   MountedVolume.h  MountedVolume (a volume mounted through the shell for one test)
//   OverlayDevice.h  OverlayDevice (copy-on-write device over an image)
//   RecordingDevice.h RecordingDevice (records each write; the device after any prefix, last write torn)
//   Campaign.h  Campaign, PeerJudge (power-cut campaign: a workload, then every crash point judged)
//   Mutants.h   MutantCampaign (corruption campaign: one metadata sector damaged, then a write judged)
//   PeerJudges.h FatPeerJudge, ExtPeerJudge, NtfsPeerJudge, HfsPeerJudge (each format's peer tools as a judge)
//   FuzzMount.h FuzzMount (the drivers' fuzz harness over a table of sample images)
//   RealWorld.h UnpackImage, PartitionOffsets, FlsEntries (files other systems wrote, unpacked for a test)
//   KernelJudge.h KernelJudge (the Linux kernel's drivers in qemu list, hash and write images: tools/kjudge)
//   Sha256.h    Sha256Hex
//   vexl/host/  vexlhost::FileDevice (image window), HeapMemory, FullStrings (UTF-8, upcase folding,
//               DOS patterns), SystemClock
// GoogleTest checks (PeerClean, ExpectTreeEquals, VEXLKIT_SKIP_WITHOUT) are in Expect.h, outside this
// header, so that fuzz targets and tools need no GoogleTest.
#pragma once

#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"
#include "vexlkit/Campaign.h"
#include "vexlkit/Devices.h"
#include "vexlkit/FuzzMount.h"
#include "vexlkit/KernelJudge.h"
#include "vexlkit/Memory.h"
#include "vexlkit/MountedVolume.h"
#include "vexlkit/Mutants.h"
#include "vexlkit/OverlayDevice.h"
#include "vexlkit/Pattern.h"
#include "vexlkit/PeerJudges.h"
#include "vexlkit/RecordingDevice.h"
#include "vexlkit/RealWorld.h"
#include "vexlkit/Services.h"
#include "vexlkit/Sha256.h"
#include "vexlkit/Strings.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"
