// Base64 of the NF-e toolkit: the standard alphabet (A-Z a-z 0-9 + /) with
// '=' padding, as certificates, signed documents and digests travel.
//
// Decoding is lenient with layout: every character outside the alphabet
// (line breaks, spaces, tabs, any other byte) is skipped, and so is a '='
// where no padding can stand (the first or second place of a group).
// Decoding ends with the padding that completes a group ("xx==" or "xxx=");
// what follows it is ignored. It is strict with content: when the input ends
// inside a group (one to three characters left, padding missing or short),
// decoding throws nfe::Error.
//
// Both functions run in linear time, keep no state and are thread-safe.
#ifndef NFE_TOOLKIT_BASE64_H_
#define NFE_TOOLKIT_BASE64_H_

#include <string>
#include <string_view>

namespace nfe {

std::string Base64Encode(std::string_view bytes);
std::string Base64Decode(std::string_view text);

}  // namespace nfe

#endif  // NFE_TOOLKIT_BASE64_H_
