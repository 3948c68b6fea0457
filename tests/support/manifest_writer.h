#pragma once

#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"

namespace tarnwick_test {

// A digest of the right form that matches no content a test writes.
extern const char kForeignDigest[];

// The manifest text for entries, in the file format the tool reads.
std::string manifestJson(const std::vector<device_artifact_lifecycle::ManifestEntry>& entries);

// A retired entry with evidence for the artifact at path as it is now: its
// inspected identity with digest, or for anything that cannot be inspected
// (a link, a device, another user's file) its link status with the digest
// of its content where it has one, else kForeignDigest.
device_artifact_lifecycle::ManifestEntry retiredEntry(const std::string& path,
                                                      const std::string& evidence);

}  // namespace tarnwick_test
