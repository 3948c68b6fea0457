#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"

namespace tarnwick_test {

// A process id above every possible pid_max: no process ever has it.
constexpr std::int64_t kNoSuchPid = 2147483647;

// The operation-owner fields of a receipt record.
struct Owner {
  std::string phase = "ready";
  std::string boot;
  std::string reference;
  std::int64_t pid = kNoSuchPid;
  std::uint64_t start = 0;
  std::uint32_t kind = 0;
};

// The receipt record text as the receipt writer produces it: one JSON
// object with the identity members at its top level beside "schema" 1 and
// the owner fields. Written here by hand, independently of the tool's own
// JSON writer.
std::string receiptRecord(const device_artifact_lifecycle::Identity& identity, const Owner& owner);

// The identity members alone, for hand-made reap records and manifests.
std::string identityMembers(const device_artifact_lifecycle::Identity& identity);

// Creates name in directory with text and mode (default 0600, one link);
// returns its path.
std::string writeRecord(const std::string& directory, const std::string& name,
                        const std::string& text, mode_t mode = 0600);

// The boot identity of the running kernel, without its line end.
std::string currentBoot();

// The names in a receipt root other than ".", ".." and ".reclaim.lock", in
// sorted order.
std::vector<std::string> rootEntries(const std::string& root);

// The names of a directory in the order its listing gives them.
std::vector<std::string> listingOrder(const std::string& directory);

}  // namespace tarnwick_test
