/*
 * Turns receipts and base64 PDF documents into jobs for the operating system and reports each
 * outcome as a success flag with a message. The public calls look up the current system name and
 * pass it to their `_on` counterparts, which choose the Windows or Linux path. Receipts become one
 * ESC/POS byte string sent straight to the printer, or a text file for the debug printer. PDFs are
 * decoded into a temporary file that another program prints. No state changes between calls: the
 * settings are read again each time, and jobs share only the paths and the Env set at
 * construction.
 */
#include "modules/printer/printer_manager.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "core/config/config.h"
#include "core/config/json.h"
#include "core/config/station_config.h"
#include "modules/printer/escpos.h"
#include "modules/printer/print_os.h"
#include "port/clock.h"
#include "port/env.h"
#include "port/status.h"
#include "port/status_or.h"
#include "toolkit/base64.h"
#include "toolkit/texto_nfe.h"

namespace korvana {
namespace {

constexpr const char* kTempPrefix = "korvana-print-";
constexpr auto kWindowsTempLifetime = std::chrono::hours(1);

// print_YYYYMMDD_HHMMSS_uuuuuu.txt in local time.
std::string debug_file_name() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  const std::tm tm = port::LocalTime(std::chrono::system_clock::to_time_t(now));
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 202612. Zero padding keeps
  // the name's length fixed: 42 microseconds become 000042.
  std::snprintf(buf, sizeof buf, "print_%04d%02d%02d_%02d%02d%02d_%06lld.txt", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

// Every line break (LF, or CR LF taken as one) written as `eol`.
std::string with_line_endings(const std::string& text, const char* eol) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // Dropping the CR of a CR LF pair leaves the LF to write `eol`, so "a\r\nb" stays "a\r\nb" for
    // Windows instead of gaining a second CR. A CR without LF is copied as it is.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out += eol;
    } else {
      out += text[i];
    }
  }
  return out;
}

void report_failure(const std::string& message) { spdlog::error("{}", message); }

}  // namespace

PrinterManager::PrinterManager(Env* env, std::string config_path, std::string debug_dir)
    : env_(env), config_path_(std::move(config_path)), debug_dir_(std::move(debug_dir)) {}

PrintResult PrinterManager::debug_print(const std::string& sistema, const std::string& texto,
                                        const std::optional<std::string>& qr) const {
  // Control characters go first, from the text and from the QR content, so the line breaks added
  // below are converted afterwards and not filtered out.
  std::string content = printer::without_control_characters(texto);
  if (qr && !qr->empty())
    content += "\n\n[QR CODE: " + printer::without_control_characters(*qr) + "]\n";
  content += "\n[GUILHOTINA / CUT]\n";
  content = with_line_endings(content, sistema == "Windows" ? "\r\n" : "\n");
  Status s = env_->CreateDirs(debug_dir_);
  // Exclusive creation: two prints in the same microsecond never share a file.
  for (int attempt = 0; s.ok(); ++attempt) {
    const std::string path =
        (std::filesystem::absolute(debug_dir_) / debug_file_name()).lexically_normal().string();
    s = env_->CreateNewFile(path, content, kPrivateFileMode);
    if (s.ok()) return {true, "Salvo em modo debug com sucesso: " + path};
    // Only a name already taken is worth another try; when the file does not exist, the write
    // failed for another reason. Attempts run from 0 to 5, so at most six names are tried, and `s`
    // still holds the last error on leaving.
    if (attempt >= 5 || !env_->FileExists(path)) break;
    s = Status::OK();
    // The pause lets the clock move on, so the next name gets a different microsecond part.
    std::this_thread::sleep_for(std::chrono::microseconds(2));
  }
  return print_failure(s.message());
}

