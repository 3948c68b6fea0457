/*
 * Takes a test path to its inspected identity under a fixed hash limit, reporting a failed
 * inspection through a non-fatal gtest expectation.
 */
#include "tests/support/identities.h"

#include <gtest/gtest.h>

namespace tarnwick_test {

constexpr std::uint64_t kHashLimit = 1u << 20;

device_artifact_lifecycle::Identity inspectedIdentity(const std::string& path) {
  device_artifact_lifecycle::Identity identity;
  std::string error;
  // EXPECT_TRUE lets the function go on, so after a failure the caller still gets an Identity
  // back.
  EXPECT_TRUE(device_artifact_lifecycle::inspectIdentity(path, &identity, kHashLimit, &error))
      << path << ": " << error;
  return identity;
}

}  // namespace tarnwick_test
