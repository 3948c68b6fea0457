#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace device_artifact_lifecycle {

// Returns text with every byte that is not part of a well-formed UTF-8
// sequence (no overlong forms, no encoded surrogates, nothing above U+10FFFF)
// replaced by the six characters "\udc" and the byte in two lowercase
// hexadecimal digits; everything else is copied unchanged. Applied to JSON
// text, where such bytes stand only inside strings, the result is valid
// UTF-8 JSON in which the byte reads as the lone surrogate U+DC80 to U+DCFF:
// the surrogate-escape convention, which gives a consumer the exact bytes
// back (in Python, os.fsencode of the decoded string).
std::string surrogateEscape(std::string_view text);

// The same escape for text that arrives in pieces: appends the escaped form
// of a prefix of text to *escaped and returns that prefix's length. Unless
// last, a sequence that the piece may cut short (fewer than four bytes left,
// the first of them not ASCII) is left over, for the caller to put in front
// of the next piece; the pieces then give exactly surrogateEscape of their
// whole. With last, all of text is consumed.
std::size_t surrogateEscapePiece(std::string_view text, bool last, std::string* escaped);

}  // namespace device_artifact_lifecycle
