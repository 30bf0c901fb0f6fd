/*
 * Turns text and layout requests into printer bytes, appended to one buffer in the order of the
 * calls. Text goes through two passes, first dropping control characters from the UTF-8 and then
 * mapping each character to one byte of the code page. A QR symbol is a run of settings, data and
 * print commands sharing one framing helper. The printer must receive init() before any accented
 * text, because that selects the table the bytes are written for.
 */
#include "modules/printer/escpos.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "toolkit/texto_nfe.h"

namespace korvana::printer {
namespace {

constexpr char ESC = 0x1B;
constexpr char GS = 0x1D;
constexpr char LF = 0x0A;
constexpr char kCodePage860 = 3;  // ESC t 3: PC860 (Portuguese)
// The most digits the largest QR symbol holds. With three more bytes counted by qr_function the
// length is at most 7092, which fits its two length bytes.
constexpr size_t kQrMaxData = 7089;

// The code points of bytes 0x80-0xFF in code page 860 (IBM's Portuguese
// code page); bytes below 0x80 are ASCII.
constexpr char32_t kCp860High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E3, 0x00E0, 0x00C1, 0x00E7,
    0x00EA, 0x00CA, 0x00E8, 0x00CD, 0x00D4, 0x00EC, 0x00C3, 0x00C2,
    0x00C9, 0x00C0, 0x00C8, 0x00F4, 0x00F5, 0x00F2, 0x00DA, 0x00F9,
    0x00CC, 0x00D5, 0x00DC, 0x00A2, 0x00A3, 0x00D9, 0x20A7, 0x00D3,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00D2, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The CP860 byte of a code point, or '?' when the code page lacks it.
char cp860_byte(char32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  // The position in the table gives the byte: U+00E3 is at index 4, so it becomes 0x84.
  for (int i = 0; i < 128; ++i)
    if (kCp860High[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

// One GS ( k function for the QR symbol: cn 49, fn, parameters.
void qr_function(std::string& out, char fn, std::string_view params) {
  // The length counts cn and fn besides the parameters and goes low byte first: 1001 parameter
  // bytes give 1003 = 0x03EB, sent as EB 03.
  const size_t len = params.size() + 2;
  out += GS;
  out += '(';
  out += 'k';
  out += static_cast<char>(len & 0xFF);
  out += static_cast<char>((len >> 8) & 0xFF);
  out += static_cast<char>(49);
  out += fn;
  out.append(params);
}

}  // namespace

std::string without_control_characters(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 && c != '\n' && c != '\r') continue;
    if (c == 0x7F) continue;
    // C1 controls are the pairs C2 80 to C2 9F. The lead byte has to be checked, as 0x83 also ends
    // "Ã" (C3 83); C2 BA, "º", is kept.
    if (c == 0xC2 && i + 1 < utf8.size()) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Together with the loop's own step this skips both bytes of the pair.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string to_cp860(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    // A character CP860 lacks: one '?' for the whole sequence; a byte that
    // does not start well-formed UTF-8: one '?' for that byte.
    char32_t cp = 0;
    // A length of 0 means no well-formed sequence starts here; stepping one byte then keeps the
    // loop moving and retries at the next byte.
    const size_t len = nfe::DecodificarUtf8(utf8, i, &cp);
    out += len == 0 ? '?' : cp860_byte(cp);
    i += len == 0 ? 1 : len;
  }
  return out;
}

// The reset comes first because it restores the printer's default character table, which would
// undo the selection.
EscPos& EscPos::init() {
  out_ += ESC;
  out_ += '@';
  out_ += ESC;
  out_ += 't';
  out_ += kCodePage860;
  return *this;
}

EscPos& EscPos::align(Align a) {
  out_ += ESC;
  out_ += 'a';
  out_ += static_cast<char>(a);
  return *this;
}

EscPos& EscPos::text(std::string_view utf8) {
  // The filter must see UTF-8: after conversion, bytes 0x80 to 0x9F are letters and no longer
  // controls.
  out_ += to_cp860(without_control_characters(utf8));
  return *this;
}

EscPos& EscPos::qr(std::string_view data, int module_size, QrLevel level) {
  // Both checks come before the first append, so a refused call leaves the buffer unchanged.
  if (data.empty() || data.size() > kQrMaxData) {
    throw std::invalid_argument("conteúdo do QR Code vazio ou longo demais");
  }
  if (module_size < 1 || module_size > 16) {
    throw std::invalid_argument("tamanho do módulo do QR Code fora de 1..16");
  }
  // The braces build a two-byte string, 50 and 0, not fifty zero bytes.
  qr_function(out_, 65, std::string{static_cast<char>(50), 0});           // model 2
  qr_function(out_, 67, std::string(1, static_cast<char>(module_size)));  // module size
  qr_function(out_, 69, std::string(1, static_cast<char>(level)));        // error correction
  // Settings precede the data, and printing comes last because it draws the symbol stored by this
  // function. The leading '0' is the fixed parameter byte 48.
  qr_function(out_, 80, std::string(1, '0') + std::string(data));         // store data
  qr_function(out_, 81, std::string(1, '0'));                             // print
  return *this;
}

EscPos& EscPos::feed(int lines) {
  // A negative count becomes zero; cast directly to size_t it would be enormous.
  out_.append(static_cast<size_t>(std::max(lines, 0)), LF);
  return *this;
}

EscPos& EscPos::cut() {
  out_ += GS;
  out_ += 'V';
  // Appended as a char, since a "\0" literal would add nothing.
  out_ += '\0';
  return *this;
}

}  // namespace korvana::printer
