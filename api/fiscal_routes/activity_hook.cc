#include "api/fiscal_routes/activity_hook.h"

#include <cstring>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/store/company_registry.h"
#include "core/config/json.h"
#include "core/config/request_values.h"
#include "core/nfe/eventos/evento_builder.h"
#include "toolkit/base64.h"

namespace korvana::fiscal_routes {

namespace {

using activity::Desfecho;
using activity::Operacao;

constexpr size_t kMaxMensagem = 300;

// `text` cut to at most `max` bytes, at a UTF-8 character boundary.
std::string curto(std::string text, size_t max = kMaxMensagem) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

bool chave44(const std::string& s) {
  if (s.size() != 44) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The access key of a signed document in Base64: the Id of its infNFe.
std::string chave_do_xml(const std::string& xml_base64) {
  try {
    const std::string xml = nfe::Base64Decode(xml_base64);
    for (size_t at = xml.find("NFe"); at != std::string::npos; at = xml.find("NFe", at + 3)) {
      if (at == 0 || (xml[at - 1] != '"' && xml[at - 1] != '\'')) continue;
      const std::string chave = xml.substr(at + 3, 44);
      if (chave44(chave)) return chave;
    }
  } catch (const std::exception&) {
  }
  return "";
}

// Skips white space from `at`.
size_t skip_space(std::string_view t, size_t at) {
  while (at < t.size() && (t[at] == ' ' || t[at] == '\n' || t[at] == '\r' || t[at] == '\t')) ++at;
  return at;
}

// `text` parsed, unless it nests deeper than the HTTP layer accepts: the hook
// also sees bodies that layer refused, and the parser recurses once a level.
Json Parsed(std::string_view text) {
  if (json_nesting_depth(text) > http::kMaxJsonDepth)
    throw std::invalid_argument("JSON aninhado demais");
  return Json::parse(text);
}

// The end (one past) of the JSON value starting at `at`, or npos. Strings are
// skipped by looking for their closing quote, so a long one (a document in
// Base64) costs a scan, not a parse.
size_t value_end(std::string_view t, size_t at) {
  int depth = 0;
  while (at < t.size()) {
    const char c = t[at];
    if (c == '"') {
      // The closing quote: the next one not escaped by an odd run of '\\'.
      size_t q = at;
      while (true) {
        const void* p = std::memchr(t.data() + q + 1, '"', t.size() - q - 1);
        if (p == nullptr) return std::string_view::npos;
        q = static_cast<size_t>(static_cast<const char*>(p) - t.data());
        size_t slashes = 0;
        while (t[q - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
      at = q + 1;
    } else if (c == '{' || c == '[') {
      ++depth, ++at;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return at;  // the end of the enclosing object
      --depth, ++at;
    } else if (c == ',' && depth == 0) {
      return at;
    } else {
      ++at;
    }
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) return at;
  }
  return depth == 0 ? at : std::string_view::npos;
}

// The members `keys` of the JSON object `text`, parsed one by one; the other
// members are only skipped. What the fiscal routes send and answer is
// well-formed JSON; anything this scan cannot follow is parsed whole.
Json Members(std::string_view text, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return out;
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const size_t key_end = value_end(text, at);
    if (key_end == std::string_view::npos) break;
    const std::string_view raw_key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') break;
    at = skip_space(text, at + 1);
    const size_t end = value_end(text, at);
    if (end == std::string_view::npos) break;
    for (std::string_view k : keys) {
      if (k == raw_key) out[std::string(k)] = Parsed(text.substr(at, end - at));
    }
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == '}') return out;
    break;
  }
  // Not followed to its end: the whole text, parsed.
  Json whole = Parsed(text);
  Json picked = Json::object();
  if (whole.is_object())
    for (std::string_view k : keys)
      if (whole.contains(k)) picked[std::string(k)] = whole[std::string(k)];
  return picked;
}

// The company's state, from its registered record.
std::string uf_da_empresa(const store::CompanyRegistry& registry, const std::string& company_id) {
  auto company = registry.find(company_id);
  return company ? company->uf.value_or("") : "";
}

}  // namespace

activity::Operacao operacao_do_evento(const std::type_info& builder) {
  if (builder == typeid(eventos::CancelamentoBuilder)) return Operacao::kCancelamento;
  if (builder == typeid(eventos::CCeBuilder)) return Operacao::kCartaCorrecao;
  return Operacao::kInutilizacao;
}

activity::ActivityEntry entrada_de_atividade(const store::CompanyRegistry& registry,
                                             activity::Operacao op, const http::Request& request,
                                             const http::Response* answer,
                                             const std::string& falha,
                                             std::chrono::milliseconds duracao) {
  activity::ActivityEntry e;
  e.fim = std::chrono::system_clock::now();
  e.operacao = op;
  e.duracao = duracao;
  Json body;
  try {
    body = Members(request.body(), {"companyId", "model", "accessKey", "xmlBase64"});
  } catch (const std::exception&) {
    body = Json::object();  // refused by the HTTP layer: only the failure is known
  }
  e.company_id = curto(text_unless_null(body, "companyId"), 128);
  e.uf = uf_da_empresa(registry, e.company_id);

  Json result = Json::object();
  if (answer) {
    try {
      result = Members(answer->body,
                       {"status", "accessKey", "sefaz", "message", "error", "sentToSefaz"});
    } catch (const std::exception&) {
    }
  }
  switch (op) {
    case Operacao::kEmissao:
      e.modelo = text_unless_unset(body, "model", "65");
      e.chave = text_unless_null(result, "accessKey");
      break;
    case Operacao::kTransmissao:
      e.chave = chave_do_xml(text_unless_null(body, "xmlBase64"));
      break;
    case Operacao::kCancelamento:
    case Operacao::kCartaCorrecao:
      e.chave = text_unless_null(body, "accessKey");
      break;
    case Operacao::kInutilizacao:
      e.modelo = text_unless_unset(body, "model", "65");
      break;
  }
  if (!chave44(e.chave)) e.chave = curto(e.chave, 60);
  if (e.modelo.empty() && chave44(e.chave)) e.modelo = e.chave.substr(20, 2);
  e.modelo = curto(e.modelo, 4);

  const std::string status = text_unless_null(result, "status");
  if (!answer || answer->status >= 400 || status == "error" || !result.is_object()) {
    e.desfecho = Desfecho::kErro;
  } else if (status == "authorized" || status == "canceled" || status == "inutilized") {
    e.desfecho = Desfecho::kAutorizado;
  } else if (status == "contingency") {
    e.desfecho = Desfecho::kContingencia;
  } else if (status == "rejected") {
    e.desfecho = Desfecho::kRejeitado;
  } else {
    e.desfecho = Desfecho::kErro;
  }
  const Json& sefaz = object_or_empty(result, "sefaz");
  e.cstat = static_cast<int>(int_value(get(sefaz, "cStat")).value_or(0));
  std::string mensagem = text_unless_null(sefaz, "message");
  if (mensagem.empty()) mensagem = text_unless_null(result, "message");
  if (mensagem.empty()) mensagem = text_unless_null(result, "error");
  if (mensagem.empty()) mensagem = falha;
  if (mensagem.empty() && answer && answer->status >= 400)
    mensagem = "HTTP " + std::to_string(answer->status);
  e.mensagem = curto(mensagem);
  // A refusal of the station's own schema check (225, never sent) is no
  // answer of SEFAZ.
  const bool nao_enviado = get(result, "sentToSefaz") == Json(false);
  e.sefaz_respondeu = (e.desfecho == Desfecho::kAutorizado || e.desfecho == Desfecho::kRejeitado) &&
                      e.cstat != 0 && !nao_enviado;
  return e;
}

http::Handler com_atividade(const store::CompanyRegistry& registry, activity::ActivityLog& log,
                            activity::Operacao op, http::Handler handler) {
  return [&registry, &log, op, handler = std::move(handler)](const http::Request& request) {
    const auto inicio = std::chrono::steady_clock::now();
    auto decorrido = [&inicio] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - inicio);
    };
    try {
      http::Response answer = handler(request);
      log.record(
          entrada_de_atividade(registry, op, request, &answer, "", decorrido()));
      return answer;
    } catch (const std::exception& e) {
      log.record(
          entrada_de_atividade(registry, op, request, nullptr, e.what(), decorrido()));
      throw;
    }
  };
}

}  // namespace korvana::fiscal_routes
