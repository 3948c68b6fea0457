#include "tests/support/historical_scene.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/manifest_writer.h"

namespace tarnwick_test {

using task_workspace::detail::Fd;

Holder::Holder(const std::string& path, Kind kind) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Fd readEnd(ready[0]);
  Fd writeEnd(ready[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and _exit.
    const bool holding = kind == Kind::kDescriptor
                             ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) >= 0
                             : ::chdir(path.c_str()) == 0;
    const char answer = holding ? '1' : '0';
    if (::write(writeEnd.get(), &answer, 1) != 1 || !holding) ::_exit(1);
    while (true) ::pause();
  }
  writeEnd.reset();
  char answer = '0';
  if (::read(readEnd.get(), &answer, 1) != 1 || answer != '1') {
    stop();
    throw std::runtime_error("helper cannot hold " + path);
  }
}

Holder::~Holder() {
  stop();
}

void Holder::stop() {
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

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

std::string Scene::symlink(const std::string& target, const std::string& relative) const {
  return tree_.symlink(target, "tmp/" + relative);
}

void Scene::hold(const std::string& path, Holder::Kind kind) {
  holders_.push_back(std::make_unique<Holder>(path, kind));
}

void Scene::holdRunLock() {
  tree_.directory("receipts", 0700);
  const std::string lockPath = tree_.file("receipts/.reclaim.lock", "", 0600);
  runLock_.reset(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (runLock_.get() < 0 || ::flock(runLock_.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("cannot lock " + lockPath);
  }
}

CommandResult Scene::run(const std::string& command,
                         const std::vector<device_artifact_lifecycle::ManifestEntry>& entries,
                         const std::vector<std::string>& options) const {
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
  if (listing == nullptr) return names;
  for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != ".reclaim.lock") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace tarnwick_test
