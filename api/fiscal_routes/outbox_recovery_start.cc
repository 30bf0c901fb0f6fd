// The outbox recovery after "POST /api/fiscal/init": the stores' half
// (core/store/outbox_recovery.h) with the fiscal service's query to SEFAZ.
#include <exception>

#include "api/fiscal_routes/fiscal_routes.h"
#include "core/nfe/service/nfe_service.h"
#include "core/store/outbox_recovery.h"

namespace korvana::fiscal_routes {

void recuperar_outbox_em_segundo_plano(const Json& init_body) {
  store::recuperar_outbox_em_segundo_plano(
      init_body,
      [](const store::CompanyRecord& company,
         const store::EntradaOutbox& entrada) -> StatusOr<store::Resgate> {
        try {
          return service::nfe_service.resgatar_entrada_outbox(company, entrada);
        } catch (const std::exception& e) {  // no certificate, no state: nothing was asked
          return Status::IOError(e.what());
        }
      });
}

}  // namespace korvana::fiscal_routes
