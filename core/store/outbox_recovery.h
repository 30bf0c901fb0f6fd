// Recovery of the outbox after a restart, its storage half: the emissions a
// crash (or a lost answer, or a pending results file that could not be
// written) left in the outbox are resolved as soon as their company is
// registered again, since only then can SEFAZ be asked about them. Asking is
// the fiscal service's part (NFeService::resgatar_entrada_outbox), handed in
// as `ConsultaSefaz`; what becomes of each answer is this file's.
//
// For each emission entry of the company: a result the pending results store
// already holds (authorized or in contingency) just ends the entry; a
// document SEFAZ holds authorized for this very version is stored as an
// authorized result under its transaction id (nfeProc from the kept bytes)
// and archived; one SEFAZ holds in another version is stored as that
// rejection; one SEFAZ does not know, or a query that fails, stays for the
// sale's retry. Every outcome is logged ("Fila de envio: ...").
//
// Thread-safety: may run on any thread, beside emissions; an entry an
// emission is working on (Outbox::reserve) is left to that emission. The
// stores are not owned and must outlive the call (the fiscal parts' stores,
// which wait for the recoveries they start).
#ifndef KORVANA_CORE_STORE_OUTBOX_RECOVERY_H_
#define KORVANA_CORE_STORE_OUTBOX_RECOVERY_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "core/store/company_registry.h"
#include "core/store/outbox.h"
#include "core/store/pending_store.h"

namespace korvana::store {

// What a query for a document SEFAZ already holds came to.
enum class SituacaoResgate {
  autorizado,      // authorized, and its digVal is our DigestValue: `resultado` holds our nfeProc
  outra_versao,    // authorized, but for another version of the document
  nao_autorizado,  // SEFAZ answered it does not hold it authorized (217, 101, ...)
  falha,           // no answer could be had or read
};
struct Resgate {
  SituacaoResgate situacao = SituacaoResgate::falha;
  // The FiscalResult: duplicate retrieved ("authorized"), other version and
  // not retrieved ("rejected", with the key), or for a failure the internal
  // shape {status "error", sefaz {cStat 0, message}}.
  Json resultado;
};

// Asks SEFAZ about the document an outbox entry keeps, with the company's
// certificate; fails when the query cannot even be made (a certificate that
// cannot be read, a company without a state). Must not throw.
using ConsultaSefaz = std::function<StatusOr<Resgate>(const CompanyRecord& company,
                                                      const EntradaOutbox& entrada)>;

// Resolves the entries of `company_id` (record `company`) in `outbox`,
// storing results in `pendencias`; returns how many were resolved (stored or
// ended).
int recuperar_outbox(Outbox& outbox, PendingStore& pendencias, const std::string& company_id,
                     const CompanyRecord& company, const ConsultaSefaz& consultar);

// The companies of an initialisation's body (its "companies" array, by
// companyId) that `registry` holds, with their records as they are now: what
// a recovery after that initialisation resolves, one recuperar_outbox call
// each (api/fiscal_routes/fiscal_parts.h runs them on a thread of its own).
std::vector<std::pair<std::string, std::shared_ptr<const CompanyRecord>>> empresas_do_init(
    const CompanyRegistry& registry, const Json& init_body);

}  // namespace korvana::store

#endif  // KORVANA_CORE_STORE_OUTBOX_RECOVERY_H_
