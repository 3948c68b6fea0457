#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace device_artifact_lifecycle {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes text as one JSON string with every one of its bytes, NUL bytes
// included. Writer is a rapidjson writer over a string buffer or over an
// output stream.
template <typename Writer>
void writeString(Writer& writer, const std::string& text) {
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// Parses text as one strict JSON document (nothing but white space after
// the root value). The parser is iterative, so a deeply nested input cannot
// exhaust the stack.
inline bool parseJson(const std::string& text, rapidjson::Document* document) {
  document->Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(text.data(),
                                                                                  text.size());
  return !document->HasParseError();
}

// The first member of that name in an object, or null; later duplicates are
// ignored.
inline const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
  const auto found = object.FindMember(name);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

}  // namespace device_artifact_lifecycle
