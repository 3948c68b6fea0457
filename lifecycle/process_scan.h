#pragma once

#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// Which threads with a descriptor table of their own a pass reads for a
// regular file (for a directory it reads all of them).
enum class ThreadTables {
  kSkip,  // none: a lease still to be asked sees what they hold open
  kRead,  // all, besides the processes
  kOnly,  // all, and nothing else: what a granted lease cannot see
};

// One artifact's share of a pass over the process tree, and what the pass
// found for it.
struct ScanTarget {
  const Identity* identity = nullptr;
  ThreadTables tables = ThreadTables::kSkip;
  // Evidence that cannot be read is noted and the pass goes on for this
  // artifact; only a reference found or the bound of process directories
  // ends it.
  bool passGaps = false;
  // The reference found, else the first evidence that could not be read or
  // the bound reached; null when neither. Set before the pass, it is the
  // first gap, known beforehand.
  const char* text = nullptr;
  bool found = false;

  // True when the pass keeps the artifact: a reference found, or (without
  // passGaps) evidence that could not be read.
  bool keeps() const { return found || (!passGaps && text != nullptr); }
  // True when evidence could not be read and no reference was found.
  bool passedGap() const { return !found && text != nullptr; }
};

// One pass over the processes under procRoot for every target at once: each
// process's links, descriptor entries, mapping list, state and threads are
// read once and matched against every target still open, and each target
// gets the answer that a pass for it alone would give, with the same first
// reason in the same process order. A target is settled by a reference, by
// evidence that could not be read (without passGaps) or by the bound of
// 32768 process and thread directories, which each target counts for
// itself; the pass ends when every target is settled. Mapping lists are read
// only while a regular file's answer is open.
//
// ownDescriptors are descriptor numbers of this process that the caller
// holds itself and that are no use: they are passed over in this process's
// own table, when procRoot shows this process's PID namespace.
//
// What the pass reads of each process and its threads is described at
// liveReference (liveness.h).
void scanProcesses(const std::string& procRoot, const std::vector<int>& ownDescriptors,
                   const std::vector<ScanTarget*>& targets);

}  // namespace device_artifact_lifecycle
