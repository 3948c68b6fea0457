#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "tests/support/command.h"
#include "tests/support/helper_process.h"
#include "tests/support/temp_tree.h"

namespace tarnwick_test {

// The users of an Android device shell on a user build: adb's shell user,
// its supplementary group readproc, and the system user that owns many of
// the processes the shell user cannot read.
constexpr uid_t kShellUid = 2000;
constexpr gid_t kReadprocGid = 3009;
constexpr uid_t kSystemUid = 1000;

// Gives the calling process the credentials of uid (group uid, no
// supplementary groups) and keeps it readable by its own user, as a process
// that the user started would be. False when a step fails.
bool becomeUser(uid_t uid);

// The test's PID namespace seen as the shell user sees a device: /proc
// mounted again over itself with hidepid=2,gid=3009 (or, where the kernel
// refuses those options, the plain /proc, which the constructor says on
// standard output), a tmp root "tmp" owned by the shell user with mode
// 0771, the receipt root "shell/receipts" inside a directory the shell
// user owns, and the tool copied to "bin/tarnwick" where the shell user can
// run it. The destructor ends the helpers and unmounts /proc again. Only
// process 1 of a private PID namespace (a test binary as ctest runs it) may
// build one: anywhere else the constructor throws.
class DeviceShell {
 public:
  DeviceShell();
  ~DeviceShell();
  DeviceShell(const DeviceShell&) = delete;
  DeviceShell& operator=(const DeviceShell&) = delete;

  // True when /proc hides other users' process entries as on a device.
  bool hidden() const { return hidden_; }
  const TempTree& tree() const { return tree_; }
  const std::string& tmpRoot() const { return tmpRoot_; }
  std::string receiptRoot() const { return tree_.at("shell/receipts"); }
  std::string tool() const { return tree_.at("bin/tarnwick"); }

  // Files and directories under the tmp root, owned by the shell user and
  // readable by everyone, as a pushed file is.
  std::string file(const std::string& relative, const std::string& content) const;
  std::string directory(const std::string& relative) const;
  // A copy of a program that any user can run.
  std::string program(const std::string& relative, const std::string& source) const;
  // Creates the receipt root as the tool would and writes a record into it,
  // both owned by the shell user.
  std::string receipt(const std::string& name, const std::string& text) const;

  // Starts a process of uid that runs setup with that uid's credentials and
  // keeps the state setup left until the shell goes. Throws when setup
  // fails.
  void start(uid_t uid, std::function<bool()> setup,
             HelperProcess::Kind kind = HelperProcess::Kind::kPause);

  // The command line that runs a program as the shell user with group
  // readproc: prefix it to the program and its arguments.
  static std::vector<std::string> asShell();

  // Runs "command MANIFEST" (the manifest written as the shell user's
  // file) or reconcile on the shell's roots, as the shell user, followed by
  // options; through prefix (a program and its options that run the rest,
  // such as strace) where given.
  CommandResult apply(const std::string& command,
                      const std::vector<device_artifact_lifecycle::ManifestEntry>& entries,
                      const std::vector<std::string>& options = {},
                      const std::vector<std::string>& prefix = {}) const;
  CommandResult reconcile(const std::vector<std::string>& options = {},
                          const std::vector<std::string>& prefix = {}) const;
  // Runs the tool as the shell user with exactly args, through prefix.
  CommandResult run(const std::vector<std::string>& args,
                    const std::vector<std::string>& prefix = {}) const;

 private:
  TempTree tree_;
  std::string tmpRoot_;
  bool mounted_ = false;
  bool hidden_ = false;
  std::vector<std::unique_ptr<HelperProcess>> helpers_;
};

}  // namespace tarnwick_test
