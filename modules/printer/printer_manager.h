// PrinterManager: the station's printers, its printer choice and print jobs.
//
// The choice lives in the station's settings file (station_config.json),
// read whole at every use and replaced atomically, so a reader never sees
// half a file. Raw
// jobs are ESC/POS receipts (text, optional QR code, cut) sent to a device
// file on Linux or a RAW spooler job on Windows; PDF documents go to the
// system's spooler (lp on Linux, the shell's "printto" on Windows). The
// printer "DEBUG_TXT_FILE" writes the receipt into
// storage/debug_prints/print_{time}.txt instead, on every system. A raw job
// for a name that leads to no printer connection (a path that is not a
// printer device) fails with "Falha ao inicializar a impressora.".
//
// The manager holds only where its files are (the settings file and the
// debug prints, both through the Env given at construction, which must
// outlive it); every operation may run on any number of threads at once.
// Print operations never throw; they return a PrintResult {success,
// message}; save_config returns the Status of writing the settings file;
// get_config throws std::runtime_error when the file cannot be read or
// parsed (station_config.h). PDF jobs' temporary files and printer devices
// are always the machine's own.
#ifndef KORVANA_MODULES_PRINTER_PRINTER_MANAGER_H_
#define KORVANA_MODULES_PRINTER_PRINTER_MANAGER_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "port/status.h"

namespace korvana {

class Env;

using PrintResult = std::pair<bool, std::string>;

class PrinterManager {
 public:
  static constexpr const char* kDebugPrinter = "DEBUG_TXT_FILE";
  static constexpr const char* kDebugDir = "storage/debug_prints";

  // The settings file at `config_path` and the debug prints in `debug_dir`,
  // both in `env`.
  PrinterManager(Env* env, std::string config_path, std::string debug_dir);

  // The stored object, or {"printer_name": ""} when there is no file. Also
  // throws when the file holds JSON that is not an object.
  Json get_config() const;
  // Writes `data` as one line of ASCII JSON, replacing the file atomically.
  Status save_config(const Json& data) const;

  static std::vector<std::string> list_printers();

  PrintResult print_raw(const std::string& texto_puro,
                        const std::optional<std::string>& qr_code_url,
                        const std::optional<std::string>& printer_name) const;
  PrintResult print_file(const std::string& base64_data, const std::string& printer_name) const;

  // The same operations for a given system name ("Windows", "Linux", other):
  // what the ones above do with config::SISTEMA().
  static std::vector<std::string> list_printers_on(const std::string& sistema);
  PrintResult print_raw_on(const std::string& sistema, const std::string& texto_puro,
                           const std::optional<std::string>& qr_code_url,
                           const std::optional<std::string>& printer_name) const;
  PrintResult print_file_on(const std::string& sistema, const std::string& base64_data,
                            const std::string& printer_name) const;

  // The ESC/POS stream of one receipt: init with code page 860, left
  // justification, the text, then (with a QR URL) centre justification and a
  // QR code of module size 4, four line feeds and the cut.
  static std::string receipt_bytes(const std::string& texto_puro,
                                   const std::optional<std::string>& qr_code_url);

 private:
  // A failed raw job: logged, and answered as "Erro na impressão: {why}".
  PrintResult print_failure(const std::string& why) const;
  PrintResult debug_print(const std::string& sistema, const std::string& texto,
                          const std::optional<std::string>& qr) const;

  Env* const env_;
  const std::string config_path_;
  const std::string debug_dir_;
};

}  // namespace korvana

#endif  // KORVANA_MODULES_PRINTER_PRINTER_MANAGER_H_
