/*
 * Composes the short usage text and the full help from shared pieces, kForms and notes, so a
 * change to either shows in both. usage writes to standard error, while help returns a string and
 * leaves the printing to its caller. Limits and defaults come from constants and a default
 * Request, but the phase names and exit statuses are literal text that must be kept in step by
 * hand.
 */
#include "receipt_cli/usage.h"

#include <cstdio>
#include <string>

#include "receipt_cli/arguments.h"

namespace tarnwick_receipt {
namespace {

// Ends in a newline because both users append the next line directly.
constexpr char kForms[] =
    "usage: tarnwick-receipt create PATH --owner PID [--mode OCTAL] [--reference TEXT] "
    "[--receipt-root PATH] [--tmp-root PATH]\n"
    "       tarnwick-receipt record PATH --owner PID [--phase PHASE] [--reference TEXT] "
    "[--receipt-root PATH] [--tmp-root PATH]\n"
    "       tarnwick-receipt phase LEASE PHASE [--receipt-root PATH] [--tmp-root PATH]\n"
    "       tarnwick-receipt drop LEASE [--receipt-root PATH]\n";

std::string notes() {
  return "Every command also takes [--lock-wait SECONDS]: while a cleanup holds the receipt "
         "root's\n"
         "lock, wait up to that long for it (default " +
         std::to_string(kDefaultLockWait) + ", 1 to " + std::to_string(kMaxLockWait) +
         ") instead of failing at once.\n"
         "create reads the artifact's content from standard input. PHASE is writing, ready,\n"
         "pm_active, pm_finished or recovery.\n";
}

// Pads to four digits, so mode 0600 gives "0600" and mode 0 gives "0000". The buffer holds seven
// digits and the terminator, and snprintf cuts off anything longer.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace

void usage() {
  // The joined string is a temporary that lives until the end of this statement, long enough for
  // fputs to read it.
  std::fputs((kForms + notes()).c_str(), stderr);
}

std::string help() {
  // The defaults are those of a request that sets nothing.
  const Request defaults;
  // The --help form is added only here, so the short usage text does not list it. One operand must
  // be a std::string, since two character arrays cannot be joined with +.
  return kForms + std::string("       tarnwick-receipt --help | -h | --version\n") + notes() +
         "\n"
         "Commands:\n"
         "  create PATH          make the new file PATH from standard input, with its receipt\n"
         "  record PATH          write a receipt for the existing artifact PATH\n"
         "  phase LEASE PHASE    rewrite the phase of receipt LEASE\n"
         "  drop LEASE           remove receipt LEASE; the artifact stays\n"
         "\n"
         "Options:\n"
         "  --owner PID          the running process whose end frees the artifact, not PID 1\n"
         "  --mode OCTAL         permission bits of the created file, up to " +
         octal(kMaxMode) + " (default " + octal(defaults.mode) +
         ")\n"
         "  --phase PHASE        the phase of a recorded artifact (default " +
         defaults.phase +
         ")\n"
         "  --reference TEXT     an explicit recovery reference (default none)\n"
         "  --receipt-root PATH  the private receipt root (default " +
         defaults.options.receiptRoot +
         ")\n"
         "  --tmp-root PATH      the managed temporary root (default " +
         defaults.options.tmpRoot +
         ")\n"
         "  --lock-wait SECONDS  the longest wait for the receipt root's lock, 1 to " +
         std::to_string(kMaxLockWait) + " (default " + std::to_string(defaults.lockWait.count()) +
         ")\n"
         "  --help, -h           print this help\n"
         "  --version            print the version\n"
         "\n"
         "Exit status: 0 done, 1 failed or interrupted (what create made is removed),\n"
         "64 usage error. See tarnwick-receipt(1).";
}

}  // namespace tarnwick_receipt
