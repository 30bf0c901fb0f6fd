// PedidoTransmissao: the request of "POST /api/fiscal/transmit", read once
// from its body: the document issued in contingency (xmlBase64, "" when
// absent or null) and the environment it is sent to.
//
// A plain value owning its text; safe to read from several threads.
#ifndef KORVANA_CORE_NFE_REGISTROS_PEDIDO_TRANSMISSAO_H_
#define KORVANA_CORE_NFE_REGISTROS_PEDIDO_TRANSMISSAO_H_

#include <string>

#include "core/config/json.h"
#include "core/nfe/registros/ambiente_pedido.h"

namespace korvana::registros {

struct PedidoTransmissao {
  AmbienteDoPedido ambiente;
  std::string xml_base64;
};

// Never throws.
PedidoTransmissao ler_transmissao(const Json& body);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_PEDIDO_TRANSMISSAO_H_
