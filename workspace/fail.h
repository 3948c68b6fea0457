#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace task_workspace::detail {

// Stores text in *error when error is not null. Always returns false, so a
// failing primitive can end with `return fail(error, "...")`.
inline bool fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

// Like fail, with ": " and the description of the errno found on entry
// appended. errno is left as it was found.
inline bool systemFail(std::string* error, const char* text) {
  const int saved = errno;
  if (error != nullptr) {
    *error = text;
    *error += ": ";
    *error += std::strerror(saved);
  }
  errno = saved;
  return false;
}

}  // namespace task_workspace::detail
