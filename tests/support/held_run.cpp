#include "tests/support/held_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "workspace/fd.h"
#include "workspace/retry.h"

extern char** environ;

namespace tarnwick_test {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::retry;

// How long the program waits in the held call, in microseconds, and how
// often the test looks whether it has got there.
constexpr int kHoldMicroseconds = 600000;
constexpr std::chrono::milliseconds kPollInterval{5};
// How much of the trace one read takes.
constexpr std::size_t kTraceBlock = 65536;
// LeakSanitizer cannot run under a tracer; in the sanitizer build it would
// fail every traced run at its exit.
constexpr char kNoLeakCheck[] = "ASAN_OPTIONS=detect_leaks=0";

// A trace line with the leading process id gone; empty when nothing else
// is left.
std::string callText(const std::string& line) {
  const std::size_t at = line.find_first_not_of("0123456789 ");
  return at == std::string::npos ? std::string() : line.substr(at);
}

// The lines of a trace that are calls, with the leading process id gone.
std::vector<std::string> callLines(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    std::string call = callText(line);
    if (!call.empty()) lines.push_back(std::move(call));
  }
  return lines;
}

bool callOf(const std::string& line, const std::string& call) {
  return line.compare(0, call.size(), call) == 0 && line.size() > call.size() &&
         line[call.size()] == '(';
}

pid_t spawnTraced(const std::vector<std::string>& strace, const std::string& in,
                  const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : strace) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "strace", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start strace");
  return pid;
}

std::vector<std::string> straceArgs(const std::string& trace, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> command = {"strace", "-f", "-y", "-qq", "-o", trace, "-E", kNoLeakCheck};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back("--");
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// One delay on entry per hold point.
std::vector<std::string> injections(const std::vector<HoldPoint>& points) {
  std::vector<std::string> options;
  for (const HoldPoint& point : points) {
    options.push_back("-e");
    options.push_back("inject=" + point.call + ":delay_enter=" + std::to_string(kHoldMicroseconds) +
                      ":when=" + std::to_string(point.occurrence));
  }
  return options;
}

}  // namespace

HoldPoint findHoldPoint(const std::string& trace, const std::string& call,
                        const std::vector<std::string>& words) {
  int occurrence = 0;
  for (const std::string& line : callLines(trace)) {
    if (!callOf(line, call)) continue;
    ++occurrence;
    bool all = true;
    for (const std::string& word : words) all = all && line.find(word) != std::string::npos;
    if (all) return {call, occurrence};
  }
  return {call, 0};
}

std::string traceOf(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input) {
  TempTree capture;
  const std::string trace = capture.at("trace");
  std::vector<std::string> command = straceArgs(trace, program, args, {});
  command.erase(command.begin());
  const CommandResult result = runProgramWithInput("strace", command, input);
  if (result.status != 0 && result.status != 1 && result.status != 2) return "";
  return readFile(trace);
}

HeldRun::HeldRun(const std::string& program, const std::vector<std::string>& args,
                 const HoldPoint& point, const std::string& input)
    : points_{point}, calls_(1, 0) {
  tracer_ = spawnTraced(straceArgs(capture_.at("trace"), program, args, injections(points_)),
                        capture_.file("in", input), capture_.at("out"), capture_.at("err"));
}

HeldRun::HeldRun(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<HoldPoint>& points)
    : points_(points), calls_(points.size(), 0) {
  tracer_ = spawnTraced(straceArgs(capture_.at("trace"), program, args, injections(points_)),
                        capture_.file("in", ""), capture_.at("out"), capture_.at("err"));
}

HeldRun::~HeldRun() {
  if (!finished_) finish();
}

bool HeldRun::reached(std::size_t index) {
  while (true) {
    if (::waitpid(tracer_, &wstatus_, WNOHANG) != 0) {
      finished_ = true;
      return false;
    }
    if (holding(index)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool HeldRun::holding(std::size_t index) {
  readTrace();
  // strace writes a call's name and arguments on entry and its result on
  // exit: while the program is held, the trace ends with the occurrence-th
  // line of that call, unfinished.
  const HoldPoint& point = points_[index];
  const std::string last = callText(unfinished_);
  return callOf(last, point.call) && last.find(" = ") == std::string::npos &&
         calls_[index] + 1 == point.occurrence;
}

void HeldRun::readTrace() {
  // Each look reads only what strace has added since the last. Reading and
  // splitting the whole trace (over half a megabyte late in a run of some 66
  // artifacts) took the sanitizer build up to a third of a second a look on
  // a loaded machine, more than half the hold: the hold could pass between
  // two looks, and the run then went on unstopped.
  const Fd trace(::open(capture_.at("trace").c_str(), O_RDONLY | O_CLOEXEC));
  if (trace.get() < 0) return;
  char block[kTraceBlock];
  while (true) {
    const ssize_t got = retry(
        [&] { return ::pread(trace.get(), block, sizeof block, static_cast<off_t>(traceRead_)); });
    if (got <= 0) break;
    traceRead_ += static_cast<std::size_t>(got);
    unfinished_.append(block, static_cast<std::size_t>(got));
  }
  std::size_t start = 0;
  for (std::size_t end = unfinished_.find('\n'); end != std::string::npos;
       start = end + 1, end = unfinished_.find('\n', start)) {
    const std::string line = callText(unfinished_.substr(start, end - start));
    for (std::size_t i = 0; i < points_.size(); ++i) {
      calls_[i] += callOf(line, points_[i].call) ? 1 : 0;
    }
  }
  unfinished_.erase(0, start);
}

bool HeldRun::signal(int number) {
  // strace's only child is the traced program.
  const std::string children = readFile("/proc/" + std::to_string(tracer_) + "/task/" +
                                        std::to_string(tracer_) + "/children");
  const pid_t program = static_cast<pid_t>(std::atoi(children.c_str()));
  return program > 0 && ::kill(program, number) == 0;
}

CommandResult HeldRun::finish() {
  CommandResult result;
  if (!finished_) {
    while (::waitpid(tracer_, &wstatus_, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
  }
  // strace ends with the traced program's status, or the signal that ended
  // it as 128 + its number.
  result.status = WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : 128 + WTERMSIG(wstatus_);
  result.out = readFile(capture_.at("out"));
  result.err = readFile(capture_.at("err"));
  return result;
}

}  // namespace tarnwick_test
