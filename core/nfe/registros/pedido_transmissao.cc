/*
 * Reads the transmit body into its record, leaving the document as base64 text, not decoded.
 */
#include "core/nfe/registros/pedido_transmissao.h"

#include "core/config/request_values.h"

namespace korvana::registros {

PedidoTransmissao ler_transmissao(const Json& body) {
  PedidoTransmissao p;
  p.ambiente = ler_ambiente_do_pedido(body);
  p.xml_base64 = text_or(body, "xmlBase64", "");
  return p;
}

}  // namespace korvana::registros
