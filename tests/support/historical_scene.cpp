/*
 * Keeps a tmp root and a receipt root in a temporary tree, fills them, and lets helper processes
 * or a lock occupy parts of them while the tool runs. A hold must be in place before the run it is
 * meant to affect, and it stays for later runs. Both run functions pass the same two roots, so
 * what one run leaves behind is there for the next.
 */
#include "tests/support/historical_scene.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/manifest_writer.h"
#include "tests/support/references.h"

namespace tarnwick_test {

using task_workspace::detail::Fd;

Scene::Scene() : tmpRoot_(tree_.directory("tmp")) {}

std::string Scene::at(const std::string& relative) const {
  return tmpRoot_ + "/" + relative;
}

std::string Scene::file(const std::string& relative, const std::string& content) const {
  return tree_.file("tmp/" + relative, content);
}

std::string Scene::directory(const std::string& relative) const {
  return tree_.directory("tmp/" + relative);
}

// Only the link's own name is placed under the tmp root; the target is passed on unchanged.
std::string Scene::symlink(const std::string& target, const std::string& relative) const {
  return tree_.symlink(target, "tmp/" + relative);
}

void Scene::hold(const std::string& path, Hold how) {
  // For these two, setup runs on a second thread while the main thread stays alive, so the hold is
  // made by a thread other than the main one.
  const bool threaded = how == Hold::kThreadDescriptor || how == Hold::kThreadWorkingDirectory;
  helpers_.push_back(std::make_unique<HelperProcess>(
      [path, how] {
        switch (how) {
          case Hold::kDescriptor:
            // The descriptor is left open on purpose: it is the hold, and it lasts until the
            // helper is killed. A path that ends in a symbolic link fails here.
            return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW) >= 0;
          case Hold::kWorkingDirectory:
            return ::chdir(path.c_str()) == 0;
          case Hold::kThreadDescriptor:
            return openInOwnTable(path);
          case Hold::kThreadWorkingDirectory:
            return enterWithOwnDirectories(path);
          case Hold::kRootDirectory:
            return changeRoot(path);
          case Hold::kInFlight:
            return sendInFlight(path);
        }
        return false;
      },
      threaded ? HelperProcess::Kind::kSecondThread : HelperProcess::Kind::kPause));
  if (!helpers_.back()->ready()) throw std::runtime_error("helper cannot hold " + path);
}

void Scene::holdRunLock() {
  tree_.directory("receipts", 0700);
  const std::string lockPath = tree_.file("receipts/.reclaim.lock", "", 0600);
  // The lock belongs to this open file, so a separate open of the same file conflicts with it even
  // within one process. Close-on-exec keeps it out of programs the test starts, but a helper
  // forked later shares it and keeps it locked until that helper ends too.
  runLock_.reset(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (runLock_.get() < 0 || ::flock(runLock_.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("cannot lock " + lockPath);
  }
}

CommandResult Scene::run(const std::string& command,
                         const std::vector<device_artifact_lifecycle::ManifestEntry>& entries,
                         const std::vector<std::string>& options) const {
  // Each run writes its entries to the same manifest path before the tool starts.
  tree_.file("manifest.json", manifestJson(entries));
  std::vector<std::string> args = {command,  manifestPath(),   "--tmp-root",
                                   tmpRoot_, "--receipt-root", receiptRoot()};
  args.insert(args.end(), options.begin(), options.end());
  return runTool(args);
}

CommandResult Scene::runWithoutManifest(const std::string& command,
                                        const std::vector<std::string>& options) const {
  std::vector<std::string> args = {command, "--tmp-root", tmpRoot_, "--receipt-root",
                                   receiptRoot()};
  args.insert(args.end(), options.begin(), options.end());
  return runTool(args);
}

std::vector<std::string> Scene::receiptLeftovers() const {
  std::vector<std::string> names;
  DIR* listing = ::opendir(receiptRoot().c_str());
  // A receipt root that cannot be opened, for instance because no run has created it, gives the
  // same empty list as one without leftovers.
  if (listing == nullptr) return names;
  for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != ".reclaim.lock") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace tarnwick_test
