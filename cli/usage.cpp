/*
 * Keeps the command summary in one constant and gives it out in two ways. usage() writes it to
 * standard error as it is, and help() puts it at the head of a longer text that it returns without
 * printing. A change to the summary therefore reaches both.
 */
#include "cli/usage.h"

#include <cstdio>

#include "cli/arguments.h"

namespace tarnwick {
namespace {

// The text ends in a newline, so usage() adds none and help() can append its next line directly.
// The literals join, so the --max-entries and --max-bytes pieces print as one line.
constexpr char kUsage[] =
    "usage: tarnwick inspect PATH | scan [MANIFEST] | apply MANIFEST | reconcile\n"
    "       [--tmp-root PATH] [--receipt-root PATH] [--protect PATH] [--max-entries N] "
    "[--max-bytes N]\n"
    "       [--kernel-proof]\n";

}  // namespace

void usage() {
  std::fputs(kUsage, stderr);
}

std::string help() {
  // A default-constructed Options supplies the defaults shown below, so a default changed there
  // needs no edit here. The upper bounds come from the limit constants in the same way.
  const device_artifact_lifecycle::Options defaults;
  return std::string(kUsage) +
         "       tarnwick --help | -h | --version\n"
         "\n"
         "Commands:\n"
         "  inspect PATH         print the identity of one artifact as a one-entry manifest\n"
         "  scan [MANIFEST]      report what apply would do with each entry; change nothing\n"
         "  apply MANIFEST       remove the verified, retired artifacts that MANIFEST names\n"
         "  reconcile            settle every entry of the receipt root\n"
         "\n"
         "Options:\n"
         "  --tmp-root PATH      the managed temporary root (default " +
         defaults.tmpRoot +
         ")\n"
         "  --receipt-root PATH  the private receipt root (default " +
         defaults.receiptRoot +
         ")\n"
         "  --protect PATH       never remove PATH, what it holds or what holds it (repeatable)\n"
         "  --max-entries N      entry limit of the manifest and every listing, 1 to " +
         std::to_string(kMaxEntriesLimit) + " (default " + std::to_string(defaults.maxEntries) +
         ")\n"
         "  --max-bytes N        hash limit of a file and of a pass, 1 to " +
         std::to_string(kMaxBytesLimit) + " (default " + std::to_string(defaults.maxBytes) +
         ")\n"
         "  --kernel-proof       let a write lease the kernel grants on a regular file\n"
         "                       outweigh process evidence that cannot be read\n"
         "  --help, -h           print this help\n"
         "  --version            print the version\n"
         "\n"
         "Exit status: 0 settled, 1 failed or interrupted (the report is still printed),\n"
         "2 something left unsettled, 64 usage or manifest error. See tarnwick(1).";
}

}  // namespace tarnwick
