#pragma once

#include <functional>

namespace tarnwick_test {

// Runs call in a forked child that an alarm ends after seconds, and waits
// for it. True when the child returned in time, with the call's result in
// *result. A test binary runs as process 1 of its PID namespace, which
// ignores an unhandled SIGALRM, so an alarm on the test itself would not end
// a call that blocks; the child is an ordinary process.
bool finishesWithin(unsigned seconds, const std::function<bool()>& call, bool* result);

}  // namespace tarnwick_test
