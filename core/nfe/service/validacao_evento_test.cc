// Pre-flight checks of the fiscal events: cancellation, correction letter and
// inutilization.
#include "core/nfe/service/validacao.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_evento.h"
#include "core/nfe/service/validacao_testing.h"

namespace korvana::service {
namespace {

// The event request of a route's body, by kind.
using Leitor = registros::PedidoEvento (*)(const Json& body);
// These wrappers give the three readers one signature returning PedidoEvento, so a table row can
// hold any of them as a plain function pointer.
registros::PedidoEvento LerCancelamento(const Json& b) { return registros::ler_cancelamento(b); }
registros::PedidoEvento LerCarta(const Json& b) { return registros::ler_carta_correcao(b); }
registros::PedidoEvento LerInutilizacao(const Json& b) { return registros::ler_inutilizacao(b); }

// One row: the body is stored ready made, while the company is changed by a function on a fresh
// copy. The reader chosen in tipo decides the kind of event, and so which rules apply after the
// company checks.
struct CasoEvento {
  const char* nome;
  Leitor tipo;
  Json pedido;
  std::function<void(Json& company)> mudar;
  std::vector<std::string> erros;
};

// Rows for the three kinds share one table because the company rules are common to them; the rules
// of each kind are told apart by the reader.
TEST(ValidarDadosEvento, Rules) {
  const std::string chave = testing::kChaveNfce;
  // The argument is the key as the message quotes it, after trimming; a missing key is quoted as
  // ''.
  const auto msg_chave = [](const std::string& k) {
    return "A chave de acesso informada é inválida (deve conter exatamente 44 números). Informado: "
           "'" +
           k + "'";
  };
  const std::string protocolo =
      "O número do protocolo de autorização é obrigatório para cancelar a nota.";
  // One sentence serves the three texts. The length is counted in characters after trimming and
  // cleaning, so 13 digits followed by an emoji and a zero-width space count as 13 and fail.
  const auto minimo_15 = [](const std::string& texto) {
    return "A SEFAZ exige que " + texto + " tenha no mínimo 15 caracteres.";
  };
  const std::string just_canc = minimo_15("a justificativa de cancelamento");
  const std::string correcao = minimo_15("o texto da Carta de Correção");
  const std::string just_inut = minimo_15("a justificativa de inutilização");
  // Raised once even when both numbers fail. A missing range and one that is not made of whole
  // numbers, such as "abc" and 2.5, get this message and no other.
  const std::string maior_zero =
      "O número inicial e final da inutilização devem ser maiores que zero.";
  // Checked independently of the rule above: 5 to 0 draws both messages, 0 to 0 only the other
  // one, and 10 to 9 only this one.
  const std::string menor =
      "O número final da inutilização não pode ser menor que o número inicial.";
  // The year is not trimmed, unlike the key and the justification: " 24" is refused. The number 24
  // passes like the text "24", while the number 5 is not padded to 05 and fails.
  const std::string ano = "O ano para inutilização deve conter exatamente 2 dígitos (ex: 23, 24).";
  const Leitor canc = LerCancelamento;
  const Leitor cce = LerCarta;
  const Leitor inut = LerInutilizacao;
  // A valid body for each kind; a row patches only what it tests, so each expected message can be
  // traced to the patch.
  const Json cancelamento = {{"environment", 2},
                             {"accessKey", chave},
                             {"protocol", "141260000000001"},
                             {"justification", "Erro na digitacao do valor"}};
  const Json carta = {{"environment", 2},
                      {"accessKey", chave},
                      {"sequence", 1},
                      {"correctionText", "Endereco do destinatario correto: Rua B"}};
  // The range starts at 100, so a row that only sets finalNumber to 1 already has its last number
  // below the first.
  const Json inutilizacao = {{"environment", 2},
                             {"year", "24"},
                             {"model", "65"},
                             {"series", "1"},
                             {"initialNumber", 100},
                             {"finalNumber", 105},
                             {"justification", "Falha no sistema de numeracao"}};
  // The base is taken by value, so the shared body stays intact for the next row. A null in the
  // patch removes the key, which makes the rows with nullptr tests of a missing field.
  const auto com = [](Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
  };
  const auto nada = [](Json&) {};
  std::string acentos14, acentos15;
  // Each character takes two bytes in UTF-8, so 14 of them are 28 bytes. A check that counted
  // bytes would accept this text, which must fail.
  for (int i = 0; i < 14; ++i) acentos14 += "\u00e7";
  acentos15 = acentos14 + "\u00e7";
  // Where a row breaks several rules, its messages follow the order of the checks: company first,
  // then the kind's own. The last row shows it for an inutilization: justification, range, year.
  // An empty company gives one message and does not stop the rules of the event, as the
  // cancellation without protocol shows.
  const CasoEvento casos[] = {
      {"valid cancellation", canc, cancelamento, nada, {}},
      {"valid CC-e", cce, carta, nada, {}},
      {"valid inutilization", inut, inutilizacao, nada, {}},
      {"empty company skips the company rules only",
       canc,
       com(cancelamento, {{"protocol", nullptr}}),
       [](Json& c) { c = Json::object(); },
       {"Dados da empresa não informados.", protocolo}},
      {"company rules in order",
       inut,
       inutilizacao,
       [](Json& c) {
         c.erase("cnpj");
         c["uf"] = "";
         // The state may come from "uf" or from the address, so both must be emptied before the
         // state message appears.
         c["address"] = Json::object();
         // The certificate is still there. Certificate and password share one message, whichever
         // of them is missing.
         c["senha"] = nullptr;
       },
       {"O CNPJ da loja é obrigatório para eventos.", "A UF (Estado) da loja é obrigatória.",
        "Certificado Digital e senha são obrigatórios."}},
      {"uf set, address without state",
       cce,
       carta,
       [](Json& c) {
         // An address without a state must not hide the "uf" given beside it.
         c["address"] = {{"city", "X"}};
       },
       {}},
      {"state in address only", cce, carta, [](Json& c) { c.erase("uf"); }, {}},
      {"certificate alone missing",
       cce,
       carta,
       [](Json& c) { c["cert_base64"] = ""; },
       {"Certificado Digital e senha são obrigatórios."}},
      {"key of 43 digits",
       canc,
       com(cancelamento, {{"accessKey", chave.substr(1)}}),
       nada,
       {msg_chave(chave.substr(1))}},
      {"key with a letter, quoted trimmed",
       cce,
       com(carta, {{"accessKey", " " + chave.substr(0, 43) + "A "}}),
       nada,
       {msg_chave(chave.substr(0, 43) + "A")}},
      {"valid key with spaces around",
       canc,
       com(cancelamento, {{"accessKey", "  " + chave + "\t"}}),
       nada,
       {}},
      {"missing key", cce, com(carta, {{"accessKey", nullptr}}), nada, {msg_chave("")}},
      {"no protocol and a 10-character justification",
       canc,
       com(cancelamento, {{"protocol", nullptr}, {"justification", "0123456789"}}),
       nada,
       {protocolo, just_canc}},
      {"protocol of spaces", canc, com(cancelamento, {{"protocol", "  "}}), nada, {protocolo}},
      {"15 characters after trimming pass",
       canc,
       com(cancelamento, {{"justification", "  123456789012345  "}}),
       nada,
       {}},
      {"14 characters fail",
       canc,
       com(cancelamento, {{"justification", "12345678901234"}}),
       nada,
       {just_canc}},
      {"15 two-byte characters pass",
       canc,
       com(cancelamento, {{"justification", acentos15}}),
       nada,
       {}},
      {"14 two-byte characters fail",
       cce,
       com(carta, {{"correctionText", acentos14}}),
       nada,
       {correcao}},
      {"missing correction", cce, com(carta, {{"correctionText", nullptr}}), nada, {correcao}},
      // Measured as the event carries the text: emoji and control
      // characters do not count.
      {"15 characters with emoji, 13 once cleaned",
       canc,
       com(cancelamento, {{"justification", "1234567890123\U0001F600\u200B"}}),
       nada,
       {just_canc}},
      {"15 characters and emoji pass",
       cce,
       com(carta, {{"correctionText", "\U0001F600Rua das Flores 10"}}),
       nada,
       {}},
      {"range 5 to 0",
       inut,
       com(inutilizacao, {{"initialNumber", 5}, {"finalNumber", 0}}),
       nada,
       {maior_zero, menor}},
      {"range 0 to 0",
       inut,
       com(inutilizacao, {{"initialNumber", 0}, {"finalNumber", 0}}),
       nada,
       {maior_zero}},
      {"missing range",
       inut,
       com(inutilizacao, {{"initialNumber", nullptr}, {"finalNumber", nullptr}}),
       nada,
       {maior_zero}},
      {"range as text",
       inut,
       com(inutilizacao, {{"initialNumber", "7"}, {"finalNumber", " 9 "}}),
       nada,
       {}},
      {"last below first",
       inut,
       com(inutilizacao, {{"initialNumber", 10}, {"finalNumber", 9}}),
       nada,
       {menor}},
      {"range not whole numbers",
       inut,
       com(inutilizacao, {{"initialNumber", "abc"}, {"finalNumber", 2.5}}),
       nada,
       {maior_zero}},
      {"year as the number 24", inut, com(inutilizacao, {{"year", 24}}), nada, {}},
      {"four-digit year", inut, com(inutilizacao, {{"year", "2024"}}), nada, {ano}},
      {"one-digit text year", inut, com(inutilizacao, {{"year", "5"}}), nada, {ano}},
      {"the number 5", inut, com(inutilizacao, {{"year", 5}}), nada, {ano}},
      {"two digits after a space", inut, com(inutilizacao, {{"year", " 24"}}), nada, {ano}},
      {"missing year and short justification, in order",
       inut,
       com(inutilizacao, {{"year", nullptr}, {"justification", "curta"}, {"finalNumber", 1}}),
       nada,
       {just_inut, menor, ano}},
  };
  for (const CasoEvento& c : casos) {
    SCOPED_TRACE(c.nome);
    // Only the company is rebuilt and changed here; the row's body is read as it stands.
    Json company = Empresa();
    c.mudar(company);
    const auto recusa = validar_dados_evento(registros::ler_empresa(company), c.tipo(c.pedido));
    // The refusal is a typed result, so it is turned into JSON to be compared with the expected
    // one. The empty case is handled apart because an empty optional must not be dereferenced.
    EXPECT_EQ(recusa ? std::optional<Json>(registros::para_json(*recusa)) : std::nullopt,
              Erro(kEvento, c.erros));
  }
}

}  // namespace
}  // namespace korvana::service
