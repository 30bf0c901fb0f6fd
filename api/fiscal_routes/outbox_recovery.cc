/*
 * Settles emissions left in the outbox, company by company and entry by entry. The background
 * function picks the registered companies of an init body and runs recuperar_outbox for each on
 * one thread; that function lists the entries and lets Resolver decide each of them under a
 * reservation. Resolver looks in the pending results first and asks SEFAZ only if they do not
 * settle the matter. A result is stored before its entry is ended, so an interruption between the
 * two leaves the entry to be found again.
 */
#include "api/fiscal_routes/outbox_recovery.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <thread>

#include "api/fiscal_routes/company_registry.h"
#include "api/fiscal_routes/pending_store.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/xml_archive.h"
#include "core/nfe/service/envio_unico.h"
#include "core/nfe/service/nfe_service.h"

namespace korvana::fiscal_routes {
namespace {

// Resolves one entry; true when it is no longer in the outbox.
bool Resolver(service::Outbox& outbox, const Json& company, const service::EntradaOutbox& e) {
  auto reserva = outbox.tentar_reservar(e.transacao_id);
  if (!reserva) return false;  // an emission of this sale is under way: it resolves the entry
  // Read again under the reservation: the emission may just have ended it.
  auto atual = outbox.emissao(e.transacao_id);
  // Gone since the list was made, so it counts as resolved without a query.
  if (!atual) return true;

  std::optional<Json> guardado = pending_store().ler_pendencia(e.transacao_id);
  if (guardado && guardado->is_object()) {
    const std::string status = guardado->value("status", "");
    if (status == "authorized" || status == "contingency") {
      // Failure throws here and is logged by the caller's catch, so the entry is not counted.
      Status s = outbox.concluir(e.transacao_id);
      if (!s.ok()) throw std::runtime_error(s.message());
      spdlog::info("Fila de envio: venda {} (chave {}) já estava nas pendências", e.transacao_id,
                   e.chave);
      return true;
    }
  }

  service::Resgate r = service::nfe_service.resgatar_entrada_outbox(company, *atual);
  switch (r.situacao) {
    case service::SituacaoResgate::autorizado:
    case service::SituacaoResgate::outra_versao: {
      // Must come before concluir: in the other order, a crash in between would lose both the
      // entry and the result. If only concluir fails, a warning is enough, since the result is
      // already kept.
      pending_store().salvar_pendencia(e.transacao_id, r.resultado);
      Status s = outbox.concluir(e.transacao_id);
      if (!s.ok()) spdlog::warn("Fila de envio: {}", s.message());
      if (r.situacao == service::SituacaoResgate::autorizado) {
        // Only an authorized document is archived; for another version just the stored result
        // remains.
        salvar_xml_em_disco(pending_store().env(), e.company_id, e.chave,
                            text_or(r.resultado, "xmlBase64", ""));
        spdlog::info("Fila de envio: venda {} (chave {}) autorizada pela SEFAZ; resultado "
                     "guardado nas pendências",
                     e.transacao_id, e.chave);
      } else {
        spdlog::warn("Fila de envio: venda {} (chave {}): a SEFAZ tem outra versão do documento",
                     e.transacao_id, e.chave);
      }
      return true;
    }
    case service::SituacaoResgate::nao_autorizado:
      spdlog::info("Fila de envio: venda {} (chave {}) não consta autorizada na SEFAZ ({}); fica "
                   "para a nova tentativa da venda",
                   e.transacao_id, e.chave, text_or(r.resultado["sefaz"], "message", ""));
      return false;
    // Leaves the switch for the shared warning below, and the entry stays in the outbox.
    case service::SituacaoResgate::falha:
      break;
  }
  spdlog::warn("Fila de envio: venda {} (chave {}) não pôde ser consultada: {}", e.transacao_id,
               e.chave, text_or(r.resultado["sefaz"], "message", ""));
  return false;
}

}  // namespace

int recuperar_outbox(service::Outbox& outbox, const std::string& company_id,
                     const Json& company) {
  std::vector<std::string> ilegiveis;
  std::vector<service::EntradaOutbox> entradas =
      outbox.emissoes_da_empresa(company_id, &ilegiveis);
  // Entries that cannot be read are logged and left out of the returned count.
  for (const std::string& i : ilegiveis) spdlog::error("Fila de envio: {}", i);
  int resolvidas = 0;
  for (const service::EntradaOutbox& e : entradas) {
    // Caught per entry, so that one failure does not keep the rest from being tried.
    try {
      resolvidas += Resolver(outbox, company, e) ? 1 : 0;
    } catch (const std::exception& ex) {
      spdlog::error("Fila de envio: venda {} (chave {}) não pôde ser recuperada: {}",
                    e.transacao_id, e.chave, ex.what());
    }
  }
  return resolvidas;
}

void recuperar_outbox_em_segundo_plano(const Json& init_body) {
  std::vector<std::pair<std::string, std::shared_ptr<const CompanyRecord>>> empresas;
  if (init_body.is_object() && init_body.contains("companies") &&
      init_body["companies"].is_array()) {
    for (const Json& c : init_body["companies"]) {
      if (!c.is_object() || !c.contains("companyId") || !c["companyId"].is_string()) continue;
      const std::string id = c["companyId"].get<std::string>();
      // Ids the registry did not take are skipped. The shared pointer keeps this record alive for
      // the thread even if a later init replaces it.
      if (auto record = find_company(id)) empresas.emplace_back(id, std::move(record));
    }
  }
  if (empresas.empty()) return;
  // The list is moved into the thread, which may outlive `init_body`; the companies are then
  // handled one after another.
  std::thread([empresas = std::move(empresas)] {
    for (const auto& [id, record] : empresas) recuperar_outbox(service::outbox(), id, *record);
  }).detach();
}

}  // namespace korvana::fiscal_routes
