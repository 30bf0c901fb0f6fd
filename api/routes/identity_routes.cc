/*
 * Serves the station's identity, signs payloads with its key and renders the home page. The page
 * is built from a template file: render_home_page fills one data object through a series of
 * setters, each adding its own values, and renders it once at the end. The route handlers work on
 * the caller's station and fiscal parts by reference, so those must outlive the app. A missing key
 * does not stop the identity or the page, which then give null or false in its place.
 */
#include "api/routes/identity_routes.h"

#include <kainjow/mustache.hpp>

#include <stdexcept>

#include "core/store/pending_warning.h"
#include "api/routes/activity_view.h"
#include "api/routes/home_fiscal.h"
#include "api/routes/origin_routes.h"
#include "api/routes/routes.h"
#include "core/config/config.h"
#include "core/nfe/service/monitor_sefaz.h"
#include "core/security/agent_version.h"
#include "port/env.h"

namespace korvana::routes {

std::string get_current_version() { return security::read_agent_version(config::executable_dir()); }

namespace {

// What the home page may load and run: its own inline style and script, data:
// images, requests to the agent (the HTTP layer adds frame-ancestors 'none').
constexpr const char* kHomePagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'";

// The SEFAZ services the emissions have addressed, for the home page.
void set_sefaz_status(kainjow::mustache::data& page, const FiscalParts& fiscal) {
  using Dados = kainjow::mustache::data;
  const Json estado = fiscal.monitor_sefaz().estado();
  // Booleans are wrapped as Dados(true) or Dados(false), the form that template sections test.
  page.set("sefaz_memoria", estado["enabled"].get<bool>() ? Dados(true) : Dados(false));
  kainjow::mustache::list servicos;
  for (const Json& s : estado["services"]) {
    Dados item;
    item.set("uf", s["state"].get<std::string>());
    item.set("modelo", s["model"] == "55" ? "NF-e" : "NFC-e");
    // Environment 1 is production; another number is shown as "homologação".
    item.set("ambiente", s["environment"] == 1 ? "produção" : "homologação");
    item.set("online", s["online"].get<bool>() ? Dados(true) : Dados(false));
    item.set("desde", s["outageSince"].is_string() ? s["outageSince"].get<std::string>() : "");
    item.set("motivo", s["reason"].is_string() ? s["reason"].get<std::string>() : "");
    // A service not yet probed has no object here, and reading "at" from it would fail, so the
    // type is tested first.
    const Json& p = s["lastProbe"];
    item.set("sondagem", p.is_object() ? p["at"].get<std::string>() + " · " +
                                             p["detail"].get<std::string>()
                                       : std::string("ainda não feita"));
    servicos.push_back(item);
  }
  page.set("sefaz_servicos", servicos);
}

// The pending results' high-water warning, when the agent's store is past it.
void set_pending_warning(kainjow::mustache::data& page, const FiscalParts& fiscal) {
  const Json pending = store::pending_results_status(fiscal.pending_store());
  // The status need not be an object, so that is checked before "warning" is looked up.
  if (pending.is_object() && pending["warning"].is_string()) {
    page.set("pendencias_aviso", pending["warning"].get<std::string>());
  } else {
    page.set("pendencias_aviso", kainjow::mustache::data(false));
  }
}

}  // namespace

// Reads the template again on each call, so a changed file takes effect on the next request.
// Throws std::runtime_error when the file can't be read, does not parse or fails to render; it
// does not return a partial page.
std::string render_home_page(const StationSecurity& sec, const std::string& version,
                             const FiscalParts& fiscal, const HomeOrigins& home) {
  const std::string path = config::resource_path("templates/index.html").string();
  std::string text;
  Status s = Env::Default()->ReadFile(path, &text);
  if (!s.ok()) throw std::runtime_error("Modelo da página inicial indisponível: " + s.message());
  kainjow::mustache::mustache tmpl(text);
  if (!tmpl.is_valid()) throw std::runtime_error("Modelo inválido: " + tmpl.error_message());
  kainjow::mustache::data data;
  data.set("fp", sec.machine_fingerprint());
  data.set("sec_source", sec.security_source());
  if (sec.public_key_pem()) {
    data.set("public_key", *sec.public_key_pem());
  } else {
    data.set("public_key", kainjow::mustache::data(false));  // null: the falsy value
  }
  data.set("version", version);
  // Without an origins store the whole section is false. Otherwise it holds the authorized
  // origins, those that have asked, and the page token.
  if (home.origins) {
    kainjow::mustache::data autorizadas{kainjow::mustache::data::type::list};
    for (const auto& o : home.origins->list()) autorizadas.push_back({"origem", o});
    kainjow::mustache::data pedidas{kainjow::mustache::data::type::list};
    for (const auto& a : home.origins->asked()) {
      kainjow::mustache::data item;
      item.set("origem", a.origin);
      item.set("quando", a.when);
      pedidas.push_back(item);
    }
    kainjow::mustache::data secao;
    secao.set("autorizadas", autorizadas);
    secao.set("pedidas", pedidas);
    secao.set("token", home.token);
    data.set("origens", secao);
  } else {
    data.set("origens", kainjow::mustache::data(false));
  }
  set_sefaz_status(data, fiscal);
  set_pending_warning(data, fiscal);
  set_fiscal_blocks(data, fiscal);  // companies' certificates, waiting contingency documents
  // Passes the token even when `home.origins` is null, so the diagnostics button does not depend
  // on the origins section.
  set_activity_blocks(data, fiscal.activity_log(), home.token);  // recent activity, diagnostics button
  std::string page = tmpl.render(data);
  // Checked a second time because rendering can itself put the template in error, after the parse
  // above succeeded.
  if (!tmpl.is_valid())
    throw std::runtime_error("Falha ao montar a página: " + tmpl.error_message());
  return page;
}

void register_identity_routes(http::App& app, StationParts& parts, const FiscalParts& fiscal) {
  app.route("GET", "/identity", [&parts](const http::Request&) {
    StationSecurity& sec = parts.get_security_mgr();
    Json out = Json::object();
    // Gives JSON null when there is no key, so the field is present in either case.
    out["public_key"] = sec.public_key_pem() ? Json(*sec.public_key_pem()) : Json(nullptr);
    out["fingerprint"] = sec.machine_fingerprint();
    out["agent_version"] = get_current_version();
    out["platform"] = config::SISTEMA();
    out["security_source"] = sec.security_source();
    return http::Response::json(out);
  });

  app.route("POST", "/sign", [&parts](const http::Request& req) {
    StationSecurity& sec = parts.get_security_mgr();  // before the body: the first use creates the key
    const Json body = req.json();
    // Starting from null makes a body that is not an object, or has no "payload", the same case as
    // an explicit null.
    Json payload = nullptr;
    if (body.is_object() && body.contains("payload")) payload = body["payload"];
    // Absent, null, "", 0, false, [] and {} all count as no payload.
    const bool empty = payload.is_null() ||
                       (payload.is_string() && payload.get_ref<const std::string&>().empty()) ||
                       (payload.is_boolean() && !payload.get<bool>()) ||
                       (payload.is_number() && payload == 0) ||
                       ((payload.is_array() || payload.is_object()) && payload.empty());
    // Tested before the type, so {} or 0 gets "Payload required", while 5 or [1] gets the message
    // about a JSON string.
    if (empty) return http::Response::json({{"error", "Payload required"}}, 400);
    if (!payload.is_string()) {
      return http::Response::json({{"error", "Payload must be a JSON string"}}, 400);
    }
    try {
      // Signs the decoded string itself, without the JSON quotes or escapes, so a verifier has to
      // use the same text.
      std::string signature = sec.sign_payload(payload.get_ref<const std::string&>());
      Json out = Json::object();
      out["signature"] = signature;
      out["algorithm"] = "RSA-SHA256";
      out["fingerprint"] = sec.machine_fingerprint();
      return http::Response::json(out);
    } catch (const std::exception& e) {
      // A failure to sign, such as one for want of a key, becomes a 500 with the exception's text.
      return http::Response::json({{"error", e.what()}}, 500);
    }
  });

  // The page token is copied into the handler at registration, so every rendering by this route
  // carries the same one, while `parts` and `fiscal` are held by reference.
  app.page_route("GET", "/", [&parts, &fiscal, token = app.page_token()](const http::Request&) {
    StationSecurity& sec = parts.get_security_mgr();
    http::Response page = http::Response::html(render_home_page(
        sec, get_current_version(), fiscal, HomeOrigins{&parts.authorized_origins(), token}));
    // Set on this response alone; the template's inline script and style need what this policy
    // allows.
    page.content_security_policy = kHomePagePolicy;
    return page;
  });
}

}  // namespace korvana::routes
