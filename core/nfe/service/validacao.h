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
// a null pointer to the overloads taking the registry's records).
//
// Pure functions: they read their inputs and change nothing; safe from any
// thread.
#ifndef KORVANA_CORE_NFE_SERVICE_VALIDACAO_H_
#define KORVANA_CORE_NFE_SERVICE_VALIDACAO_H_

#include <memory>
#include <optional>
#include <typeindex>

#include "core/config/json.h"

namespace korvana::service {

// Checks of an emission: the company's CNPJ, IE, certificate and password; the
// model ("55" or "65", "65" when absent); the customer's document for model
// 55; at least one item, each with an NCM of two characters or more, a price
// and a quantity above zero, both numbers or text holding a decimal number.
std::optional<Json> validar_dados_emissao(const Json& company, const Json& request);
std::optional<Json> validar_dados_emissao(const std::shared_ptr<const Json>& company,
                                          const Json& request);

// Checks of an event of kind `tipo`, the event builder's type:
// typeid(eventos::CancelamentoBuilder), typeid(eventos::CCeBuilder) or
// typeid(eventos::InutilizacaoBuilder). Every kind gets the company checks
// (CNPJ, state, certificate and password); the three kinds add their own
// (access key, protocol, justification, correction text, number range, year).
std::optional<Json> validar_dados_evento(const Json& company, const Json& request,
                                         std::type_index tipo);
std::optional<Json> validar_dados_evento(const std::shared_ptr<const Json>& company,
                                         const Json& request, std::type_index tipo);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_VALIDACAO_H_