namespace {

// A new file with a unique, unguessable name ending in ".pdf" in the system's
// temporary directory, created exclusively, readable by the owner only.
StatusOr<std::string> create_temp_pdf(const std::string& bytes) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Status::IOError("pasta temporária indisponível: " + ec.message());
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::ostringstream name;
    name << kTempPrefix << std::hex;
    // Four random values in hex make up the name. They are not padded, so its length varies.
    for (int i = 0; i < 4; ++i) name << rd();
    name << ".pdf";
    const std::string path = (dir / name.str()).string();
    // Uses the real file system and not the manager's Env, because a separate program has to open
    // this file by its path.
    Status s = Env::Default()->CreateNewFile(path, bytes, 0600);
    if (s.ok()) return path;
    // A failure with no file at that path is not a name collision, so trying other names would not
    // help.
    if (!Env::Default()->FileExists(path)) return s;
  }
  return Status::IOError("não foi possível criar um arquivo temporário único");
}

// The Windows shell hands the file to a program that opens it later, so it
// cannot be removed at once: earlier prints' files are removed once old.
void remove_old_temp_pdfs() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  // With a lifetime of one hour, a sweep at 15:00 removes files last written before 14:00 and
  // spares those a program may still be about to open.
  const auto limit = std::filesystem::file_time_type::clock::now() - kWindowsTempLifetime;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Both the prefix and the extension must match, because the temporary directory is shared with
    // other programs.
    if (name.rfind(kTempPrefix, 0) != 0 || it->path().extension() != ".pdf") continue;
    // A separate error code keeps trouble with one entry, such as a file in use, from ending the
    // whole sweep through `ec`.
    std::error_code e2;
    if (it->is_regular_file(e2) && it->last_write_time(e2) < limit) {
      std::filesystem::remove(it->path(), e2);
    }
  }
}

}  // namespace

Json PrinterManager::get_config() const { return config::read_station_config(env_, config_path_); }

Status PrinterManager::save_config(const Json& data) const {
  return env_->WriteFileAtomic(config_path_, dumps_ascii(data));
}

std::vector<std::string> PrinterManager::list_printers() {
  return list_printers_on(config::SISTEMA());
}

std::vector<std::string> PrinterManager::list_printers_on(const std::string& sistema) {
  if (sistema == "Windows") {
    // A failed enumeration and a system without printers both come out as an empty list.
    return printer::os::spooler_printers().value_or(std::vector<std::string>{});
  }
  if (sistema != "Linux") return {};
  const std::vector<std::string> fallback = {"/dev/usb/lp0", "/dev/usb/lp1"};
  printer::os::CommandOutcome r = printer::os::run_command({"lpstat", "-a"}, true);
  // The usual USB device paths stand in when lpstat cannot run or its output is not valid UTF-8.
  // The exit code is not consulted; a run that yields no names falls to the longer list below.
  if (!r.started || !nfe::Utf8Valido(r.output)) return fallback;
  std::vector<std::string> names;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line, '\n')) {
    std::istringstream words(line);
    std::string first;
    // lpstat -a starts each line with the queue name, so "Cupom accepting requests since ..."
    // gives "Cupom". A blank line gives nothing.
    if (words >> first) names.push_back(first);
  }
  if (names.empty()) return {"/dev/usb/lp0", "/dev/usb/lp1", "/dev/ttyS0"};
  return names;
}

std::string PrinterManager::receipt_bytes(const std::string& texto_puro,
                                          const std::optional<std::string>& qr_code_url) {
  printer::EscPos p;
  p.init().align(printer::EscPos::Align::kLeft).text(texto_puro);
  if (qr_code_url && !qr_code_url->empty()) {
    p.align(printer::EscPos::Align::kCenter).qr(*qr_code_url, 4, printer::EscPos::QrLevel::kM);
  }
  // The feed must come before the cut, so that the last printed lines have moved past the blade.
  p.feed(4).cut();
  return p.bytes();
}

PrintResult PrinterManager::print_raw(const std::string& texto_puro,
                                      const std::optional<std::string>& qr_code_url,
                                      const std::optional<std::string>& printer_name) const {
  return print_raw_on(config::SISTEMA(), texto_puro, qr_code_url, printer_name);
}

