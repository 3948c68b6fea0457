// Live reference scans over fake process-information trees, for what real
// processes cannot show cheaply: unreadable evidence, malformed lists and the
// fixed bounds.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "lifecycle/identity.h"
#include "lifecycle/liveness.h"
#include "lifecycle/mappings.h"
#include "tests/support/descriptors.h"
#include "tests/support/kernel_features.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tmpfs.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::openDescriptors;
using tarnwick_test::TempTree;
using tarnwick_test::Tmpfs;

// Sentinel placed in the reason before a scan. scan() gives "not referenced" when the answer is
// false and this text is still there, so a scan that denies a reference but has written a reason
// shows up as "reason changed: ...".
constexpr char kUntouched[] = "untouched";
// ProcessBound probes this number from both sides: 32768 process entries pass, and one more yields
// the inventory limit.
constexpr std::size_t kMaxProcesses = 32768;
// This bound holds per process: 8192 descriptor links pass and 8193 do not, whatever the other
// processes hold.
constexpr std::size_t kMaxDescriptors = 8192;
// A mapping list of exactly this many bytes is still read to its end; a single further byte makes
// it unavailable.
constexpr std::size_t kMaxMappingBytes = 2097152;

// The state letter stands right after the closing parenthesis, which is the landmark that the
// unreadable-state row leaves out. For a thread entry the first field becomes the whole argument,
// as in "7/task/8 (fake) S".
std::string statLine(const std::string& pid, const std::string& state) {
  return pid + " (fake) " + state + " 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1234 0 0\n";
}

// A process-information tree under "proc" of a temporary directory, with a
// file artifact and a directory artifact beside it.
class FakeTree {
 public:
  // Both artifacts exist before a row adds anything, so a row can link to them at once. "other" is
  // an existing file that is neither artifact; links to it stand for harmless references.
  FakeTree()
      : root_(tree_.directory("proc")),
        file_(tree_.file("file", "artifact")),
        directory_(tree_.directory("dir")),
        other_(tree_.file("other", "other")) {}

  const TempTree& tree() const { return tree_; }
  const std::string& root() const { return root_; }
  const std::string& file() const { return file_; }
  const std::string& directory() const { return directory_; }
  const std::string& other() const { return other_; }

  // A running process with an empty descriptor directory and mapping list.
  std::string process(const std::string& pid, const std::string& state = "S") const {
    // Threads have the same layout as processes, so pid may also be "7/task/8". The caller then
    // makes "proc/7/task" beforehand, because the path handed over here names its parent without
    // creating it.
    tree_.directory("proc/" + pid);
    tree_.directory("proc/" + pid + "/fd");
    tree_.file("proc/" + pid + "/stat", statLine(pid, state));
    tree_.file("proc/" + pid + "/maps", "");
    // The result is relative to the temporary directory, the form that the file, directory and
    // symlink helpers take. Raw calls such as unlink need it passed through tree().at() first.
    return "proc/" + pid;
  }

  // One mapping line naming the file artifact's device and inode.
  std::string mappingLine() const {
    // The numbers come from the artifact as it exists now, so the line matches by device and inode
    // and not merely by its path text.
    struct stat status {};
    ::stat(file_.c_str(), &status);
    char line[160];
    // Device numbers are written in hexadecimal and the inode in decimal, the bases Linux uses in
    // its maps files. The path comes last, so if snprintf had to truncate, the device and inode
    // would survive.
    std::snprintf(line, sizeof line, "7f0000000000-7f0000001000 r--s 00000000 %x:%x %llu %s\n",
                  major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino), file_.c_str());
    return line;
  }

  // The scan's answer as "reason" or "not referenced".
  std::string scan(bool directory, bool kernelProof = false) const {
    // The fake tree takes the place of the real process root through procRoot, so processes of the
    // running system cannot influence the answer. The identity is built from a fresh lstat at each
    // call, which lets one tree be scanned repeatedly.
    struct stat status {};
    const std::string& path = directory ? directory_ : file_;
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    Options options;
    options.procRoot = root_;
    options.kernelProof = kernelProof;
    std::string reason = kUntouched;
    // A true answer means the artifact must be kept, and that covers evidence that could not be
    // read as well as a reference that was found. The returned text is what tells the two apart.
    if (!liveReference(options, fromStat(path, status), &reason)) {
      return reason == kUntouched ? "not referenced" : "reason changed: " + reason;
    }
    return reason;
  }

 private:
  // Declared first because members are initialised in declaration order, and the four paths below
  // are obtained by calling into this object. It is also destroyed last.
  TempTree tree_;
  std::string root_;
  std::string file_;
  std::string directory_;
  std::string other_;
};

