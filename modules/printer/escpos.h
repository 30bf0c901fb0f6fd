// A small ESC/POS encoder: the byte stream of a receipt for a thermal printer.
//
// EscPos appends commands to an in-memory buffer; bytes() gives the stream to
// send to the device or spooler as it is. Text is taken as UTF-8 and written
// in code page 860 (Portuguese), which init() selects on the printer, so "ã",
// "ç" and "é" print as letters; a character the code page lacks prints as "?".
//
// A plain value object: not thread-safe, one per print job.
#ifndef KORVANA_MODULES_PRINTER_ESCPOS_H_
#define KORVANA_MODULES_PRINTER_ESCPOS_H_

#include <string>
#include <string_view>

namespace korvana::printer {

class EscPos {
 public:
  enum class Align { kLeft = 0, kCenter = 1, kRight = 2 };
  // QR error-correction level, GS ( k function 169: 48 L, 49 M, 50 Q, 51 H.
  enum class QrLevel { kL = 48, kM = 49, kQ = 50, kH = 51 };

  // ESC @ (reset), then ESC t 3 (character table PC860).
  EscPos& init();
  // ESC a n.
  EscPos& align(Align a);
  // The text without control characters (without_control_characters) converted
  // to CP860; line feeds pass through as LF.
  EscPos& text(std::string_view utf8);
  // The printer's own QR command (GS ( k): model 2, the module size in dots
  // (1..16), the error-correction level, the data (UTF-8 bytes, at most 7089),
  // then print. Throws std::invalid_argument for data or sizes out of range.
  EscPos& qr(std::string_view data, int module_size = 4, QrLevel level = QrLevel::kM);
  // n line feeds (LF).
  EscPos& feed(int lines);
  // GS V 0: full cut at the current position.
  EscPos& cut();

  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// The text without control characters other than line feed and carriage
// return: C0 controls (ESC, BEL, GS, TAB ...), DEL and the C1 controls
// U+0080..U+009F are dropped, so text can never carry a printer or terminal
// command (a cash-drawer pulse, a cut, a screen clear). Everything else,
// invalid UTF-8 included, is left for to_cp860.
std::string without_control_characters(std::string_view utf8);

// UTF-8 to CP860 with the code page's own table (the same on every
// system); characters CP860 lacks, and bytes that are not UTF-8, become '?'.
std::string to_cp860(std::string_view utf8);

}  // namespace korvana::printer

#endif  // KORVANA_MODULES_PRINTER_ESCPOS_H_
