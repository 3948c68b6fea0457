/*
 * Turns a command line into a Request, driven by a table that gives each command its options and
 * its number of positional arguments. parseRequest() finds the row first, because each later
 * argument is checked against it. Option names become bits, and applyOption() converts and stores
 * the value. Parsing stops at the first error and leaves the request partly filled. Positional
 * arguments are appended, so the caller should pass a fresh Request.
 */
#include "receipt_cli/arguments.h"

#include <cstring>

#include "frontend/number.h"

namespace tarnwick_receipt {
namespace {

// The operation owner must be a process that a receipt can name: the reader
// refuses process ids below 2.
constexpr std::uint64_t kMinOwner = 2;
// The largest 32-bit signed value, so the cast to int in applyOption() keeps the number intact.
constexpr std::uint64_t kMaxOwner = 2147483647;

// One bit each, so that a form can hold its accepted options as a mask.
enum Option : unsigned {
  kOwner = 1u << 0,
  kMode = 1u << 1,
  kPhase = 1u << 2,
  kReference = 1u << 3,
  kReceiptRoot = 1u << 4,
  kTmpRoot = 1u << 5,
  kLockWait = 1u << 6,
};

struct Form {
  const char* command;
  std::size_t positional;
  unsigned options;
  bool ownerRequired;
};

const Form kForms[] = {
    {"create", 1, kOwner | kMode | kReference | kReceiptRoot | kTmpRoot | kLockWait, true},
    {"record", 1, kOwner | kPhase | kReference | kReceiptRoot | kTmpRoot | kLockWait, true},
    {"phase", 2, kReceiptRoot | kTmpRoot | kLockWait, false},
    // drop reads no artifact, but takes the tmp root as every command does,
    // so that a script can pass the same roots to every command.
    {"drop", 1, kReceiptRoot | kTmpRoot | kLockWait, false},
};

const Form* formOf(const std::string& command) {
  for (const Form& form : kForms) {
    if (command == form.command) return &form;
  }
  return nullptr;
}

// An unknown name gives 0, which shares no bit with any form, so the caller's mask test refuses it
// too.
unsigned optionOf(const std::string& name) {
  if (name == "--owner") return kOwner;
  if (name == "--mode") return kMode;
  if (name == "--phase") return kPhase;
  if (name == "--reference") return kReference;
  if (name == "--receipt-root") return kReceiptRoot;
  if (name == "--tmp-root") return kTmpRoot;
  if (name == "--lock-wait") return kLockWait;
  return 0;
}

// Checking the bound after every digit also keeps value from overflowing: 777 ends at 511 and
// passes, while 1000 reaches 512 and fails. *mode is written only on success.
bool octalMode(const char* text, mode_t* mode) {
  if (*text == '\0') return false;
  mode_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '7') return false;
    value = value * 8 + static_cast<mode_t>(*c - '0');
    if (value > kMaxMode) return false;
  }
  *mode = value;
  return true;
}

bool applyOption(unsigned option, const char* value, Request* request) {
  std::uint64_t number = 0;
  switch (option) {
    case kOwner:
      if (!tarnwick_frontend::number(value, kMaxOwner, &number) || number < kMinOwner) return false;
      request->owner = static_cast<int>(number);
      return true;
    case kMode:
      return octalMode(value, &request->mode);
    case kPhase:
      request->phase = value;
      return true;
    case kReference:
      request->reference = value;
      return true;
    case kReceiptRoot:
      request->options.receiptRoot = value;
      return true;
    case kTmpRoot:
      request->options.tmpRoot = value;
      return true;
    case kLockWait:
      if (!tarnwick_frontend::number(value, kMaxLockWait, &number)) return false;
      request->lockWait = std::chrono::seconds(number);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool parseRequest(int argc, const char* const* argv, Request* request) {
  if (argc < 2) return false;
  request->command = argv[1];
  const Form* form = formOf(request->command);
  if (form == nullptr) return false;
  for (int i = 2; i < argc; ++i) {
    const char* argument = argv[i];
    // A single dash does not make an option: -x is positional, while a bare -- is refused as an
    // unknown name.
    if (std::strncmp(argument, "--", 2) != 0) {
      // As for tarnwick, an empty argument counts as absent.
      if (*argument != '\0') request->positional.emplace_back(argument);
      continue;
    }
    const unsigned option = optionOf(argument);
    // The next argument is taken as the value even when it starts with dashes, so --reference
    // --mode stores "--mode" as the reference.
    if ((option & form->options) == 0 || i + 1 >= argc) return false;
    if (!applyOption(option, argv[++i], request)) return false;
  }
  // Zero can only mean that no owner was given, since applyOption() refuses numbers below 2.
  if (form->ownerRequired && request->owner == 0) return false;
  return request->positional.size() == form->positional;
}

}  // namespace tarnwick_receipt
