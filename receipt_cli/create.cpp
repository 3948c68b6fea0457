#include "receipt_cli/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "lifecycle/identity.h"
#include "lifecycle/io.h"
#include "lifecycle/receipt_writer.h"
#include "receipt_cli/receipt_root.h"
#include "workspace/fail.h"
#include "workspace/fd.h"

namespace tarnwick_receipt {
namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::kHashUnavailable;
using task_workspace::detail::fail;
using task_workspace::detail::Fd;
using task_workspace::detail::systemFail;

// The creation alias must have exactly this mode for the reconcile pass to
// remove it, so the file keeps it until its alias is gone.
constexpr mode_t kAliasMode = 0600;
constexpr std::size_t kReadBlock = 65536;
constexpr char kExists[] = "artifact path already exists";

class Creation {
 public:
  Creation(const Request& request, Lease* lease) : request_(request), lease_(lease) {}

  bool run(std::string* error) {
    if (!prepare(error)) return false;
    const bool created = publish(error) && stream(error) && finish(error) && settleMode(error);
    if (!created) discard();
    return created;
  }

 private:
  // Every check that needs no change: PATH, the owner, PATH's directory
  // and the receipt root on its file system.
  bool prepare(std::string* error) {
    const std::string& path = request_.positional.front();
    if (!device_artifact_lifecycle::managedPath(request_.options, path, error) ||
        !device_artifact_lifecycle::nameOwner(request_.options, request_.owner, &lease_->receipt,
                                              error)) {
      return false;
    }
    lease_->receipt.reference = request_.reference;
    parent_.reset(device_artifact_lifecycle::openArtifactParent(path, &name_));
    if (parent_.get() < 0) return systemFail(error, "open artifact directory");
    struct stat status {};
    if (::fstatat(parent_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail(error, kExists);
    }
    if (errno != ENOENT) return systemFail(error, "artifact path unavailable");
    if (::fstat(parent_.get(), &status) != 0) return systemFail(error, "open artifact directory");
    root_.reset(openReceiptRoot(request_, true, error));
    if (root_.get() < 0) return false;
    lease_->receipt.identity.path = path;
    return onArtifactFileSystem(root_.get(), static_cast<std::uint64_t>(status.st_dev), error);
  }

  // Under the lock: the alias, its receipt in phase "writing", then PATH as
  // a second link. Each step is durable before the next, so a crash leaves
  // an alias alone, an alias and a receipt whose PATH is missing, or a
  // receipted PATH: all three settled by the reconcile pass.
  bool publish(std::string* error) {
    lock_.reset(lockReceiptRoot(request_, root_.get(), error));
    if (lock_.get() < 0 ||
        !device_artifact_lifecycle::drawReceiptNames(root_.get(), &alias_, &lease_->name, error))
      return false;
    file_.reset(::openat(root_.get(), alias_.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kAliasMode));
    if (file_.get() < 0) return systemFail(error, "create creation alias");
    aliasMade_ = true;
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) return systemFail(error, "create creation alias");
    Identity& identity = lease_->receipt.identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    lease_->receipt.phase = device_artifact_lifecycle::kPhaseWriting;
    if (!save(error)) return false;
    leaseSaved_ = true;
    if (::linkat(root_.get(), alias_.c_str(), parent_.get(), name_.c_str(), 0) != 0) {
      if (errno == EEXIST) return fail(error, kExists);
      if (errno == EXDEV) return fail(error, kOtherFileSystem);
      return systemFail(error, "publish artifact");
    }
    // A cleanup must not wait for the length of an upload. While the content
    // streams in, the owner runs and the receipt says "writing", so the
    // reconcile pass leaves the file alone (it may remove the alias).
    lock_.reset();
    return true;
  }

