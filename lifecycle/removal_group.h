#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {

// Whether a removal requires the fresh digest to equal the expected one.
enum class Digest { kCompare, kIgnore };

// Whether the caller holds the receipt root's lock, or the group takes it
// for itself from its records to its end.
enum class Lock { kTakeOwn, kHeldByCaller };

// The bytes a pass hashes for one group at most (the first artifact may
// exceed it alone): a write lease taken before a hash stays held until its
// group ends, and an opener waits on it.
inline constexpr std::uint64_t kGroupHashBytes = std::uint64_t{64} << 20;

// The most artifacts a pass settles in one group: options.groupSize, fewer
// where the descriptors this process may still open (RLIMIT_NOFILE) would
// not hold two per artifact besides those a removal and a scan need, and
// never less than one.
std::size_t groupCapacity(const Options& options);

// Removes a group of artifacts exactly, each through a durable reap record
// and the quarantine in the receipt root, or not at all. Every artifact
// goes through the steps and checks that a removal of it alone would, step
// by step for the whole group: one mount check, one liveness scan before
// the moves and one after them, one flush of the receipt root for all reap
// records, one of every directory moved from and of the root before any
// deletion, one after the deletions and one after the records are dropped.
// A step that fails for one artifact (a check, a write, a rename, an unlink)
// takes that artifact back alone; a failed flush takes back every artifact
// whose state it leaves unproven. Nothing is deleted before the flush of its
// move.
//
// No two artifacts of a group may be one object, or lie one inside the
// other: a directory is removed only once it is empty, which it becomes
// only by removals that have ended.
//
// A regular file is held open with a write lease from before its fresh
// digest until its deletion (see lease.h): an open by anyone else in that
// time refuses it, and a signalled break gives the lease up at the next
// step. The process must ignore SIGIO.
class RemovalGroup {
 public:
  RemovalGroup(const Options& options, Lock lock);

  // Adds the removal of the artifact that identity describes, the entry name
  // in parent, the open directory that identity.path names as its parent (as
  // openParent gives it); parent must stay open until run() returns, and -1
  // fails as an artifact that cannot be reached. When the caller's own
  // inspection of it (inspectHeldAt, giving identity) holds a write lease,
  // it is handed over in *inspected: while that lease holds when the group
  // runs, the file is not hashed again. Returns the artifact's index.
  std::size_t add(const Identity& identity, int parent, const std::string& name, Digest digest,
                  HeldInspection* inspected = nullptr);

  // Removes the artifacts added; once only.
  void run();

  // After run(): whether the artifact at index is gone, and otherwise the
  // reason a removal of it alone would give. Where the reason is "artifact
  // removal durability failed", the artifact is gone but its record may stay;
  // otherwise the artifact is at its public path or, when it could not be
  // moved back, in the quarantine with its record.
  bool removed(std::size_t index) const;
  const std::string& reason(std::size_t index) const;

 private:
  enum class Stage {
    kOpen,      // checks under way, nothing changed
    kRecorded,  // the reap record is written
    kMoved,     // in the quarantine
    kDeleted,   // unlinked from the quarantine, the record not yet dropped
    kDone,      // gone, and the record with it
    kRefused,   // taken back, or left for the reconcile pass; reason says why
  };

  struct Member {
    Identity identity;  // as the caller proved it
    int parent = -1;    // the directory holding name, the caller's
    std::string name;
    Digest digest = Digest::kCompare;
    // The caller's inspection while its lease holds, then the group's own.
    HeldInspection held;
    Identity fresh;          // what the inspection found
    std::string record;      // the reap record's name in the receipt root
    std::string quarantine;  // the quarantine entry's name
    Stage stage = Stage::kOpen;
    // Refused by the inspection, whose reason a mount check outranks.
    bool mountFirst = false;
    std::string reason;
  };

  // The steps, in order; each refuses the artifacts that fail it and says
  // whether any is left.
  bool admit();
  bool inspect();
  bool mountsClear();
  bool unusedBefore();
  bool openReceiptRoot();
  bool record();
  bool leasesHeld();
  bool move();
  bool flushMoves();
  bool verify();
  bool deleteQuarantined();
  void dropRecords();

  // The one way back of an artifact from whatever stage it reached.
  void refuse(Member& member, const std::string& reason);
  // refuse of every member at stage with reason.
  void refuseAll(Stage stage, const char* reason);
  // Whether the caller's held inspection still holds the artifact unchanged.
  bool handedOverHolds(const Member& member) const;
  // The members at stage.
  std::vector<Member*> at(Stage stage);

  const Options& options_;
  Lock lock_;
  std::vector<Member> members_;
  task_workspace::detail::Fd root_;    // the receipt root, once opened
  task_workspace::detail::Fd lockFd_;  // its lock, when the group took it
  bool ran_ = false;
};

}  // namespace device_artifact_lifecycle
