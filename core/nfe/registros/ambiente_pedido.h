// AmbienteDoPedido: the environment a request addresses, read once from its
// "environment" (2, homologation, when absent or null; a whole number, or a
// text holding one). A value that is no whole number is kept as the failure
// its use reports.
//
// A plain value; safe to read from several threads.
#ifndef KORVANA_CORE_NFE_REGISTROS_AMBIENTE_PEDIDO_H_
#define KORVANA_CORE_NFE_REGISTROS_AMBIENTE_PEDIDO_H_

#include <optional>
#include <string>

#include "core/config/json.h"
#include "core/nfe/registros/codigos.h"

namespace korvana::registros {

// A request's "environment": its number, or why it is no whole number.
struct AmbienteDoPedido {
  long long numero = 2;
  std::string texto = "2";          // the value as text, for messages
  std::optional<std::string> erro;  // "O campo 'environment' não é um número inteiro: ..."

  // The number; throws nfe::Error with `erro` when there is none.
  long long exigir() const;
  // homologation for 2, production for every other number (exigir first).
  AmbienteEmissao ambiente() const { return ambiente_de(exigir()); }
};

// The environment of a request body.
AmbienteDoPedido ler_ambiente_do_pedido(const Json& body);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_AMBIENTE_PEDIDO_H_
