/*
 * Answers the printer listing, the saving of the settings and the print requests. Each handler
 * fetches the shared PrinterManager, checks the JSON body and turns the manager's outcome into an
 * HTTP answer. A body refused here gets 400 with a message before anything is saved or printed; a
 * failure reported by the manager gets 500. What the config route saves is the fallback the print
 * route uses when a job names no printer.
 */
#include "api/routes/printer_routes.h"

#include <spdlog/spdlog.h>

#include "port/status.h"

namespace korvana::routes {
namespace {

http::Response error_answer(const std::string& text, int status) {
  return http::Response::json({{"status", "error"}, {"error", text}}, status);
}

// A text field of the print body: `fallback` when absent or null; nothing
// when present with another type.
std::optional<std::string> text_field(const Json& body, const char* key,
                                     const std::string& fallback) {
  // The presence test has to come first: `body` is const, so [] cannot add a missing key.
  if (!body.contains(key) || body[key].is_null()) return fallback;
  if (!body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// Sizes no printer name or receipt has any business exceeding.
constexpr size_t kMaxPrinterName = 256;
// Counted in bytes, so an accented UTF-8 letter such as "é" takes two.
constexpr size_t kMaxReceiptText = 256 * 1024;
constexpr size_t kMaxQrUrl = 7089;  // what one QR symbol holds

}  // namespace

void register_printer_routes(http::App& app, StationParts& parts) {
  app.route("GET", "/api/printers", [&parts](const http::Request&) {
    PrinterManager& mgr = parts.get_printer_mgr();
    const Json config = mgr.get_config();
    Json out = Json::object();
    out["available"] = mgr.list_printers();
    out["selected"] = config.contains("printer_name") ? config["printer_name"] : Json(nullptr);
    return http::Response::json(out);
  });

  app.route("POST", "/api/config", [&parts](const http::Request& req) {
    PrinterManager& mgr = parts.get_printer_mgr();
    const Json body = req.json();
    if (!body.is_object()) return error_answer("A configuração deve ser um objeto JSON", 400);
    // Measured on the body serialized again, so the client's own spacing does not count.
    if (dumps_ascii(body).size() > 4096) return error_answer("Configuração grande demais", 400);
    if (body.contains("printer_name") && body["printer_name"].is_string() &&
        body["printer_name"].get_ref<const std::string&>().size() > kMaxPrinterName)
      return error_answer("Nome de impressora longo demais", 400);
    // The cause goes to the log only; the client gets the generic 500 page.
    if (Status s = mgr.save_config(body); !s.ok()) {
      spdlog::error("Falha ao gravar a configuração: {}", s.message());
      return http::Response::html(http::error_page(500), 500);
    }
    return http::Response::json({{"status", "ok"}});
  });

  app.route("POST", "/print", [&parts](const http::Request& req) {
    PrinterManager& mgr = parts.get_printer_mgr();
    const Json body = req.json();
    if (!body.is_object()) return error_answer("O corpo deve ser um objeto JSON", 400);
    // Read even when the body names a printer, so a damaged settings file fails every print.
    const Json config = mgr.get_config();
    // The body's printer wins whenever the key is there, whatever its value.
    const Json printer = body.contains("printer")          ? body["printer"]
                         : config.contains("printer_name") ? config["printer_name"]
                                                           : Json(nullptr);
    // One refusal covers a missing, null, empty or non-text choice, e.g. 7; get_ref needs the type
    // test before it.
    if (!printer.is_string() || printer.get_ref<const std::string&>().empty()) {
      return error_answer("Impressora não configurada", 400);
    }
    // An absent or null type becomes "raw", while a number leaves the optional empty and is
    // refused below.
    const auto type = text_field(body, "type", "raw");
    const auto content = text_field(body, "content", "");
    const auto qr = text_field(body, "qr_code_url", "");
    if (!type || !content || !qr) {
      return error_answer("Os campos type, content e qr_code_url devem ser textos", 400);
    }
    const std::string& name = printer.get_ref<const std::string&>();
    // Checked after the choice, so it also bounds a name that came from the settings.
    if (name.size() > kMaxPrinterName) return error_answer("Nome de impressora longo demais", 400);
    // A "file" job carries a document, not receipt text, so this limit skips it.
    if (*type != "file" && content->size() > kMaxReceiptText)
      return error_answer("Texto do cupom longo demais", 400);
    if (qr->size() > kMaxQrUrl) return error_answer("Endereço do QR Code longo demais", 400);
    // Any type but "file" prints as raw text, even "pdf"; a file job ignores the QR text.
    const PrintResult result =
        *type == "file" ? mgr.print_file(*content, name) : mgr.print_raw(*content, *qr, name);
    if (!result.first) return error_answer(result.second, 500);
    return http::Response::json({{"status", "ok"}, {"error", nullptr}});
  });
}

}  // namespace korvana::routes
