// Recovery of the outbox after a restart: the emissions a crash (or a lost
// answer, or a pending results file that could not be written) left in the
// outbox are resolved by a query as soon as their company is registered
// again, since only then is its certificate known.
//
// For each emission entry of the company: a result the pending results store
// already holds (authorized or in contingency) just ends the entry; a
// document SEFAZ holds authorized for this very version is stored as an
// authorized result under its transaction id (nfeProc from the kept bytes)
// and archived; one SEFAZ holds in another version is stored as that
// rejection; one SEFAZ does not know, or a query that fails, stays for the
// sale's retry. Every outcome is logged.
//
// Thread-safety: may run on any thread, beside emissions; an entry an
// emission is working on (Outbox::reservar) is left to that emission.
#ifndef KORVANA_API_FISCAL_ROUTES_OUTBOX_RECOVERY_H_
#define KORVANA_API_FISCAL_ROUTES_OUTBOX_RECOVERY_H_

#include <string>
#include <vector>

#include "core/config/json.h"
#include "core/nfe/service/outbox.h"

namespace korvana::fiscal_routes {

// Resolves the entries of `company_id` (record `company`) in `outbox`;
// returns how many were resolved (stored or ended).
int recuperar_outbox(service::Outbox& outbox, const std::string& company_id,
                     const Json& company);

// The same for every company id of an initialisation's body that is
// registered, on a thread of its own (the answer does not wait for SEFAZ).
void recuperar_outbox_em_segundo_plano(const Json& init_body);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_OUTBOX_RECOVERY_H_
