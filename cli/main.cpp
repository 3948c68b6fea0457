#include "cli/arguments.h"
#include "cli/dispatch.h"
#include "cli/usage.h"

int main(int argc, char** argv) {
  tarnwick::Invocation invocation;
  if (!tarnwick::parseArguments(argc, argv, &invocation)) {
    tarnwick::usage();
    return tarnwick::kExitUsage;
  }
  return tarnwick::dispatch(invocation);
}
