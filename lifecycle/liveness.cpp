#include "lifecycle/liveness.h"

#include <algorithm>
#include <vector>

#include "lifecycle/fail.h"
#include "lifecycle/proc_visibility.h"
#include "lifecycle/process_scan.h"
#include "lifecycle/reasons.h"

namespace device_artifact_lifecycle {
namespace {

constexpr char kOpenElsewhere[] = "open file description elsewhere";
constexpr char kLeaseBroken[] = "write lease broken by another open";

bool refer(std::string* reason, const char* text) {
  fail(reason, text);
  return true;
}

// One subject through the steps of the check: the first pass over the
// process tree, then the lease, then (when the lease leaves the answer open)
// a second pass. The group takes each step for all its subjects at once.
class SubjectCheck {
 public:
  SubjectCheck(const Options& options, const Subject& subject, bool hidden, std::string* reason)
      : subject_(subject), reason_(reason) {
    const Identity& identity = *subject.identity;
    held_ = subject.held.fd >= 0;
    refused_ = held_ && subject.held.taken == LeaseState::kRefused;
    const bool leaseKnownUnavailable = held_ && subject.held.taken == LeaseState::kUnavailable;
    leaseDecides_ = !identity.directory && !leaseKnownUnavailable;
    // With kernelProof the first pass goes on past what it cannot read and
    // the lease decides; where the lease says nothing, what could not be
    // read keeps the file as it does without kernelProof.
    const bool passGaps = options.kernelProof && (refused_ || leaseDecides_);
    if (hidden && !passGaps) {
      settle(kInventoryUnavailable);
      return;
    }
    first_.identity = &identity;
    first_.tables = leaseKnownUnavailable ? ThreadTables::kRead : ThreadTables::kSkip;
    first_.passGaps = passGaps;
    // A lease refused when the caller took it already answers; a reference
    // found names the holder instead.
    if (hidden && !refused_) first_.text = kInventoryUnavailable;
  }

  // The target of the first pass, or null when the subject is settled.
  ScanTarget* first() { return settled_ ? nullptr : &first_; }

  // After the first pass: the lease answers for a regular file the tree
  // shows no reference to.
  void afterFirst() {
    if (settled_) return;
    if (first_.keeps()) return settle(first_.text);
    if (refused_) return settle(kOpenElsewhere);
    if (!leaseDecides_) return settle(nullptr);
    switch (lease()) {
      case LeaseState::kHeld:
        // A descriptor opened with O_PATH takes no part in leases; in a
        // thread's own table only these tables show it. With kernel proof
        // what they cannot show is passed over as in the first pass.
        second_ = first_;
        second_.tables = ThreadTables::kOnly;
        second_.text = nullptr;
        return;
      case LeaseState::kRefused:
        return settle(held_ ? kLeaseBroken : kOpenElsewhere);
      case LeaseState::kUnavailable:
        break;
    }
    if (first_.passedGap()) return settle(first_.text);
    second_.identity = first_.identity;
    second_.tables = ThreadTables::kRead;
  }

  // The target of the second pass, or null when the subject is settled.
  ScanTarget* second() { return settled_ ? nullptr : &second_; }

  void afterSecond() {
    if (!settled_) settle(second_.keeps() ? second_.text : nullptr);
  }

 private:
  LeaseState lease() const {
    if (held_) return heldLeaseState(subject_.held.fd);
    if (subject_.directory >= 0) {
      return probeWriteLeaseAt(subject_.directory, subject_.name, *subject_.identity);
    }
    return probeWriteLease(*subject_.identity);
  }

  void settle(const char* text) {
    settled_ = true;
    if (text != nullptr) *reason_ = text;
  }

  const Subject& subject_;
  std::string* reason_;
  bool held_ = false;
  bool refused_ = false;
  bool leaseDecides_ = false;
  bool settled_ = false;
  ScanTarget first_;
  ScanTarget second_;
};

// One pass for the targets of the subjects that still need it.
template <typename Target>
void pass(const Options& options, const std::vector<int>& own, std::vector<SubjectCheck>* checks,
          Target target) {
  std::vector<ScanTarget*> targets;
  for (SubjectCheck& check : *checks) {
    if (ScanTarget* scanTarget = target(check)) targets.push_back(scanTarget);
  }
  if (!targets.empty()) scanProcesses(options.procRoot, own, targets);
}

bool one(const Options& options, const Subject& subject, std::string* reason) {
  std::vector<std::string> reasons;
  liveReferences(options, {subject}, &reasons);
  return !reasons[0].empty() && refer(reason, reasons[0].c_str());
}

}  // namespace

bool numeric(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool liveReference(const Options& options, const Identity& identity, std::string* reason) {
  return one(options, Subject{&identity, HeldLease{}, -1, std::string()}, reason);
}

bool liveReferenceAt(const Options& options, const Identity& identity, int directory,
                     const std::string& name, std::string* reason) {
  return one(options, Subject{&identity, HeldLease{}, directory, name}, reason);
}

bool liveReference(const Options& options, const Identity& identity, const HeldLease& held,
                   std::string* reason) {
  return one(options, Subject{&identity, held, -1, std::string()}, reason);
}

bool leaseBroken(const HeldLease& held, std::string* reason) {
  if (held.taken != LeaseState::kHeld || heldLeaseState(held.fd) == LeaseState::kHeld) return false;
  return refer(reason, kLeaseBroken);
}

void liveReferences(const Options& options, const std::vector<Subject>& subjects,
                    std::vector<std::string>* reasons) {
  reasons->assign(subjects.size(), std::string());
  if (subjects.empty()) return;
  const bool hidden = processesHidden(options);
  std::vector<int> own;
  std::vector<SubjectCheck> checks;
  checks.reserve(subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (subjects[i].held.fd >= 0) own.push_back(subjects[i].held.fd);
    checks.emplace_back(options, subjects[i], hidden, &(*reasons)[i]);
  }
  pass(options, own, &checks, [](SubjectCheck& check) { return check.first(); });
  for (SubjectCheck& check : checks) check.afterFirst();
  pass(options, own, &checks, [](SubjectCheck& check) { return check.second(); });
  for (SubjectCheck& check : checks) check.afterSecond();
}

}  // namespace device_artifact_lifecycle
