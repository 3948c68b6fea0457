#pragma once

#include <cstdint>
#include <vector>

#include "lifecycle/process_scan.h"

namespace device_artifact_lifecycle {

// A target of a pass over the process tree and what the pass keeps for it.
struct Member {
  ScanTarget* target;
  bool directory;
  // Settled: nothing more is read for it.
  bool settled = false;
  // Process and thread directories examined for it.
  std::size_t tasks = 0;
  // Tells the members of the cohort being matched from the others.
  unsigned mark = 0;
};

// The members that one step of a pass reads evidence for. Every step leaves
// in its cohort only the members for which the process (or thread) is still
// to be examined: settled members leave, and so do all when it has gone.
using Cohort = std::vector<Member*>;

// Removes the settled members from cohort.
void prune(Cohort* cohort);

// Settles member with a reference found.
void referenced(Member* member, const char* text);

// Evidence that cannot be read, or a bound reached, for every member of
// cohort: it settles a member, or with passGaps notes the first gap and lets
// it go on. The Cohort* form also prunes the cohort.
void gap(const Cohort& cohort, const char* text);
void gap(Cohort* cohort, const char* text);

// Counts one more process or thread directory examined for every member of
// cohort against the bound of 32768 per member. Beyond it nothing more can
// be read, so it settles the member ("process inventory limit" when no gap
// came first) either way. Prunes the cohort.
void count(Cohort* cohort);

// Every target of a pass, found by its object: device and inode.
class Members {
 public:
  explicit Members(const std::vector<ScanTarget*>& targets);
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // The members not settled yet.
  Cohort open();

  // Marks the members of cohort as the ones that match() may settle.
  void mark(const Cohort& cohort);

  // Settles, as referenced with text, the marked members whose object is
  // device and inode, and prunes cohort when any was.
  void match(std::uint64_t device, std::uint64_t inode, const char* text, Cohort* cohort);

  // True when some member's object has this inode.
  bool anyInode(std::uint64_t inode) const;

 private:
  // A member's object, ordered by inode first: a mapping line is asked
  // about its inode before its device is read.
  struct Key {
    std::uint64_t inode;
    std::uint64_t device;
    Member* member;
    bool operator<(const Key& other) const;
  };

  std::vector<Member> members_;
  std::vector<Key> keys_;
  unsigned mark_ = 0;
};

}  // namespace device_artifact_lifecycle
