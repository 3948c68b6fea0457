#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// The boot identity under procRoot without its trailing line ends; empty
// when it cannot be read.
std::string bootId(const Options& options);

// The n-th white-space-separated word (counting from 1) after the command
// name of a process stat line: the command name may hold ")" and blanks, so
// the words start two characters after the last ")". False when the line has
// no such word.
bool statWord(std::string_view line, std::size_t n, std::string_view* word);

// What reading a process's start time found.
enum class StartReading {
  kRead,        // the stat line was read and understood
  kAbsent,      // there is no entry for that process id
  kUnreadable,  // the entry is there but its stat line could not be read or understood
};

// The start time (field 22 of the stat line) of process pid under procRoot,
// in *start when kRead (untouched otherwise).
StartReading readProcessStart(const Options& options, int pid, std::uint64_t* start);

// readProcessStart's kRead: false when there is no such process or its stat
// line cannot be read or understood.
bool processStart(const Options& options, int pid, std::uint64_t* start);

}  // namespace device_artifact_lifecycle
