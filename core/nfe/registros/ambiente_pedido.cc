/*
 * Reads the environment without failing at once: a bad value is kept as a message, and exigir
 * throws it when the number is needed.
 */
#include "core/nfe/registros/ambiente_pedido.h"

#include "core/config/request_values.h"
#include "toolkit/error.h"

namespace korvana::registros {

AmbienteDoPedido ler_ambiente_do_pedido(const Json& body) {
  AmbienteDoPedido a;
  const Json& v = get(body, "environment");
  if (v.is_null()) return a;
  a.texto = as_text(v);
  if (const auto n = int_value(v)) {
    a.numero = *n;
  } else {
    // numero still holds its default 2 here, so callers must go through exigir.
    a.erro = "O campo 'environment' não é um número inteiro: " + v.dump();
  }
  return a;
}

long long AmbienteDoPedido::exigir() const {
  if (erro) throw nfe::Error(*erro);
  return numero;
}

}  // namespace korvana::registros
