// Pre-flight checks of the fiscal service: before anything is built, signed or
// sent, the company record and the request are checked for missing or
// malformed data, and every problem found is reported at once.
//
// A failed check is not an exception: it is a FiscalResult
// {"status": "error", "message": heading + "\n- " + problem + "\n- " + ...},
// the problems in the order the rules find them, with no line feed at the
// end. When nothing is wrong the result is empty and the operation goes on.
//
// The company record may be absent: pass a null Json (or an empty object, or
// a null pointer to the overload taking the registry's record; a
// CompanyRecord with informada false).
//
// Pure functions: they read their inputs and change nothing; safe from any
// thread.
#ifndef KORVANA_CORE_NFE_SERVICE_VALIDACAO_H_
#define KORVANA_CORE_NFE_SERVICE_VALIDACAO_H_

#include <memory>
#include <optional>

#include "core/config/json.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_emissao.h"
#include "core/nfe/registros/pedido_evento.h"
#include "core/nfe/registros/resultado.h"

namespace korvana::service {

// Checks of an emission: the company's CNPJ, IE, certificate and password; the
// model ("55" or "65", "65" when absent); the customer's document for model
// 55; at least one item, each with an NCM of two characters or more, a price
// and a quantity above zero, both numbers or text holding a decimal number.
// A record with informada false (no company) is refused as such.
std::optional<Json> validar_dados_emissao(const registros::CompanyRecord& company,
                                          const registros::EmissionRequest& pedido);

// Checks of an event (its kind is the request's): every kind gets the company
// checks (CNPJ, state, certificate and password); the three kinds add their
// own (access key, protocol, justification, correction text, number range,
// year). The refusal has the form registros::FiscalResult::Forma::kRecusa.
std::optional<registros::FiscalResult> validar_dados_evento(
    const registros::CompanyRecord& company, const registros::PedidoEvento& pedido);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_VALIDACAO_H_
