#include "lifecycle/surrogate_escape.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace device_artifact_lifecycle {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kEscape[] = "\\udc";
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xbf;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0
// when none does. The ranges of the second byte are those of the Unicode
// standard's table of well-formed sequences: they exclude overlong forms,
// the surrogates U+D800 to U+DFFF and code points above U+10FFFF.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = kContinuationLow;
  unsigned char high = kContinuationHigh;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[at + i]);
    if (byte < low || byte > high) return 0;
    low = kContinuationLow;
    high = kContinuationHigh;
  }
  return length;
}

}  // namespace

std::size_t surrogateEscapePiece(std::string_view text, bool last, std::string* escaped) {
  // The longest well-formed sequence: a decision with that many bytes at
  // hand is the one the whole text would give.
  constexpr std::size_t kLongestSequence = 4;
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // A run of ASCII, the bulk of any report, is copied whole.
      std::size_t end = at + 1;
      // Eight bytes at a time while none has its high bit set.
      while (text.size() - end >= sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + end, sizeof word);
        if ((word & kHighBits) != 0) break;
        end += sizeof word;
      }
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      escaped->append(text.substr(at, end - at));
      at = end;
      continue;
    }
    if (!last && text.size() - at < kLongestSequence) break;
    const std::size_t length = sequenceLength(text, at);
    if (length != 0) {
      escaped->append(text.substr(at, length));
      at += length;
      continue;
    }
    *escaped += kEscape;
    *escaped += kHexDigits[byte >> 4];
    *escaped += kHexDigits[byte & 0x0f];
    ++at;
  }
  return at;
}

std::string surrogateEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  surrogateEscapePiece(text, true, &escaped);
  return escaped;
}

}  // namespace device_artifact_lifecycle
