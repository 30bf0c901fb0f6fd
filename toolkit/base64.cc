/*
 * Converts between bytes and Base64 text by moving bits through an integer, three bytes against
 * four characters of six bits. Encoding indexes the alphabet directly; decoding uses the reverse
 * table built from that same alphabet at compile time, so the two cannot drift apart. The decoder
 * holds at most one unfinished group, and what remains of it at the end decides between success
 * and an Error.
 */
#include "toolkit/base64.h"

#include <array>
#include <cstdint>

#include "toolkit/error.h"

namespace nfe {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers are negative, so they cannot collide with the values 0 to 63, and they fit the
// table's int8_t.
constexpr int kSkip = -1;
constexpr int kPad = -2;

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kSkip;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  t['='] = kPad;
  return t;
}

constexpr std::array<int8_t, 256> kTable = MakeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int count = 0;  // alphabet characters in the current group
  int pads = 0;   // padding characters seen in the current group
  // The unsigned type matters: a byte above 127 in a signed char would be a negative index into
  // the table.
  for (unsigned char c : text) {
    int v = kTable[c];
    if (v == kSkip) continue;
    if (v == kPad) {
      // One character carries only six bits, less than a byte, so padding makes sense from the
      // second character on.
      if (count < 2) continue;  // no padding can stand here: skipped
      ++pads;
      if (count + pads == 4) break;  // the group is complete: the end
      continue;
    }
    // An alphabet character after a lone '=' as in "Zg=a" is refused, not taken as the group's
    // third character.
    if (pads > 0) {
      throw Error("Base64 inválido: dados após o preenchimento (=) incompleto");
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      count = 0;
    }
  }
  // The input ended on a group boundary, or held no alphabet characters.
  if (count == 0) return out;
  if (count + pads != 4) {
    throw Error("Base64 inválido: o último grupo está incompleto");
  }
  // Two characters hold 12 bits, of which the lowest 4 are filler: "Zg" is 25 and 32, so acc is
  // 1632, and 1632 >> 4 is 102, the letter f.
  if (count == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else {  // count == 3
    // Three characters hold 18 bits: two bytes and 2 filler bits, which are dropped.
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

}  // namespace nfe
