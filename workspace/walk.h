#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "workspace/fd.h"

namespace task_workspace::detail {

inline constexpr std::size_t kMaxPathBytes = 4096;

// Why a path is not clean, if it is not.
enum class PathFault {
  kNone,             // clean
  kNotAbsolute,      // empty, relative, "/" alone, a trailing slash, or 4096 bytes or more
  kUnsafeComponent,  // an empty, "." or ".." component, or one with a line feed or carriage return
};

// Judges path against the clean-path rules: absolute, shorter than 4096
// bytes, no trailing slash, and no empty, "." or ".." component and no line
// feed or carriage return in any component. Paths are accepted or refused,
// never normalised.
inline PathFault pathFault(const std::string& path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
      path.size() >= kMaxPathBytes) {
    return PathFault::kNotAbsolute;
  }
  for (std::size_t begin = 1; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::size_t length = end - begin;
    if (length == 0 || (length == 1 && path[begin] == '.') ||
        (length == 2 && path[begin] == '.' && path[begin + 1] == '.')) {
      return PathFault::kUnsafeComponent;
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (path[i] == '\n' || path[i] == '\r') return PathFault::kUnsafeComponent;
    }
    begin = end + 1;
  }
  return PathFault::kNone;
}

// True for a clean path (see pathFault).
inline bool cleanPath(const std::string& path) {
  return pathFault(path) == PathFault::kNone;
}

// Walks from the directory top (whose descriptor it takes over) through
// every component of the clean path but the last, opening each as a
// directory without following links, and stores the last component in
// *name. Returns the parent directory's descriptor, owned by the caller, or
// -1 with errno that of the failed open. Holds at most two descriptors at a
// time.
inline int descend(Fd top, const std::string& path, std::string* name) {
  Fd current = std::move(top);
  std::size_t start = 1;
  for (std::size_t slash = path.find('/', start); slash != std::string::npos;
       slash = path.find('/', start)) {
    const std::string component = path.substr(start, slash - start);
    Fd next(::openat(current.get(), component.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return -1;
    current = std::move(next);
    start = slash + 1;
  }
  *name = path.substr(start);
  return current.release();
}

// Opens the parent directory of a clean path by a walk from "/" (see
// descend) and stores the final component in *name (which must not be
// null). Returns the descriptor, owned by the caller, or -1 with errno set
// (EINVAL for a path that is not clean, else that of the failed open).
inline int openParent(const std::string& path, std::string* name) {
  if (!cleanPath(path)) {
    errno = EINVAL;
    return -1;
  }
  Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return -1;
  return descend(std::move(top), path, name);
}

}  // namespace task_workspace::detail
