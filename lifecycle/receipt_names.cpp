#include "lifecycle/receipt_names.h"

#include <cstddef>

namespace device_artifact_lifecycle {
namespace {

constexpr std::size_t kTagLength = 6;

constexpr std::size_t kReceiptPrefixLength = sizeof kReceiptPrefix - 1;
constexpr std::size_t kReceiptNameLength =
    kReceiptPrefixLength + kTagLength + sizeof kReceiptSuffix - 1;

// The alphabet randomName draws its tags from, so that every name this
// system makes for itself passes privateScratchName.
bool tagCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The receipt writer is outside this system and chooses its own middle
// characters, so only the frame of the name is fixed.
bool receiptRecordName(const std::string& name) {
  return name.size() == kReceiptNameLength &&
         name.compare(0, kReceiptPrefixLength, kReceiptPrefix) == 0 &&
         name.compare(kReceiptPrefixLength + kTagLength, std::string::npos, kReceiptSuffix) == 0;
}

}  // namespace

bool privateScratchName(const std::string& name, const std::string& prefix,
                        const std::string& suffix) {
  if (name.size() != prefix.size() + kTagLength + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(prefix.size() + kTagLength, suffix.size(), suffix) != 0) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + kTagLength; ++i) {
    if (!tagCharacter(name[i])) return false;
  }
  return true;
}

EntryKind classifyEntry(const std::string& name) {
  if (name == "." || name == ".." || name == kLockName) return EntryKind::kNotInventoried;
  static const std::string alias = std::string(kAliasPrefix) + "-";
  static const std::string write = std::string(kWritePrefix) + "-";
  static const std::string reap = std::string(kReapPrefix) + "-";
  if (privateScratchName(name, alias, "")) return EntryKind::kCreationAlias;
  if (privateScratchName(name, write, "")) return EntryKind::kRecordWriteResidue;
  if (privateScratchName(name, reap, kQuarantineSuffix)) return EntryKind::kQuarantineEntry;
  if (privateScratchName(name, reap, kReapRecordSuffix)) return EntryKind::kReapRecord;
  if (receiptRecordName(name)) return EntryKind::kReceiptRecord;
  return EntryKind::kUnrecognized;
}

std::string receiptName(const std::string& tag) {
  return kReceiptPrefix + tag + kReceiptSuffix;
}

}  // namespace device_artifact_lifecycle
