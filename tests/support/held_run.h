#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_tree.h"

namespace tarnwick_test {

// A place to hold a traced run: the occurrence-th call of a system call.
struct HoldPoint {
  std::string call;
  int occurrence = 0;
};

// The point of the first call named call whose line in a trace written with
// "strace -f -y" contains every one of words (file names, or paths shown
// for descriptors); occurrence 0 when there is none.
HoldPoint findHoldPoint(const std::string& trace, const std::string& call,
                        const std::vector<std::string>& words);

// Runs program with args under "strace -f -y -qq" (with input on standard
// input) and returns its trace, for finding hold points.
std::string traceOf(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input = "");

// A run of program under strace that holds it, on entry, in the call of a
// hold point for a while, so that the test can act meanwhile (send it a
// signal, say). The destructor waits for the run to end.
class HeldRun {
 public:
  HeldRun(const std::string& program, const std::vector<std::string>& args, const HoldPoint& point,
          const std::string& input = "");
  // The same, held at each of points in turn; each must name another call.
  HeldRun(const std::string& program, const std::vector<std::string>& args,
          const std::vector<HoldPoint>& points);
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Waits until the program sits in the held call (of points, the one at
  // index); false when the run ended first.
  bool reached(std::size_t index = 0);
  // True while the program still sits in that call, without waiting.
  bool holding(std::size_t index = 0);
  // Sends signal to the traced program itself, not to strace.
  bool signal(int number);
  // Waits for the run and collects its status and output.
  CommandResult finish();

 private:
  // Reads what strace has added to the trace since the last look.
  void readTrace();

  TempTree capture_;
  std::vector<HoldPoint> points_;
  // Of the trace read so far: the calls of each hold point in its complete
  // lines, how many bytes were read, and the line still being written.
  std::vector<int> calls_;
  std::size_t traceRead_ = 0;
  std::string unfinished_;
  pid_t tracer_ = -1;
  int wstatus_ = 0;
  bool finished_ = false;
};

}  // namespace tarnwick_test
