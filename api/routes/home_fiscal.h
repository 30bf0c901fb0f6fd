// The home page's fiscal blocks: the registered companies with their
// certificates (name, CNPJ, valid until, days left, the warning near or past
// the end) and the contingency documents waiting to be transmitted (key,
// company, age, the warning past the age setting). The same data as
// "GET /api/fiscal/status" gives (core/nfe/service/validade_certificado.h,
// contingencias_aguardando.h), put into the page's template data.
//
// Any thread; reads the fiscal parts' certificate board, outbox and
// settings.
#ifndef KORVANA_API_ROUTES_HOME_FISCAL_H_
#define KORVANA_API_ROUTES_HOME_FISCAL_H_

#include <kainjow/mustache.hpp>

#include "api/fiscal_routes/fiscal_parts.h"

namespace korvana::routes {

// Sets "empresas", "empresas_aviso", "contingencias" and "contingencias_aviso" in `page`.
void set_fiscal_blocks(kainjow::mustache::data& page, const FiscalParts& fiscal);

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_HOME_FISCAL_H_