// One row: build changes a fresh tree, directory picks which of the two artifacts is scanned, and
// expected is the exact text that scan() must return.
struct Case {
  const char* name;
  std::function<void(const FakeTree&)> build;
  bool directory;
  const char* expected;
};

// Takes a pointer range so that each test can keep a local array of its own length.
void runCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    // A new tree for each row, so the processes of one row cannot answer for the next.
    FakeTree fake;
    c->build(fake);
    // Counted after build, so that descriptors the tree itself may hold are in both counts and a
    // difference can come only from the scan.
    const std::size_t before = openDescriptors();
    EXPECT_EQ(fake.scan(c->directory), c->expected);
    // Every stream and descriptor is closed on every path out of the scan.
    EXPECT_EQ(openDescriptors(), before);
  }
}

// An empty root proves that no process refers to the artifact, whereas a root that cannot be
// listed proves nothing and becomes a reason to keep it. The same split applies to an entry: an
// empty directory has gone, a plain file is unreadable evidence.
TEST(LiveReferenceTree, ProcessInventory) {
  const Case kCases[] = {
      {"empty process root", [](const FakeTree&) {}, false, "not referenced"},
      {"missing process root", [](const FakeTree& f) { ::rmdir(f.root().c_str()); }, false,
       "process inventory unavailable"},
      {"process root is a file",
       [](const FakeTree& f) {
         ::rmdir(f.root().c_str());
         // The name is free again after the rmdir, so the root path now exists but cannot be
         // listed as a directory.
         f.tree().file("proc", "");
       },
       false, "process inventory unavailable"},
      {"entries that are not all digits are skipped",
       [](const FakeTree& f) {
         // The names cover no digits at all, a digit first and a digit last, so a check of just
         // the first or just the last character would let one of them through.
         for (const char* name : {"self", "12a", "a12"}) {
           f.process(name);
           // Each of these entries holds the artifact open, so reading even one would change the
           // answer to "live process file descriptor".
           f.tree().symlink(f.file(), std::string("proc/") + name + "/fd/3");
         }
       },
       false, "not referenced"},
      {"a process entry that is not a directory",
       [](const FakeTree& f) { f.tree().file("proc/100", ""); }, false,
       "live process descriptors unavailable"},
      {"a process that has gone (empty directory)",
       [](const FakeTree& f) { f.tree().directory("proc/100"); }, false, "not referenced"},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

// The failure to follow a link decides its meaning. A missing target counts as a process that has
// gone. A link to itself, such as "cwd" pointing to "cwd", or a path that runs through a regular
// file, such as "other/x", leaves the target unknown, and the artifact is kept.
TEST(LiveReferenceTree, ExecutableAndWorkingDirectory) {
  const Case kCases[] = {
      {"executable", [](const FakeTree& f) { f.tree().symlink(f.file(), f.process("7") + "/exe"); },
       false, "live process executable or cwd"},
      {"working directory",
       [](const FakeTree& f) { f.tree().symlink(f.directory(), f.process("7") + "/cwd"); }, true,
       "live process executable or cwd"},
      {"links to other objects",
       [](const FakeTree& f) {
         // Both links resolve here, so the scan has to compare the objects they lead to; the mere
         // presence of a link is no reference.
         const std::string process = f.process("7");
         f.tree().symlink(f.other(), process + "/exe");
         // The working directory is the parent of the directory artifact. Being above the artifact
         // does not count as using it.
         f.tree().symlink(f.tree().path(), process + "/cwd");
       },
       true, "not referenced"},
      {"dangling links are a process that has gone",
       [](const FakeTree& f) {
         // Both links are dangling, so neither may be taken for an obstacle. The process still has
         // its empty descriptor directory and its stat line.
         const std::string process = f.process("7");
         f.tree().symlink(f.tree().at("missing"), process + "/exe");
         f.tree().symlink(f.tree().at("missing"), process + "/cwd");
       },
       true, "not referenced"},
      {"working directory that cannot be followed",
       [](const FakeTree& f) { f.tree().symlink("cwd", f.process("7") + "/cwd"); }, true,
       "live process descriptors unavailable"},
      {"executable that cannot be followed",
       [](const FakeTree& f) { f.tree().symlink(f.other() + "/x", f.process("7") + "/exe"); },
       false, "live process descriptors unavailable"},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

// Covers the descriptor directory itself as well as the links in it. In both places something
// missing is passed over, while something present that cannot be followed or listed keeps the
// artifact.
TEST(LiveReferenceTree, Descriptors) {
  const Case kCases[] = {
      {"descriptor of the file",
       [](const FakeTree& f) {
         // A process with nothing open stands beside the one that holds the file, so a scan that
         // settled for one clear process could miss the reference.
         f.process("5");
         // The first link leads elsewhere and the second to the artifact, so the scan has to go on
         // past a descriptor that does not match.
         f.tree().symlink(f.other(), f.process("7") + "/fd/3");
         f.tree().symlink(f.file(), "proc/7/fd/4");
       },
       false, "live process file descriptor"},
      {"descriptor of the directory",
       [](const FakeTree& f) { f.tree().symlink(f.directory(), f.process("7") + "/fd/0"); }, true,
       "live process file descriptor"},
      {"entries that are not all digits are skipped",
       [](const FakeTree& f) {
         // Both misnamed links point to the artifact and would be hits if followed. The properly
         // named link leads to another file, so the process still has one descriptor to examine.
         f.tree().symlink(f.file(), f.process("7") + "/fd/x3");
         f.tree().symlink(f.file(), "proc/7/fd/3x");
         f.tree().symlink(f.other(), "proc/7/fd/1");
       },
       false, "not referenced"},
      {"descriptor closed meanwhile",
       [](const FakeTree& f) { f.tree().symlink(f.tree().at("closed"), f.process("7") + "/fd/3"); },
       false, "not referenced"},
      {"descriptor that cannot be followed (loop)",
       [](const FakeTree& f) { f.tree().symlink("3", f.process("7") + "/fd/3"); }, true,
       "live process descriptors unavailable"},
      {"descriptor that cannot be followed (not a directory)",
       [](const FakeTree& f) { f.tree().symlink(f.other() + "/x", f.process("7") + "/fd/3"); },
       true, "live process descriptors unavailable"},
      {"descriptor directory gone",
       [](const FakeTree& f) { ::rmdir(f.tree().at(f.process("7") + "/fd").c_str()); }, false,
       "not referenced"},
      {"descriptor directory is a file",
       [](const FakeTree& f) {
         ::rmdir(f.tree().at(f.process("7") + "/fd").c_str());
         // A plain file under this name differs from a missing one: the process is there, but its
         // descriptors cannot be listed, so the answer changes from "not referenced" to
         // unavailable.
         f.tree().file("proc/7/fd", "");
       },
       false, "live process descriptors unavailable"},
      {"descriptor directory is a link",
       [](const FakeTree& f) {
         ::rmdir(f.tree().at(f.process("7") + "/fd").c_str());
         // The target is created by the next line, so at the time of the scan the link leads to a
         // sound, empty descriptor directory. What is refused is therefore the link itself and not
         // a broken target.
         f.tree().symlink(f.tree().at("proc/5/fd"), "proc/7/fd");
         f.process("5");
       },
       false, "live process descriptors unavailable"},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

// Mapping lists are matched line by line on device and inode, and matter only when the artifact is
// a regular file. A list that exists but cannot be read in full is never taken as proof of
// absence.
TEST(LiveReferenceTree, Mappings) {
  const Case kCases[] = {
      {"mapping of the file",
       [](const FakeTree& f) {
         // Replaces the empty list made by process(). The first line is an anonymous mapping with
         // device 00:00 and inode 0, which must neither match nor end the search.
         f.tree().file(f.process("7") + "/maps",
                       "00400000-00401000 r-xp 00000000 00:00 0\n" + f.mappingLine());
       },
       false, "live process file mapping"},
      {"malformed lines before a good one do not stop the list",
       [](const FakeTree& f) {
         // Two empty lines and one with too few fields come first; a parser that stopped at the
         // first line it could not split would miss the mapping.
         f.tree().file(f.process("7") + "/maps", "\n\nfour words only here\n" + f.mappingLine());
       },
       false, "live process file mapping"},
      {"mapping list gone",
       [](const FakeTree& f) { ::unlink(f.tree().at(f.process("7") + "/maps").c_str()); }, false,
       "not referenced"},
      {"mapping list that cannot be read",
       [](const FakeTree& f) {
         ::unlink(f.tree().at(f.process("7") + "/maps").c_str());
         // A directory can be present under this name and still not deliver any text, unlike the
         // removed list of the row before, which counts as gone.
         f.tree().directory("proc/7/maps");
       },
       false, "live process mappings unavailable"},
      {"mapping list that is a link",
       [](const FakeTree& f) {
         ::unlink(f.tree().at(f.process("7") + "/maps").c_str());
         // The target is a readable file that does not mention the artifact, so following the link
         // would end in "not referenced".
         f.tree().symlink(f.other(), "proc/7/maps");
       },
       false, "live process mappings unavailable"},
      {"mapping lists are never read for a directory",
       [](const FakeTree& f) {
         ::unlink(f.tree().at(f.process("7") + "/maps").c_str());
         // The same obstacle keeps a file artifact in an earlier row. Here it has no effect,
         // because the artifact scanned is the directory.
         f.tree().directory("proc/7/maps");
         f.tree().symlink(f.other(), "proc/7/fd/1");
       },
       true, "not referenced"},
      {"exactly 2 MiB",
       [](const FakeTree& f) {
         std::string text = f.mappingLine();
         // The padding goes in front, so the matching line is the last of the list and is found
         // only if all of it is read. With a line of 80 bytes, 2097072 newlines are inserted and
         // the total is 2097152.
         text.insert(0, kMaxMappingBytes - text.size(), '\n');
         f.tree().file(f.process("7") + "/maps", text);
       },
       false, "live process file mapping"},
      {"one byte over 2 MiB, even with the mapping in it",
       [](const FakeTree& f) {
         std::string text = f.mappingLine();
         // One more newline brings the list to 2097153 bytes. The answer is then "unavailable" and
         // not the mapping, since a list over the bound is not used even in part.
         text.insert(0, kMaxMappingBytes + 1 - text.size(), '\n');
         f.tree().file(f.process("7") + "/maps", text);
       },
       false, "live process mappings unavailable"},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

// A process whose main thread has exited shows nothing of its own; its
// other threads are examined under "task".
TEST(LiveReferenceTree, ProcessesWhoseMainThreadExited) {
  // The state is what sends the scan to the threads: "Z" in the stat line, on a process with no
  // descriptors or mappings to show, leads to "task". The last rows cover a state or a thread list
  // that is missing, which passes, or unreadable, which does not.
  const Case kCases[] = {
      {"descriptor held by a thread",
       [](const FakeTree& f) {
         // The leader keeps an empty descriptor directory and an empty mapping list, so the
         // reference can be found only through the threads.
         f.process("7", "Z");
         f.tree().directory("proc/7/task");
         // The entry with the leader's own number has nothing to show either, so the search must
         // continue to thread 8.
         f.process("7/task/7", "Z");
         f.process("7/task/8");
         f.tree().symlink(f.file(), "proc/7/task/8/fd/3");
       },
       false, "live process file descriptor"},
      {"working directory of a thread",
       [](const FakeTree& f) {
         f.process("7", "Z");
         f.tree().directory("proc/7/task");
         // There is no entry for the leader under "task" here; thread 8 alone is enough for the
         // scan to find the reference.
         f.process("7/task/8");
         f.tree().symlink(f.directory(), "proc/7/task/8/cwd");
       },
       true, "live process executable or cwd"},
      {"mapping of a thread",
       [](const FakeTree& f) {
         f.process("7", "Z");
         f.tree().directory("proc/7/task");
         // process() first writes an empty list for the thread, and this call then replaces it
         // with the matching line.
         f.tree().file(f.process("7/task/8") + "/maps", f.mappingLine());
       },
       false, "live process file mapping"},
      {"the leader's own entries under task are not read again",
       [](const FakeTree& f) {
         f.process("7", "Z");
         f.tree().directory("proc/7/task");
         // This entry repeats the number 7 and holds the artifact. An answer of "not referenced"
         // therefore shows that it was passed over.
         f.process("7/task/7");
         f.tree().symlink(f.file(), "proc/7/task/7/fd/3");
         // Thread 8 has a mapping of its own, on device 00:00 and inode 0, so it has something to
         // read that does not match the artifact.
         f.tree().file(f.process("7/task/8") + "/maps", "0-1 r--p 0 00:00 0\n");
       },
       false, "not referenced"},
      {"a running process with nothing open is not searched further",
       [](const FakeTree& f) {
         // With state "S" the main thread is alive, so its empty descriptor directory is taken as
         // the answer for the process and the link under thread 8 is not looked at.
         f.process("7", "S");
         f.tree().directory("proc/7/task");
         f.process("7/task/8");
         f.tree().symlink(f.file(), "proc/7/task/8/fd/3");
       },
       false, "not referenced"},
      {"threads that cannot be listed",
       [](const FakeTree& f) { f.tree().file(f.process("7", "Z") + "/task", ""); }, false,
       "live process threads unavailable"},
      {"threads gone", [](const FakeTree& f) { f.process("7", "Z"); }, false, "not referenced"},
      {"state that cannot be read",
       [](const FakeTree& f) { f.tree().file(f.process("7") + "/stat", "7 (no close paren S\n"); },
       false, "live process state unavailable"},
      {"stat line gone",
       [](const FakeTree& f) { ::unlink(f.tree().at(f.process("7") + "/stat").c_str()); }, false,
       "not referenced"},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

TEST(LiveReferenceTree, DescriptorBound) {
  FakeTree fake;
  const std::string fd = fake.process("7") + "/fd/";
  // Creates the names 0 to 8190, that is 8191 links, one short of the bound. They all lead to
  // another file, so no match can end the count early.
  for (std::size_t i = 0; i < kMaxDescriptors - 1; ++i) {
    fake.tree().symlink(fake.other(), fd + std::to_string(i));
  }
  EXPECT_EQ(fake.scan(false), "not referenced");
  // The name 8191 makes this the 8192nd link, exactly the bound, which is still accepted.
  fake.tree().symlink(fake.other(), fd + std::to_string(kMaxDescriptors - 1));
  EXPECT_EQ(fake.scan(false), "not referenced");
  // With the 8193rd link the scan gives up and reports the limit, though none of the links refers
  // to the artifact.
  fake.tree().symlink(fake.other(), fd + std::to_string(kMaxDescriptors));
  const std::size_t before = openDescriptors();
  EXPECT_EQ(fake.scan(false), "descriptor inventory limit");
  EXPECT_EQ(openDescriptors(), before);
  // The count starts again for every process.
  const std::string second = fake.process("8") + "/fd/";
  // Once the surplus link of process 7 is removed, both processes hold 8192 links. The 16384
  // together would fail if the count ran on from one process to the next.
  for (std::size_t i = 0; i < kMaxDescriptors; ++i) {
    fake.tree().symlink(fake.other(), second + std::to_string(i));
  }
  ::unlink(fake.tree().at(fd + std::to_string(kMaxDescriptors)).c_str());
  EXPECT_EQ(fake.scan(false), "not referenced");
}

TEST(LiveReferenceTree, ProcessBound) {
  FakeTree fake;
  // Mounted over the root so that the many directories go into memory. Declared after fake and
  // therefore destroyed before it, while the directory it was mounted on still exists.
  const Tmpfs tmpfs(fake.root());
  ASSERT_TRUE(tmpfs.mounted());
  // Empty process directories are processes that have gone: cheap to pass.
  std::size_t made = 0;
  // Leaves 32767 directories, named 0 to 32766, and made at 32767, which is both the count so far
  // and the next free name.
  for (; made < kMaxProcesses - 1; ++made) fake.tree().directory("proc/" + std::to_string(made));
  EXPECT_EQ(fake.scan(false), "not referenced");
  // Adds the name 32767, the 32768th entry, which still fits the bound.
  fake.tree().directory("proc/" + std::to_string(made++));
  EXPECT_EQ(fake.scan(false), "not referenced");
  // Adds the 32769th entry, the first that does not fit.
  fake.tree().directory("proc/" + std::to_string(made++));
  const std::size_t before = openDescriptors();
  EXPECT_EQ(fake.scan(false), "process inventory limit");
  EXPECT_EQ(openDescriptors(), before);
  // Past the bound nothing more is read, and the lease decides.
  EXPECT_EQ(fake.scan(false, true), "not referenced");
}

// A process whose descriptors cannot be read, as every process of another
// user is for a caller without privilege.
void unreadable(const FakeTree& f, const std::string& pid) {
  ::rmdir(f.tree().at(f.process(pid) + "/fd").c_str());
  // A plain file in place of the directory fails for a privileged caller too, which permission
  // bits would not achieve.
  f.tree().file("proc/" + pid + "/fd", "");
}

// With kernel proof the scan reads past what it cannot read; a reference it
// finds keeps the artifact, and otherwise the write lease of a regular file
// decides. A directory has no lease and is kept as before.
TEST(LiveReferenceTree, KernelProofPassesWhatCannotBeRead) {
  // One tree with two expected answers: "without" for the plain scan and "with" when kernelProof
  // is set.
  struct ProofCase {
    const char* name;
    std::function<void(const FakeTree&)> build;
    bool directory;
    const char* without;
    const char* with;
  };
  const ProofCase kCases[] = {
      {"an unreadable process", [](const FakeTree& f) { unreadable(f, "5"); }, false,
       "live process descriptors unavailable", "not referenced"},
      {"an unreadable process before one that holds the file",
       [](const FakeTree& f) {
         // Without proof the unreadable process is enough to keep the file. With proof the scan
         // must carry on to process 7 and report the real reference there.
         unreadable(f, "5");
         f.tree().symlink(f.file(), f.process("7") + "/fd/3");
       },
       false, "live process descriptors unavailable", "live process file descriptor"},
      {"an unreadable process before one that maps the file",
       [](const FakeTree& f) {
         unreadable(f, "5");
         f.tree().file(f.process("7") + "/maps", f.mappingLine());
       },
       false, "live process descriptors unavailable", "live process file mapping"},
      {"unreadable links, descriptors, mappings and state",
       [](const FakeTree& f) {
         // Several kinds of evidence are spoilt in one process, so the scan with proof has to get
         // past each obstacle it meets and not just the first.
         const std::string process = f.process("5");
         f.tree().symlink(f.other() + "/x", process + "/exe");
         f.tree().symlink(f.other() + "/x", process + "/fd/3");
         ::unlink(f.tree().at(process + "/maps").c_str());
         // The name was freed by the unlink just above; a directory here makes the list present
         // but unreadable.
         f.tree().directory(process + "/maps");
         ::unlink(f.tree().at(process + "/stat").c_str());
       },
       false, "live process descriptors unavailable", "not referenced"},
      {"a process root that cannot be opened", [](const FakeTree& f) { ::rmdir(f.root().c_str()); },
       false, "process inventory unavailable", "not referenced"},
      {"a directory beside an unreadable process", [](const FakeTree& f) { unreadable(f, "5"); },
       true, "live process descriptors unavailable", "live process descriptors unavailable"},
  };
  for (const ProofCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTree fake;
    c.build(fake);
    const std::size_t before = openDescriptors();
    // Both scans use the same tree, plain one first, so the second answer can differ only through
    // kernelProof.
    EXPECT_EQ(fake.scan(c.directory), c.without);
    EXPECT_EQ(fake.scan(c.directory, true), c.with);
    // The count spans both scans, so a descriptor opened to try the lease must be closed again as
    // well.
    EXPECT_EQ(openDescriptors(), before);
  }

  // The table has shown the lease being granted for this layout; the checks below change only the
  // conditions under which it is asked for.
  FakeTree fake;
  unreadable(fake, "5");
  // Another open file description refuses the lease.
  {
    // Linux grants a write lease only if the file is not open elsewhere, and even this read-only
    // descriptor counts. The inner block closes it before the next checks, which would otherwise
    // be refused for the same reason.
    const task_workspace::detail::Fd open(::open(fake.file().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(open.get(), 0);
    EXPECT_EQ(fake.scan(false, true), "open file description elsewhere");
  }
  // Where no lease can be taken, what could not be read keeps the file.
  ASSERT_TRUE(tarnwick_test::runOnKernel(false, true, [&] {
    // The lease can neither confirm nor refute a holder here, so the answer falls back to the one
    // of the scan without proof.
    EXPECT_EQ(fake.scan(false, true), "live process descriptors unavailable");
  })) << "no seccomp filter";
  // Same tree, normal kernel: the file is released again, so the refusal just before came from the
  // missing lease and left nothing behind.
  EXPECT_EQ(fake.scan(false, true), "not referenced");
}

}  // namespace
}  // namespace device_artifact_lifecycle
