#pragma once

#include <rapidjson/document.h>

#include "lifecycle/json.h"
#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// Writes the six identity members ("path", "device", "inode", "bytes",
// "sha256", "directory") into the object the writer has open. Writer is a
// rapidjson writer over a string buffer or over an output stream.
template <typename Writer>
void writeIdentity(Writer& writer, const Identity& identity) {
  writer.Key("path");
  writeString(writer, identity.path);
  writer.Key("device");
  writer.Uint64(identity.device);
  writer.Key("inode");
  writer.Uint64(identity.inode);
  writer.Key("bytes");
  writer.Uint64(identity.bytes);
  writer.Key("sha256");
  writeString(writer, identity.sha256);
  writer.Key("directory");
  writer.Bool(identity.directory);
}

// Reads the six identity members of an object value. False when one is
// missing or of the wrong type, or when the path is not clean, the inode is
// 0 or the digest is neither empty nor 64 lowercase hexadecimal digits;
// *identity may then be partly filled.
bool parseIdentity(const rapidjson::Value& value, Identity* identity);

}  // namespace device_artifact_lifecycle
