#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

#include "workspace/fail.h"
#include "workspace/fd.h"
#include "workspace/retry.h"

namespace task_workspace::detail {

// The characters of a random name. A byte selects the character at its value
// modulo the alphabet's size, so the order is part of the names' shape.
inline constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kAlphabetSize = sizeof alphabet - 1;
inline constexpr std::size_t kRandomNameBytes = 6;
inline constexpr char kRandomSource[] = "/dev/urandom";

using RandomBytes = std::array<unsigned char, kRandomNameBytes>;

// prefix, "-", then one character of alphabet per byte, in order.
inline std::string nameFromBytes(const std::string& prefix, const RandomBytes& bytes) {
  std::string name = prefix + "-";
  for (const unsigned char byte : bytes) name += alphabet[byte % kAlphabetSize];
  return name;
}

// Draws a name as randomName does, reading the bytes from source: short
// reads are continued and interrupted reads repeated. On false *name is left
// unchanged and the descriptor stays open.
inline bool randomNameFrom(int source, const std::string& prefix, std::string* name,
                           std::string* error) {
  RandomBytes bytes{};
  std::size_t received = 0;
  while (received < bytes.size()) {
    const ssize_t got =
        retry([&] { return ::read(source, bytes.data() + received, bytes.size() - received); });
    if (got < 0) return systemFail(error, "read workspace randomness");
    // An early end of the source sets no errno of its own; name it rather than
    // describe whatever an earlier call left behind.
    if (got == 0) {
      errno = EIO;
      return systemFail(error, "read workspace randomness");
    }
    received += static_cast<std::size_t>(got);
  }
  *name = nameFromBytes(prefix, bytes);
  return true;
}

// The random source, open for randomNameFrom: one open serves every name a
// caller draws. Below 0, with *error set, when it cannot be opened.
inline Fd openRandomSource(std::string* error) {
  Fd source(::open(kRandomSource, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) systemFail(error, "open workspace randomness");
  return source;
}

// Replaces *name with prefix, "-" and six characters of alphabet drawn from
// "/dev/urandom", e.g. "reap-" + six characters. Whether the name is free is
// for the caller to find out where it uses it. On false *name is unchanged
// and no descriptor is left open.
inline bool randomName(const std::string& prefix, std::string* name, std::string* error) {
  const Fd source = openRandomSource(error);
  return source.get() >= 0 && randomNameFrom(source.get(), prefix, name, error);
}

}  // namespace task_workspace::detail
