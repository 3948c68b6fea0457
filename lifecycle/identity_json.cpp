/*
 * Rebuilds an Identity from parsed JSON in three stages: find and type-check all six members, copy
 * them, then test the copies. A missing or mistyped member therefore leaves the destination
 * untouched, while a bad value is noticed only after the copy.
 */
#include "lifecycle/identity_json.h"

#include "lifecycle/paths.h"
#include "lifecycle/sha256.h"

namespace device_artifact_lifecycle {
namespace {

// Empty passes as the digest of an unhashed identity. Upper case is refused because
// identityMatches compares digests as plain text, where "AB" and "ab" differ.
bool digestText(const std::string& digest) {
  if (digest.empty()) return true;
  if (digest.size() != kDigestLength) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool parseIdentity(const rapidjson::Value& value, Identity* identity) {
  if (!value.IsObject()) return false;
  const rapidjson::Value* path = member(value, "path");
  if (path == nullptr || !path->IsString()) return false;
  const rapidjson::Value* device = member(value, "device");
  if (device == nullptr || !device->IsUint64()) return false;
  const rapidjson::Value* inode = member(value, "inode");
  if (inode == nullptr || !inode->IsUint64()) return false;
  const rapidjson::Value* bytes = member(value, "bytes");
  if (bytes == nullptr || !bytes->IsUint64()) return false;
  const rapidjson::Value* sha256 = member(value, "sha256");
  if (sha256 == nullptr || !sha256->IsString()) return false;
  const rapidjson::Value* directory = member(value, "directory");
  if (directory == nullptr || !directory->IsBool()) return false;

  // Texts are taken as C strings: an escaped NUL ends them.
  identity->path = path->GetString();
  identity->device = device->GetUint64();
  identity->inode = inode->GetUint64();
  identity->bytes = bytes->GetUint64();
  identity->sha256 = sha256->GetString();
  identity->directory = directory->IsTrue();

  // Testing the copies judges what a NUL left of each text: a digest cut to 10 digits fails.
  return cleanPath(identity->path) && identity->inode != 0 && digestText(identity->sha256);
}

}  // namespace device_artifact_lifecycle
