/*
 * Sets up a tree and a /proc view that resemble a device, then runs the tool in them as the shell
 * user. The constructor does the privileged work first: the mount, the directories with their
 * owners, and the copy of the tool that run() starts later. Files for the shell user are created
 * by the test's own user and then handed over through own(). apply() and reconcile() only assemble
 * arguments; run() puts the change of user, the prefix and the runner in front of them.
 */
#include "tests/support/device_shell.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/manifest_writer.h"

namespace tarnwick_test {
namespace {

constexpr char kProc[] = "/proc";
constexpr char kHiddenOptions[] = "hidepid=2,gid=3009";

void own(const std::string& path, mode_t mode) {
  if (::chown(path.c_str(), kShellUid, kShellUid) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot give " + path + " to the shell user");
  }
}

// Whether the last mount at /proc hides process entries (hidepid shows in
// its super options).
bool procHidesEntries() {
  std::ifstream in("/proc/self/mountinfo");
  // A later mount over /proc is listed after the one it covers, so each matching line overwrites
  // the answer of the one before.
  bool hides = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" /proc ") == std::string::npos) continue;
    const std::size_t fields = line.find(" - proc ");
    if (fields == std::string::npos) continue;
    // The search starts at the filesystem type, which leaves only the source and super options.
    // Both hidepid=2 and hidepid=invisible count as hiding; hidepid=0 and hidepid=off do not.
    hides = line.find("hidepid=", fields) != std::string::npos &&
            line.find("hidepid=off", fields) == std::string::npos &&
            line.find("hidepid=0", fields) == std::string::npos;
  }
  return hides;
}

}  // namespace

bool becomeUser(uid_t uid) {
  // The order matters: once the user id is no longer root, the process may not change its groups.
  // The dumpable flag comes last because a change of credentials can clear it, and /proc entries
  // of a process that is not dumpable belong to root.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

DeviceShell::DeviceShell() : tmpRoot_(tree_.directory("tmp")) {
  if (::getpid() != 1) throw std::runtime_error("the device shell needs a private PID namespace");
  // The test's PID namespace has a /proc of its own; a second instance over
  // it shows the same processes with the device's options.
  if (::mount("proc", kProc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, kHiddenOptions) == 0) {
    mounted_ = true;
  } else {
    std::printf(
        "note: the kernel refuses /proc with %s here (%s); the device shell runs on "
        "the plain /proc\n",
        kHiddenOptions, std::strerror(errno));
  }
  // Read back from mountinfo, since a mount that succeeds does not prove that the options took
  // effect.
  hidden_ = procHidesEntries();
  if (mounted_ && !hidden_) {
    std::printf(
        "note: /proc mounted with %s does not show hidepid; the device shell runs "
        "without it\n",
        kHiddenOptions);
  }
  // Others may pass through the tree's top directory but not list it; without the execute bit the
  // shell user could reach neither root nor the tool.
  if (::chmod(tree_.path().c_str(), 0711) != 0) throw std::runtime_error("cannot open the tree");
  own(tmpRoot_, 0771);
  own(tree_.directory("shell"), 0700);
  tree_.directory("bin", 0755);
  tree_.file("bin/tarnwick", readFile(toolBinary()), 0755);
}

DeviceShell::~DeviceShell() {
  // Helpers end before the unmount. The lazy unmount then works even if something still uses this
  // /proc.
  helpers_.clear();
  if (mounted_) ::umount2(kProc, MNT_DETACH);
}

std::string DeviceShell::file(const std::string& relative, const std::string& content) const {
  const std::string path = tree_.file("tmp/" + relative, content, 0644);
  own(path, 0644);
  return path;
}

std::string DeviceShell::directory(const std::string& relative) const {
  const std::string path = tree_.directory("tmp/" + relative, 0755);
  own(path, 0755);
  return path;
}

std::string DeviceShell::program(const std::string& relative, const std::string& source) const {
  const std::string path = tree_.file("tmp/" + relative, readFile(source), 0755);
  own(path, 0755);
  return path;
}

std::string DeviceShell::receipt(const std::string& name, const std::string& text) const {
  if (!exists(receiptRoot())) own(tree_.directory("shell/receipts"), 0700);
  const std::string path = tree_.file("shell/receipts/" + name, text, 0600);
  own(path, 0600);
  return path;
}

void DeviceShell::start(uid_t uid, std::function<bool()> setup, HelperProcess::Kind kind) {
  // When becomeUser() fails, setup is skipped, so it never runs with the test's own credentials.
  helpers_.push_back(
      std::make_unique<HelperProcess>([uid, setup] { return becomeUser(uid) && setup(); }, kind));
  if (!helpers_.back()->ready()) throw std::runtime_error("a helper of the device shell failed");
}

std::vector<std::string> DeviceShell::asShell() {
  const std::string shell = std::to_string(kShellUid);
  return {"setpriv", "--reuid=" + shell, "--regid=" + shell,
          "--groups=" + std::to_string(kReadprocGid), "--"};
}

CommandResult DeviceShell::apply(
    const std::string& command,
    const std::vector<device_artifact_lifecycle::ManifestEntry>& entries,
    const std::vector<std::string>& options, const std::vector<std::string>& prefix) const {
  const std::string manifest = tree_.file("shell/manifest.json", manifestJson(entries), 0600);
  // With mode 0600 the tool could not read the manifest if it still belonged to the test's user.
  own(manifest, 0600);
  std::vector<std::string> args = {command,  manifest,         "--tmp-root",
                                   tmpRoot_, "--receipt-root", receiptRoot()};
  args.insert(args.end(), options.begin(), options.end());
  return run(args, prefix);
}

CommandResult DeviceShell::reconcile(const std::vector<std::string>& options,
                                     const std::vector<std::string>& prefix) const {
  std::vector<std::string> args = {"reconcile", "--tmp-root", tmpRoot_, "--receipt-root",
                                   receiptRoot()};
  args.insert(args.end(), options.begin(), options.end());
  return run(args, prefix);
}

CommandResult DeviceShell::run(const std::vector<std::string>& args,
                               const std::vector<std::string>& prefix) const {
  // The result reads setpriv, its options, "--", prefix, runner, tool, args. The prefix follows
  // setpriv, so a tracer given there runs as the shell user too.
  std::vector<std::string> command = asShell();
  command.insert(command.end(), prefix.begin(), prefix.end());
  if (!toolRunner().empty()) command.push_back(toolRunner());
  command.push_back(tool());
  command.insert(command.end(), args.begin(), args.end());
  const std::string program = command.front();
  command.erase(command.begin());
  return runProgram(program, command);
}

}  // namespace tarnwick_test
