/*
 * Tracks which targets of one pass still need evidence, so that a single read can serve several of
 * them. Members owns the records, and open() hands out pointers to them. mark() must stamp a
 * cohort before match() looks an object up in the sorted keys. Whatever settles a member does so
 * in the shared record, so later calls of open() leave it out.
 */
#include "lifecycle/scan_members.h"

#include <algorithm>
#include <tuple>

namespace device_artifact_lifecycle {
namespace {

constexpr std::size_t kMaxProcesses = 32768;

constexpr char kInventoryLimit[] = "process inventory limit";

}  // namespace

void prune(Cohort* cohort) {
  cohort->erase(std::remove_if(cohort->begin(), cohort->end(),
                               [](const Member* member) { return member->settled; }),
                cohort->end());
}

void referenced(Member* member, const char* text) {
  member->target->text = text;
  member->target->found = true;
  member->settled = true;
}

// The first gap text stays, though referenced() still overwrites it when a reference turns up
// later.
void gap(const Cohort& cohort, const char* text) {
  for (Member* member : cohort) {
    if (member->target->text == nullptr) member->target->text = text;
    if (!member->target->passGaps) member->settled = true;
  }
}

void gap(Cohort* cohort, const char* text) {
  gap(*cohort, text);
  prune(cohort);
}

void count(Cohort* cohort) {
  for (Member* member : *cohort) {
    // The 32768th call still counts; the 32769th settles the member.
    if (member->tasks < kMaxProcesses) {
      ++member->tasks;
      continue;
    }
    if (member->target->text == nullptr) member->target->text = kInventoryLimit;
    member->settled = true;
  }
  prune(cohort);
}

bool Members::Key::operator<(const Key& other) const {
  return std::tie(inode, device) < std::tie(other.inode, other.device);
}

Members::Members(const std::vector<ScanTarget*>& targets) {
  members_.reserve(targets.size());
  for (ScanTarget* target : targets) {
    members_.push_back(Member{target, target->identity->directory});
  }
  // Keys point into members_, so they are built once it is full; growing it afterwards would leave
  // them dangling.
  keys_.reserve(members_.size());
  for (Member& member : members_) {
    keys_.push_back(Key{member.target->identity->inode, member.target->identity->device, &member});
  }
  std::sort(keys_.begin(), keys_.end());
}

Cohort Members::open() {
  Cohort cohort;
  for (Member& member : members_) {
    if (!member.settled) cohort.push_back(&member);
  }
  return cohort;
}

void Members::mark(const Cohort& cohort) {
  // A fresh number unmarks every earlier cohort without visiting its members.
  ++mark_;
  for (Member* member : cohort) member->mark = mark_;
}

void Members::match(std::uint64_t device, std::uint64_t inode, const char* text, Cohort* cohort) {
  // Ordering ignores the member pointer, so targets that share one object all fall in this range.
  const auto range = std::equal_range(keys_.begin(), keys_.end(), Key{inode, device, nullptr});
  bool found = false;
  for (auto key = range.first; key != range.second; ++key) {
    Member* member = key->member;
    if (member->mark != mark_ || member->settled) continue;
    referenced(member, text);
    found = true;
  }
  if (found) prune(cohort);
}

bool Members::anyInode(std::uint64_t inode) const {
  // Device 0 sorts first, so this lands on the inode's first key if it has one.
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), Key{inode, 0, nullptr});
  return at != keys_.end() && at->inode == inode;
}

}  // namespace device_artifact_lifecycle
