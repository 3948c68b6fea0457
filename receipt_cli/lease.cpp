#include "receipt_cli/lease.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "lifecycle/private_record.h"
#include "lifecycle/receipt_names.h"
#include "workspace/fail.h"
#include "workspace/random_name.h"

namespace tarnwick_receipt {
namespace {

using device_artifact_lifecycle::EntryKind;
using device_artifact_lifecycle::kAliasPrefix;
using task_workspace::detail::fail;
using task_workspace::detail::kRandomNameBytes;

// Draws before giving up: with 62 to the 6th tags, a second draw that
// collides already points at something other than chance.
constexpr int kDraws = 4;

bool absent(int root, const std::string& name) {
  struct stat status {};
  return ::fstatat(root, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

bool drawLease(int root, std::string* alias, std::string* lease, std::string* error) {
  for (int draw = 0; draw < kDraws; ++draw) {
    std::string name;
    if (!task_workspace::detail::randomName(kAliasPrefix, &name, error)) return false;
    const std::string record =
        device_artifact_lifecycle::receiptName(name.substr(name.size() - kRandomNameBytes));
    if (absent(root, name) && absent(root, record)) {
      *alias = name;
      *lease = record;
      return true;
    }
  }
  return fail(error, "receipt name collision");
}

bool leaseName(const std::string& name) {
  // The record name's middle may hold any byte, a slash too, which would
  // lead a *at call out of the root.
  return device_artifact_lifecycle::classifyEntry(name) == EntryKind::kReceiptRecord &&
         name.find('/') == std::string::npos;
}

bool loadLease(int root, const std::string& name, device_artifact_lifecycle::Receipt* receipt,
               std::string* error) {
  if (!leaseName(name) || absent(root, name)) return fail(error, kUnknownLease);
  if (!device_artifact_lifecycle::readReceipt(root, name, receipt)) {
    return fail(error, "invalid receipt record");
  }
  return true;
}

bool saveLease(int root, const Lease& lease, std::string* error) {
  return device_artifact_lifecycle::savePrivate(
      root, lease.name, device_artifact_lifecycle::receiptJson(lease.receipt), error);
}

}  // namespace tarnwick_receipt
