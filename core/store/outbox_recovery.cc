/*
 * Settles the emission entries left in the outbox for one company. recuperar_outbox lists them and
 * passes each to resolve, which reserves the sale, reads the entry again, looks for a result
 * already stored and only then queries SEFAZ. The order matters: a result is saved in the pending
 * store before its entry is removed, so a crash in between leaves both, not neither.
 * empresas_do_init picks the companies to run this for.
 */
#include "core/store/outbox_recovery.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/store/xml_archive.h"

namespace korvana::store {
namespace {

std::string sefaz_message(const Json& resultado) {
  // contains() comes first because operator[] on a const Json must not be given a missing key;
  // anything of the wrong shape gives an empty message.
  const Json* sefaz = resultado.is_object() && resultado.contains("sefaz") ? &resultado["sefaz"]
                                                                          : nullptr;
  if (!sefaz || !sefaz->is_object() || !sefaz->contains("message")) return "";
  const Json& m = (*sefaz)["message"];
  return m.is_string() ? m.get<std::string>() : "";
}

// Resolves one entry: OK(true) when it is no longer in the outbox.
StatusOr<bool> resolve(Outbox& outbox, PendingStore& pendencias, const CompanyRecord& company,
                       const EntradaOutbox& e, const ConsultaSefaz& consultar) {
  // Held until the function returns, the SEFAZ query included, so an emission calling reserve()
  // for this sale waits for the outcome.
  auto reserva = outbox.try_reserve(e.transacao_id);
  if (!reserva) return false;  // an emission of this sale is under way: it resolves the entry
  // Read again under the reservation: the emission may just have ended it.
  StatusOr<std::optional<EntradaOutbox>> atual = outbox.emission(e.transacao_id);
  if (!atual.ok()) return atual.status();
  if (!*atual) return true;

  StatusOr<std::optional<Json>> guardado = pendencias.ler_pendencia(e.transacao_id);
  if (!guardado.ok()) return guardado.status();
  if (*guardado && (*guardado)->is_object()) {
    const std::string status = (*guardado)->value("status", "");
    // Result and entry both exist, as after a stop between saving the one and ending the other.
    // Any other stored status, such as "rejected", does not settle the sale and goes on to the
    // query.
    if (status == "authorized" || status == "contingency") {
      if (Status s = outbox.end_emission(e.transacao_id); !s.ok()) return s;
      spdlog::info("Fila de envio: venda {} (chave {}) já estava nas pendências", e.transacao_id,
                   e.chave);
      return true;
    }
  }

  StatusOr<Resgate> consulta = consultar(company, **atual);
  if (!consulta.ok()) return consulta.status();
  const Resgate& r = *consulta;
  switch (r.situacao) {
    case SituacaoResgate::autorizado:
    case SituacaoResgate::outra_versao: {
      if (Status s = pendencias.salvar_pendencia(e.transacao_id, r.resultado); !s.ok()) return s;
      // Only a warning, since the result is already stored: an entry left behind by an authorized
      // sale is ended at the pending store check of the next recovery, without a query.
      if (Status s = outbox.end_emission(e.transacao_id); !s.ok())
        spdlog::warn("Fila de envio: {}", s.message());
      if (r.situacao == SituacaoResgate::autorizado) {
        const std::string xml =
            r.resultado.is_object() ? r.resultado.value("xmlBase64", "") : std::string();
        StatusOr<std::optional<std::string>> arquivo =
            salvar_xml_em_disco(pendencias.env(), e.company_id, e.chave, xml);
        // The archive copy comes last and its failure is only reported; the sale still counts as
        // resolved.
        if (!arquivo.ok()) avisar_falha_xml(arquivo.status().message());
        spdlog::info("Fila de envio: venda {} (chave {}) autorizada pela SEFAZ; resultado "
                     "guardado nas pendências",
                     e.transacao_id, e.chave);
      } else {
        spdlog::warn("Fila de envio: venda {} (chave {}): a SEFAZ tem outra versão do documento",
                     e.transacao_id, e.chave);
      }
      return true;
    }
    case SituacaoResgate::nao_autorizado:
      spdlog::info("Fila de envio: venda {} (chave {}) não consta autorizada na SEFAZ ({}); fica "
                   "para a nova tentativa da venda",
                   e.transacao_id, e.chave, sefaz_message(r.resultado));
      return false;
    case SituacaoResgate::falha:
      break;
  }
  spdlog::warn("Fila de envio: venda {} (chave {}) não pôde ser consultada: {}", e.transacao_id,
               e.chave, sefaz_message(r.resultado));
  return false;
}

}  // namespace

int recuperar_outbox(Outbox& outbox, PendingStore& pendencias, const std::string& company_id,
                     const CompanyRecord& company, const ConsultaSefaz& consultar) {
  std::vector<std::string> ilegiveis;
  std::vector<EntradaOutbox> entradas = outbox.company_emissions(company_id, &ilegiveis);
  for (const std::string& i : ilegiveis) spdlog::error("Fila de envio: {}", i);
  int resolvidas = 0;
  for (const EntradaOutbox& e : entradas) {
    StatusOr<bool> resolvida = resolve(outbox, pendencias, company, e, consultar);
    // One entry's failure is logged and the loop goes on, so it does not hold back the others.
    if (!resolvida.ok()) {
      spdlog::error("Fila de envio: venda {} (chave {}) não pôde ser recuperada: {}",
                    e.transacao_id, e.chave, resolvida.status().message());
    } else if (*resolvida) {
      ++resolvidas;
    }
  }
  return resolvidas;
}

// Malformed items and companies the registry lacks are skipped, and a body without a companies
// array gives an empty list. A company listed twice comes back twice.
std::vector<std::pair<std::string, std::shared_ptr<const CompanyRecord>>> empresas_do_init(
    const CompanyRegistry& registry, const Json& init_body) {
  std::vector<std::pair<std::string, std::shared_ptr<const CompanyRecord>>> empresas;
  if (init_body.is_object() && init_body.contains("companies") &&
      init_body["companies"].is_array()) {
    for (const Json& c : init_body["companies"]) {
      if (!c.is_object() || !c.contains("companyId") || !c["companyId"].is_string()) continue;
      const std::string id = c["companyId"].get<std::string>();
      if (auto record = registry.find(id)) empresas.emplace_back(id, std::move(record));
    }
  }
  return empresas;
}

}  // namespace korvana::store