  bool stream(std::string* error) {
    const std::uint64_t limit = request_.options.maxBytes;
    std::uint64_t total = 0;
    std::string block(kReadBlock, '\0');
    while (true) {
      std::size_t got = 0;
      if (!device_artifact_lifecycle::readUpTo(STDIN_FILENO, &block[0], block.size(), &got)) {
        return systemFail(error, "read standard input");
      }
      total += got;
      // Content that could not be hashed could never be proven unchanged.
      if (total > limit) return fail(error, kHashUnavailable);
      if (!device_artifact_lifecycle::writeAll(file_.get(), std::string_view(block.data(), got))) {
        return systemFail(error, "write artifact");
      }
      if (got < block.size()) break;
    }
    if (::fsync(file_.get()) != 0) return systemFail(error, "flush artifact");
    if (::fsync(parent_.get()) != 0) return systemFail(error, "flush artifact directory");
    return true;
  }

  // The full identity, taken from the descriptor without the lock; then,
  // under the lock, the receipt in phase "ready" and the alias removed.
  bool finish(std::string* error) {
    Identity identity;
    if (!device_artifact_lifecycle::identifyOpenFile(file_.get(), lease_->receipt.identity.path,
                                                     request_.options.maxBytes, &identity, error)) {
      return false;
    }
    lock_.reset(lockReceiptRoot(request_, root_.get(), error));
    if (lock_.get() < 0) return false;
    if (!published()) return fail(error, "artifact path no longer names the created file");
    lease_->receipt.identity = identity;
    lease_->receipt.phase = device_artifact_lifecycle::kPhaseReady;
    if (!save(error)) return false;
    // The reconcile pass may have removed the alias while the content
    // streamed in.
    if (::unlinkat(root_.get(), alias_.c_str(), 0) != 0 && errno != ENOENT) {
      return systemFail(error, "remove creation alias");
    }
    if (::fsync(root_.get()) != 0) return systemFail(error, "flush receipt root");
    lock_.reset();
    return true;
  }

  // The requested mode, only now that no alias shares the file: an alias of
  // another mode would be reported by every reconcile pass.
  bool settleMode(std::string* error) {
    if (request_.mode == kAliasMode) return true;
    if (::fchmod(file_.get(), request_.mode) != 0 || ::fsync(file_.get()) != 0) {
      return systemFail(error, "set artifact mode");
    }
    return true;
  }

  bool save(std::string* error) const {
    return device_artifact_lifecycle::saveReceipt(root_.get(), lease_->name, lease_->receipt,
                                                  error);
  }

  // True while PATH still names the file this command created.
  bool published() const {
    struct stat status {};
    const Identity& identity = lease_->receipt.identity;
    return ::fstatat(parent_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           device_artifact_lifecycle::sameObject(status, identity);
  }

  // Removes what publish made, PATH first, so that a crash on the way still
  // leaves no file at PATH without its receipt. Without the lock everything
  // stays for the reconcile pass, which settles it once the owner has ended.
  void discard() {
    if (!aliasMade_) return;
    if (lock_.get() < 0) lock_.reset(lockReceiptRoot(request_, root_.get(), nullptr));
    if (lock_.get() < 0) return;
    if (published() && ::unlinkat(parent_.get(), name_.c_str(), 0) == 0) ::fsync(parent_.get());
    ::unlinkat(root_.get(), alias_.c_str(), 0);
    if (leaseSaved_) ::unlinkat(root_.get(), lease_->name.c_str(), 0);
    ::fsync(root_.get());
    lock_.reset();
  }

  const Request& request_;
  Lease* lease_;
  std::string name_;   // the final component of PATH
  std::string alias_;  // "create-" + the lease's tag
  Fd parent_;          // PATH's directory
  Fd root_;            // the receipt root
  Fd lock_;            // the receipt root's lock, while held
  Fd file_;            // the created file
  bool aliasMade_ = false;
  bool leaseSaved_ = false;
};

}  // namespace

bool createArtifact(const Request& request, Lease* lease, std::string* error) {
  return Creation(request, lease).run(error);
}

}  // namespace tarnwick_receipt
