#pragma once

#include <cstdint>
#include <string>

#include "receipt_cli/arguments.h"
#include "workspace/lock_wait.h"

namespace tarnwick_receipt {

constexpr char kOtherFileSystem[] = "receipt root is not on the artifact's file system";

// Opens and verifies the request's receipt root (see openRoot); with create
// set its last component is made, mode 0700, when missing. Returns the
// descriptor, owned by the caller, or -1 with openRoot's text.
int openReceiptRoot(const Request& request, bool create, std::string* error);

// Takes the receipt root's lock, waiting up to the request's lock wait while
// a cleanup holds it, and with kGiveUp no longer once a stop signal is
// pending. Returns the locked descriptor, owned by the caller, or -1 with the
// lock's text ("lock workspace root: ..." when the wait ran out,
// "interrupted" after a stop).
int lockReceiptRoot(
    const Request& request, int root, std::string* error,
    task_workspace::detail::OnStop onStop = task_workspace::detail::OnStop::kGiveUp);

// True when the receipt root lies on the file system of device: an artifact
// elsewhere could never be linked from its creation alias nor moved into the
// quarantine when it is reclaimed. Else false with kOtherFileSystem.
bool onArtifactFileSystem(int root, std::uint64_t device, std::string* error);

}  // namespace tarnwick_receipt