// The debug printer is tested before the system name, so it works on every system. Elsewhere
// `error` carries the outcome: empty after the branches means the job was sent, and anything else
// goes through print_failure.
PrintResult PrinterManager::print_raw_on(const std::string& sistema, const std::string& texto_puro,
                                         const std::optional<std::string>& qr_code_url,
                                         const std::optional<std::string>& printer_name) const {
  if (printer_name && *printer_name == kDebugPrinter) {
    return debug_print(sistema, texto_puro, qr_code_url);
  }
  const bool unnamed = !printer_name || printer_name->empty();
  std::string error;
  if (sistema == "Windows") {
    if (unnamed) return {false, "Nome da impressora não fornecido para Windows."};
    const std::string bytes = receipt_bytes(texto_puro, qr_code_url);
    error = printer::os::spooler_raw_job(*printer_name, "Korvana - Cupom", bytes);
  } else if (sistema == "Linux") {
    // Only Linux has a default device; on Windows a missing or empty name has already been
    // refused.
    const std::string device = unnamed ? "/dev/usb/lp0" : *printer_name;
    switch (printer::os::check_device(device, &error)) {
      case printer::os::DeviceCheck::kPrinter:
        error = printer::os::write_to_device(device, receipt_bytes(texto_puro, qr_code_url));
        break;
      case printer::os::DeviceCheck::kNotAPrinter:  // no printer connection results
        report_failure(error);
        return {false, "Falha ao inicializar a impressora."};
      case printer::os::DeviceCheck::kUnreadable:
        // An empty `error` would pass for success below, so this case must always leave a text.
        if (error.empty()) error = "não foi possível abrir " + device;
        break;
    }
  } else {
    return {false, "Sistema operacional " + sistema + " não suportado."};
  }
  if (!error.empty()) return print_failure(error);
  return {true, "Enviado e cortado com sucesso."};
}

PrintResult PrinterManager::print_failure(const std::string& why) const {
  const std::string message = "Erro na impressão: " + why;
  report_failure(message);
  return {false, message};
}

PrintResult PrinterManager::print_file(const std::string& base64_data,
                                       const std::string& printer_name) const {
  return print_file_on(config::SISTEMA(), base64_data, printer_name);
}

// Decodes first, so bad base64 leaves no file behind, and checks the printer name before creating
// the temporary file. The systems differ in who deletes that file: on Linux this method does once
// lp returns, on Windows a later print's sweep does.
PrintResult PrinterManager::print_file_on(const std::string& sistema,
                                          const std::string& base64_data,
                                          const std::string& printer_name) const {
  const auto falha = [this](const std::string& why) -> PrintResult {
    const std::string message = "Erro ao imprimir arquivo: " + why;
    report_failure(message);
    return {false, message};
  };
  std::string bytes;
  try {
    bytes = nfe::Base64Decode(base64_data);  // the toolkit's errors end here
  } catch (const std::exception& e) {
    return falha(e.what());
  }
  if (sistema == "Windows") {
    if (printer_name.find('"') != std::string::npos) return falha("nome de impressora inválido");
    remove_old_temp_pdfs();
    StatusOr<std::string> path = create_temp_pdf(bytes);
    if (!path.ok()) return falha(path.status().message());
    const std::string error = printer::os::shell_print_to(*path, printer_name);
    if (!error.empty()) {
      // The shell launched nothing, so no program will need the file and it can go at once.
      Env::Default()->RemoveFile(*path);
      return falha(error);
    }
    return {true, "Enviado para o spooler do Windows"};  // the file stays for the printing program
  }
  if (sistema != "Linux") return {false, "Sistema " + sistema + " não suportado para PDF"};
  // A name starting with '-' would read as an option of lp.
  if (printer_name.empty() || printer_name[0] == '-') {
    return falha("nome de impressora inválido: " + printer_name);
  }
  StatusOr<std::string> path = create_temp_pdf(bytes);
  if (!path.ok()) return falha(path.status().message());
  // The name and the path are separate arguments, so spaces in them need no quoting here. The file
  // is removed before the outcome is examined, which covers the failure returns too.
  printer::os::CommandOutcome r = printer::os::run_command({"lp", "-d", printer_name, *path}, false);
  // lp has handed the document to the spooler when it returns.
  Env::Default()->RemoveFile(*path);
  if (!r.started) return falha(r.error);
  if (r.exit_code != 0) return falha("lp terminou com status " + std::to_string(r.exit_code));
  return {true, "Enviado para o spooler do Linux"};
}

}  // namespace korvana
