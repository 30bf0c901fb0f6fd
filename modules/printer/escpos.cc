#include "modules/printer/escpos.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>

#include <stdexcept>

namespace korvana::printer {
namespace {

constexpr char ESC = 0x1B;
constexpr char GS = 0x1D;
constexpr char LF = 0x0A;
constexpr char kCodePage860 = 3;  // ESC t 3: PC860 (Portuguese)
constexpr size_t kQrMaxData = 7089;

// Length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
size_t SequenceLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// One GS ( k function for the QR symbol: cn 49, fn, parameters.
void QrFunction(std::string& out, char fn, std::string_view params) {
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
    if (c == 0xC2 && i + 1 < utf8.size()) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string ToCp860(std::string_view utf8) {
  iconv_t cd = ::iconv_open("CP860", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("conversão UTF-8 para CP860 indisponível");
  }
  std::string out;
  out.reserve(utf8.size());
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char buf[1024];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ (no such character in CP860, or not UTF-8) or EINVAL (cut-off
      // sequence at the end): one '?' for the character, then go on.
      size_t skip = std::min(SequenceLength(static_cast<unsigned char>(*in)), in_left);
      out += '?';
      in += skip;
      in_left -= skip;
    }
  }
  ::iconv_close(cd);
  return out;
}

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
  out_ += ToCp860(without_control_characters(utf8));
  return *this;
}

EscPos& EscPos::qr(std::string_view data, int module_size, QrLevel level) {
  if (data.empty() || data.size() > kQrMaxData) {
    throw std::invalid_argument("conteúdo do QR Code vazio ou longo demais");
  }
  if (module_size < 1 || module_size > 16) {
    throw std::invalid_argument("tamanho do módulo do QR Code fora de 1..16");
  }
  QrFunction(out_, 65, std::string{static_cast<char>(50), 0});           // model 2
  QrFunction(out_, 67, std::string(1, static_cast<char>(module_size)));  // module size
  QrFunction(out_, 69, std::string(1, static_cast<char>(level)));        // error correction
  QrFunction(out_, 80, std::string(1, '0') + std::string(data));         // store data
  QrFunction(out_, 81, std::string(1, '0'));                             // print
  return *this;
}

EscPos& EscPos::feed(int lines) {
  out_.append(static_cast<size_t>(std::max(lines, 0)), LF);
  return *this;
}

EscPos& EscPos::cut() {
  out_ += GS;
  out_ += 'V';
  out_ += '\0';
  return *this;
}

}  // namespace korvana::printer
