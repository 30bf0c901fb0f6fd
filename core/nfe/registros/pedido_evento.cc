/*
 * Turns the JSON bodies of the cancellation, correction-letter and number-invalidation routes into
 * plain records. The first two share a template that reads the environment and the note's key
 * before they add their own texts; the third concerns a range of numbers, so it reads its
 * environment itself. A sequence that cannot be used is stored as a message and not thrown.
 */
#include "core/nfe/registros/pedido_evento.h"

#include "core/config/request_values.h"

namespace korvana::registros {

namespace {

// An event request with its environment and the key of the note it is about.
template <typename P>
P sobre_a_nota(const Json& body) {
  P p;
  p.ambiente = ler_ambiente_do_pedido(body);
  p.chave = text_unless_null(body, "accessKey");
  return p;
}

}  // namespace

PedidoCancelamento ler_cancelamento(const Json& body) {
  auto p = sobre_a_nota<PedidoCancelamento>(body);
  p.protocolo = text_unless_null(body, "protocol");
  p.justificativa = text_unless_null(body, "justification");
  return p;
}

PedidoCartaCorrecao ler_carta_correcao(const Json& body) {
  auto p = sobre_a_nota<PedidoCartaCorrecao>(body);
  p.correcao = text_unless_null(body, "correctionText");
  if (has_key(body, "sequence")) {
    const Json& v = get(body, "sequence");
    p.sequencia_texto = as_text(v);
    // Drops the default of 1, so null and unusable values both end up empty; erro_sequencia tells
    // them apart.
    p.sequencia.reset();
    if (!v.is_null()) {
      const auto n = int_value(v);
      if (n && *n >= -1000000 && *n <= 1000000) {
        p.sequencia = *n;
      } else {
        p.erro_sequencia =
            "A sequência da Carta de Correção não é um número inteiro: " + p.sequencia_texto;
      }
    }
  }
  return p;
}

PedidoInutilizacao ler_inutilizacao(const Json& body) {
  PedidoInutilizacao p;
  p.ambiente = ler_ambiente_do_pedido(body);
  p.ano = text_unless_null(body, "year");
  p.justificativa = text_unless_null(body, "justification");
  p.modelo = text_unless_null(body, "model", "65");
  p.serie = text_unless_null(body, "series", "1");
  p.numero_inicial_texto = text_unless_null(body, "initialNumber", "0");
  p.numero_final_texto = text_unless_null(body, "finalNumber", "0");
  // A final number of "x" keeps "x" as its text but counts as 0 here.
  p.numero_inicial = int_value(get(body, "initialNumber")).value_or(0);
  p.numero_final = int_value(get(body, "finalNumber")).value_or(0);
  return p;
}

}  // namespace korvana::registros
