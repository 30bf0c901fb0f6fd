// Printing facilities on Windows: the spooler (EnumPrinters, a RAW job) and
// the shell's "printto" verb. The Linux functions are absent here.
// windows.h first: shellapi.h and winspool.h build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <winspool.h>
// clang-format on

#include <string>
#include <vector>

#include "modules/printer/print_os.h"
#include "port/utf16_win.h"

namespace korvana::printer::os {
namespace {

using port::Narrow;
using port::Widen;

// Must run straight after the call that failed, since a later Win32 call on the same thread may
// overwrite the error code.
std::string last_error(const char* what) {
  return std::string(what) + " falhou (erro " + std::to_string(GetLastError()) + ")";
}

}  // namespace

// Fills only the error text and leaves the other members at their defaults; no process is started.
CommandOutcome run_command(const std::vector<std::string>&, bool) {
  CommandOutcome r;
  r.error = "comandos CUPS indisponíveis neste sistema";
  return r;
}

// Answers kUnreadable with a reason for every path, which print_raw_on reports as an ordinary
// print failure.
DeviceCheck check_device(const std::string& path, std::string* why) {
  *why = path + ": dispositivos de impressora do Linux indisponíveis neste sistema";
  return DeviceCheck::kUnreadable;
}

std::string write_to_device(const std::string& path, std::string_view) {
  return path + ": dispositivos de impressora do Linux indisponíveis neste sistema";
}

// Returns nullopt when the enumeration fails and an empty vector when there is nothing to list.
// The spooler is asked twice: first with no buffer, to learn the size in bytes, then with a buffer
// of that size.
std::optional<std::vector<std::string>> spooler_printers() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, count = 0;
  EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &count);
  std::vector<std::string> names;
  if (needed == 0) return names;  // no printers at all
  std::vector<BYTE> buf(needed);
  if (!EnumPrintersW(flags, nullptr, 1, buf.data(), needed, &needed, &count)) {
    return std::nullopt;
  }
  // The buffer starts with `count` records whose pName pointers lead to strings further on in the
  // same buffer, so the names are copied out before `buf` is destroyed.
  const auto* info = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
  for (DWORD i = 0; i < count; ++i) names.push_back(Narrow(info[i].pName));
  return names;
}

// Returns an empty string on success. Printer, document and page are opened in that order and
// closed in reverse; each level is closed only if its own start succeeded, and the first error
// text is kept through the closing calls.
std::string spooler_raw_job(const std::string& printer, const std::string& document_name,
                            std::string_view bytes) {
  std::wstring wprinter = Widen(printer);
  std::wstring wdoc = Widen(document_name);
  wchar_t raw[] = L"RAW";
  HANDLE h = nullptr;
  if (!OpenPrinterW(wprinter.data(), &h, nullptr)) return last_error("OpenPrinter");
  DOC_INFO_1W doc = {};
  doc.pDocName = wdoc.data();
  doc.pOutputFile = nullptr;
  // RAW makes the spooler pass the ESC/POS bytes on as they are, without rendering them.
  doc.pDatatype = raw;
  std::string error;
  if (StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc)) == 0) {
    error = last_error("StartDocPrinter");
  } else {
    if (!StartPagePrinter(h)) {
      error = last_error("StartPagePrinter");
    } else {
      DWORD written = 0;
      if (!WritePrinter(h, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                        &written)) {
        // A short write counts as a failure even though the call succeeded: 512 of 2048 bytes
        // gives "WritePrinter gravou 512 de 2048 bytes".
        error = last_error("WritePrinter");
      } else if (written != bytes.size()) {
        error = "WritePrinter gravou " + std::to_string(written) + " de " +
                std::to_string(bytes.size()) + " bytes";
      }
      EndPagePrinter(h);
    }
    EndDocPrinter(h);  // releases the job to the printer
  }
  ClosePrinter(h);
  return error;
}

std::string shell_print_to(const std::string& file, const std::string& printer) {
  const std::wstring wfile = Widen(file);
  // The quotes keep a name with spaces as one argument. A quote inside the name would end it
  // early, so print_file_on rejects such names first.
  const std::wstring params = L"\"" + Widen(printer) + L"\"";
  HINSTANCE rc = ShellExecuteW(nullptr, L"printto", wfile.c_str(), params.c_str(), L".", SW_HIDE);
  const INT_PTR code = reinterpret_cast<INT_PTR>(rc);
  // ShellExecute reports success with a value above 32; for example, 2 means the file was not
  // found.
  if (code <= 32) return "ShellExecute printto falhou (código " + std::to_string(code) + ")";
  return {};
}

}  // namespace korvana::printer::os
