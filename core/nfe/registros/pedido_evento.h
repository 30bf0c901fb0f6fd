// The requests of the three fiscal events, read once from the event routes'
// JSON bodies: PedidoCancelamento ("POST /api/fiscal/cancel"),
// PedidoCartaCorrecao ("POST /api/fiscal/cce") and PedidoInutilizacao
// ("POST /api/fiscal/inutilization"). Each holds the body's values as the
// event builders, the pre-flight checks and the event processing use them.
//
// Missing values are decided here: environment 2 when absent or null; texts
// "" when absent or null (numbers are taken by their decimal text); modelo
// "65", serie "1", numeroInicial and numeroFinal "0" when absent or null; a
// correction letter's sequence 1 when absent. A value that cannot be used
// (an environment or a sequence that is no whole number) is kept as the
// failure its use reports, so the event fails where it always has.
//
// Plain values owning their texts; safe to read from several threads.
#ifndef KORVANA_CORE_NFE_REGISTROS_PEDIDO_EVENTO_H_
#define KORVANA_CORE_NFE_REGISTROS_PEDIDO_EVENTO_H_

#include <optional>
#include <string>
#include <variant>

#include "core/config/json.h"
#include "core/nfe/registros/ambiente_pedido.h"

namespace korvana::registros {

struct PedidoCancelamento {
  AmbienteDoPedido ambiente;
  std::string chave, protocolo, justificativa;
};

struct PedidoCartaCorrecao {
  AmbienteDoPedido ambiente;
  std::string chave, correcao;
  // The sequence: 1 when absent, nothing when null (the toolkit's default).
  std::optional<long long> sequencia = 1;
  std::string sequencia_texto = "1";  // as text ("" for null), for the archive's file name
  // "A sequência da Carta de Correção não é um número inteiro: ..." for a
  // value that is none (or lies beyond a million either way).
  std::optional<std::string> erro_sequencia;
};

struct PedidoInutilizacao {
  AmbienteDoPedido ambiente;
  std::string ano, justificativa;
  std::string modelo = "65", serie = "1";
  // The range as the document writes it, and as whole numbers for the
  // checks (a value that is none counts as 0).
  std::string numero_inicial_texto = "0", numero_final_texto = "0";
  long long numero_inicial = 0, numero_final = 0;
};

using PedidoEvento = std::variant<PedidoCancelamento, PedidoCartaCorrecao, PedidoInutilizacao>;

// The records of the routes' bodies (keys accessKey, protocol, justification;
// accessKey, sequence, correctionText; year, model, series, initialNumber,
// finalNumber, justification; and environment). Never throw.
PedidoCancelamento ler_cancelamento(const Json& body);
PedidoCartaCorrecao ler_carta_correcao(const Json& body);
PedidoInutilizacao ler_inutilizacao(const Json& body);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_PEDIDO_EVENTO_H_
