// The operating-system facilities that printing uses, one small set per
// system: commands and device files on Linux (print_os_posix.cc), the
// spooler and the shell on Windows (print_os_win.cc). A build has both sets
// of functions; the ones of the other system report that they are not
// available there. PrinterManager chooses by the system's name.
//
// Stateless; every function may be called from any thread at once. Functions
// returning std::string give "" on success and the failure's text otherwise.
#ifndef KORVANA_MODULES_PRINTER_PRINT_OS_H_
#define KORVANA_MODULES_PRINTER_PRINT_OS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::printer::os {

// --- Linux ---

struct CommandOutcome {
  bool started = false;  // false: the program could not be started (error says why)
  int exit_code = -1;    // -1 when it ended by a signal
  std::string output;    // standard output, when captured
  std::string error;
};

// Runs argv[0], looked up on PATH, with argv as its arguments: no shell, so no
// argument is ever interpreted. Standard input is /dev/null, standard error
// is the agent's; standard output is captured (at most 4 MiB) when
// `capture_output`, otherwise it is the agent's. Waits for the end.
CommandOutcome run_command(const std::vector<std::string>& argv, bool capture_output);

// What `path` names: a printer device (a kind below), something that is
// not a printer (a regular file, a terminal, any other device), or nothing
// that can be examined (missing, no access). `why` says what it found
// unless it is a printer.
enum class DeviceCheck { kPrinter, kNotAPrinter, kUnreadable };
DeviceCheck check_device(const std::string& path, std::string* why);

// Writes the bytes to the printer device at `path` and closes it. Only a
// character device of a kind printers use (parallel, USB printer, serial,
// USB serial, Bluetooth serial) is written; it is opened without
// creating or truncating anything. Any other file or device is refused.
std::string write_to_device(const std::string& path, std::string_view bytes);

// --- Windows ---

// EnumPrinters (local printers and connections, level 1): the names in the
// spooler's order, or nothing on failure.
std::optional<std::vector<std::string>> spooler_printers();

// One RAW spooler job holding the bytes, shown as `document_name`.
std::string spooler_raw_job(const std::string& printer, const std::string& document_name,
                            std::string_view bytes);

// ShellExecute "printto" of the file on the printer (hidden window).
std::string shell_print_to(const std::string& file, const std::string& printer);

}  // namespace korvana::printer::os

#endif  // KORVANA_MODULES_PRINTER_PRINT_OS_H_
