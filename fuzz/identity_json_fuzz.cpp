// The identity members of a JSON object: whatever parses must write back and
// parse again to the same identity.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"
#include "lifecycle/paths.h"

using device_artifact_lifecycle::Identity;

// Sends the input through parseJson and parseIdentity, writes the accepted identity out and reads
// that text with the same two parsers. Refused input ends the run quietly; after acceptance, a
// text that fails to parse or a member that differs is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rapidjson::Document document;
  if (!device_artifact_lifecycle::parseJson(std::string(reinterpret_cast<const char*>(data), size),
                                            &document)) {
    return 0;
  }
  Identity identity;
  if (!device_artifact_lifecycle::parseIdentity(document, &identity)) return 0;
  // Checked before anything is written, so an unclean path is reported as the reader's fault and
  // not as a failed round trip.
  tarnwick_fuzz::require(device_artifact_lifecycle::cleanPath(identity.path),
                         "an accepted identity has a clean path");

  rapidjson::StringBuffer buffer;
  device_artifact_lifecycle::JsonWriter writer(buffer);
  // writeIdentity adds members to an object that is already open, so the braces are written here.
  writer.StartObject();
  device_artifact_lifecycle::writeIdentity(writer, identity);
  writer.EndObject();
  rapidjson::Document again;
  Identity reread;
  // The && keeps parseIdentity from running on a document that did not parse. The text goes back
  // exactly as the writer left it, while inspectionJson passes its own through surrogateEscape.
  tarnwick_fuzz::require(device_artifact_lifecycle::parseJson(
                             std::string(buffer.GetString(), buffer.GetSize()), &again) &&
                             device_artifact_lifecycle::parseIdentity(again, &reread),
                         "a written identity parses again");
  tarnwick_fuzz::require(reread.path == identity.path && reread.device == identity.device &&
                             reread.inode == identity.inode && reread.bytes == identity.bytes &&
                             reread.sha256 == identity.sha256 &&
                             reread.directory == identity.directory,
                         "an identity survives writing and reading unchanged");
  return 0;
}
