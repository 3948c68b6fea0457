#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "tests/support/command.h"
#include "tests/support/helper_process.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace tarnwick_test {

// A tmp root ("tmp") and a receipt root ("receipts", created by the tool
// when it first quarantines) on the same file system inside one private
// tree, with the manifest beside them, outside the tmp root.
class Scene {
 public:
  Scene();

  const TempTree& tree() const { return tree_; }
  const std::string& tmpRoot() const { return tmpRoot_; }
  std::string receiptRoot() const { return tree_.at("receipts"); }
  std::string manifestPath() const { return tree_.at("manifest.json"); }

  // Paths relative to the tmp root.
  std::string at(const std::string& relative) const;
  std::string file(const std::string& relative, const std::string& content) const;
  std::string directory(const std::string& relative) const;
  std::string symlink(const std::string& target, const std::string& relative) const;

  // How a helper process can reference an artifact.
  enum class Hold {
    kDescriptor,
    kWorkingDirectory,
    // Ways the main thread's links and descriptors do not show.
    kThreadDescriptor,        // a second thread with its own descriptor table
    kThreadWorkingDirectory,  // a second thread with its own directories
    kRootDirectory,           // the process's root directory (chroot)
    kInFlight,                // only a socket message in flight holds it
  };
  // Starts a helper process, in the test's PID namespace where the tool
  // sees it, that references the artifact at path until the scene goes.
  void hold(const std::string& path, Hold how);
  // Creates the receipt root and holds its run lock, as a concurrent run
  // would, until the scene goes.
  void holdRunLock();

  // Writes the manifest and runs "command MANIFEST" on this scene's roots,
  // followed by options.
  CommandResult run(const std::string& command,
                    const std::vector<device_artifact_lifecycle::ManifestEntry>& entries,
                    const std::vector<std::string>& options = {}) const;
  // The same without a manifest argument.
  CommandResult runWithoutManifest(const std::string& command,
                                   const std::vector<std::string>& options = {}) const;

  // Names in the receipt root other than the run lock: what a removal left.
  std::vector<std::string> receiptLeftovers() const;

 private:
  TempTree tree_;
  std::string tmpRoot_;
  std::vector<std::unique_ptr<HelperProcess>> helpers_;
  task_workspace::detail::Fd runLock_;
};

}  // namespace tarnwick_test
