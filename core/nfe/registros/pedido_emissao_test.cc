// The emission request's record: each kind of key's unset semantics, money
// by the two-place rule, and a value that cannot be read kept as the failure
// its use throws.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/nfe/registros/pedido_emissao.h"
#include "toolkit/error.h"

namespace korvana::registros {
namespace {

constexpr std::nullopt_t kAbsent = std::nullopt;  // a key left out of the body

// The body {"items": [{key: value}]} (the key left out when there is no
// value), with the same key also on the customer, the first payment and the
// freight.
Json BodyWith(const std::string& key, const std::optional<Json>& value) {
  Json holder = Json::object();
  if (value) holder[key] = *value;
  return {{"items", {holder}}, {"customer", holder}, {"payments", {holder}}, {"freight", holder}};
}

// What the record gives for a value, as text: "<none>" for nothing, the
// message for a failure.
using Leitor = std::function<std::string(const EmissionRequest&)>;

std::string Texto(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

std::string Valor(const Montante& m) {
  try {
    return m.nulo() ? "null " + m.valor().ToString() : m.valor().ToString();
  } catch (const nfe::Error& e) {
    return e.what();
  }
}

std::string Numero(const Inteiro& n) {
  try {
    return std::to_string(n.exigir());
  } catch (const nfe::Error& e) {
    return e.what();
  }
}

TEST(EmissionRequestTest, EachKindOfKeyDecidesItsUnsetValuesOnce) {
  const Leitor descricao = [](const EmissionRequest& r) { return r.itens.at(0).descricao; };
  const Leitor gtin = [](const EmissionRequest& r) { return r.itens.at(0).gtin; };
  const Leitor cest = [](const EmissionRequest& r) { return Texto(r.itens.at(0).cest); };
  const Leitor icms = [](const EmissionRequest& r) { return Valor(r.itens.at(0).valor_icms); };
  const Leitor quantidade = [](const EmissionRequest& r) {
    return Valor(r.itens.at(0).quantidade);
  };
  const Leitor preco = [](const EmissionRequest& r) { return Valor(r.itens.at(0).preco_unitario); };
  const Leitor ind_ie = [](const EmissionRequest& r) { return Numero(r.cliente.ind_ie_dest); };
  const Leitor mod_frete = [](const EmissionRequest& r) { return Numero(r.transporte.modalidade); };
  const Leitor pagamento = [](const EmissionRequest& r) { return Valor(r.pagamentos.at(0).valor); };
  const Leitor peso = [](const EmissionRequest& r) {
    return r.transporte.volumes.empty() ? "<none>" : Valor(r.transporte.volumes[0].peso_bruto);
  };
  struct Case {
    const char* key;
    std::optional<Json> value;
    const Leitor* ler;
    const char* expected;
  } cases[] = {
      // Texts with a default for an absent key: null is the empty text.
      {"description", kAbsent, &descricao, "PRODUTO"},
      {"description", nullptr, &descricao, ""},
      {"description", 0, &descricao, "0"},
      // Texts with a default for an unset value.
      {"gtin", kAbsent, &gtin, "SEM GTIN"},
      {"gtin", 0, &gtin, "SEM GTIN"},
      {"gtin", "", &gtin, "SEM GTIN"},
      {"gtin", 7891000100103LL, &gtin, "7891000100103"},
      // Texts that are nothing when unset.
      {"cest", false, &cest, "<none>"},
      {"cest", "0300100", &cest, "0300100"},
      // Money: null is 0.00, two places, ties away from zero.
      {"icmsValue", kAbsent, &icms, "null 0.00"},
      {"icmsValue", 2.675, &icms, "2.68"},
      {"icmsValue", " 1e2 ", &icms, "100.00"},
      {"icmsValue", "abc", &icms, "Valor decimal inválido: 'abc'"},
      {"icmsValue", true, &icms, "Valor decimal inválido: true"},
      {"value", "-1.005", &pagamento, "-1.01"},
      // Quantities keep up to 4 places, unit prices up to 10.
      {"quantity", "1.23456", &quantidade, "1.2346"},
      {"quantity", 2, &quantidade, "2"},
      {"unitPrice", "0.12345678901", &preco, "0.1234567890"},
      // Whole numbers: the default when absent, a failure naming the key.
      {"indIEDest", kAbsent, &ind_ie, "9"},
      {"indIEDest", " 1 ", &ind_ie, "1"},
      {"indIEDest", "x", &ind_ie, "O campo 'indIEDest' não é um número inteiro: \"x\""},
      {"modFrete", 1.5, &mod_frete, "O campo 'modFrete' não é um número inteiro: 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value->dump() : "absent"));
    EXPECT_EQ((*c.ler)(ler_pedido_emissao(BodyWith(c.key, c.value))), c.expected);
  }
  // A volume's weight is read exactly as written.
  const Json frete = {{"freight",
                       {{"modFrete", 0},
                        {"carrier", {{"name", "T"}}},
                        {"volumes", {{{"grossWeight", "1.23456"}, {"quantity", nullptr}}}}}}};
  const EmissionRequest r = ler_pedido_emissao(frete);
  EXPECT_EQ(peso(r), "1.23456");
  EXPECT_FALSE(r.transporte.volumes.at(0).quantidade.has_value());
  EXPECT_EQ(ler_pedido_emissao({{"freight", {{"volumes", {Json::object()}}}}})
                .transporte.volumes.at(0)
                .quantidade,
            "1");
}

TEST(EmissionRequestTest, HeaderCustomerAndBodiesOfTheWrongShape) {
  const EmissionRequest vazio = ler_pedido_emissao(Json::object());
  EXPECT_EQ(vazio.modelo, "65");
  EXPECT_EQ(vazio.ambiente.exigir(), 2);
  EXPECT_TRUE(vazio.saida);
  EXPECT_FALSE(vazio.id_documento.has_value());
  EXPECT_EQ(vazio.natureza_operacao + vazio.serie + vazio.numero, "VENDA11");
  EXPECT_FALSE(vazio.tem_cliente);
  EXPECT_TRUE(vazio.cliente.consumidor_final);  // the sale without customer
  EXPECT_EQ(vazio.cliente.nome, "CONSUMIDOR");

  const EmissionRequest r = ler_pedido_emissao(Json::parse(R"({
    "model": 55, "environment": "1", "tipoSaida": false, "documentId": 0, "number": 42,
    "customer": {"document": 12345678901, "address": {"state": "SP", "city": ""}},
    "payments": {"method": "03"}})"));
  EXPECT_EQ(r.modelo, "55");
  EXPECT_EQ(r.ambiente.exigir(), 1);
  EXPECT_FALSE(r.saida);
  EXPECT_FALSE(r.id_documento.has_value());  // zero is unset
  EXPECT_EQ(r.numero, "42");
  EXPECT_TRUE(r.tem_cliente);
  EXPECT_FALSE(r.cliente.consumidor_final);
  EXPECT_EQ(r.cliente.documento, "12345678901");
  EXPECT_EQ(r.cliente.endereco.uf, "SP");
  EXPECT_FALSE(r.cliente.endereco.municipio.has_value());
  EXPECT_TRUE(r.pagamentos.empty());  // payments that are no list

  // Nothing a body holds makes reading it fail; the environment's failure
  // waits for its use.
  for (const char* text : {R"("x")", "[1]", "null", R"({"items": {"a": 1}, "customer": 5})",
                           R"({"items": [null, 3], "payments": [7], "freight": "x"})"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(ler_pedido_emissao(Json::parse(text)));
  }
  // The environment: homologation unless the request says otherwise.
  for (const Json& body : {Json::object(), Json{{"environment", nullptr}}, Json()}) {
    EXPECT_EQ(ler_pedido_emissao(body).ambiente.ambiente(), AmbienteEmissao::kHomologacao);
  }
  EXPECT_EQ(ler_pedido_emissao({{"environment", 1}}).ambiente.ambiente(),
            AmbienteEmissao::kProducao);
  EXPECT_THROW(ler_pedido_emissao({{"environment", false}}).ambiente.exigir(), nfe::Error);
  const EmissionRequest ruim = ler_pedido_emissao({{"environment", "hom"}});
  EXPECT_THROW(
      {
        try {
          ruim.ambiente.exigir();
        } catch (const nfe::Error& e) {
          EXPECT_STREQ(e.what(), "O campo 'environment' não é um número inteiro: \"hom\"");
          throw;
        }
      },
      nfe::Error);
}

TEST(EmissionRequestTest, ChargesPresenceIntermediaryAndCard) {
  const EmissionRequest vazio = ler_pedido_emissao(Json::parse(R"({"items": [{}]})"));
  EXPECT_FALSE(vazio.encargos.algum());
  EXPECT_FALSE(vazio.itens.at(0).encargos.algum());
  EXPECT_EQ(Numero(vazio.presenca), "1");
  EXPECT_FALSE(vazio.intermediario);
  EXPECT_EQ(Texto(vazio.itens.at(0).codigo_produto), "<none>");

  const EmissionRequest r = ler_pedido_emissao(Json::parse(R"({
    "items": [{"discount": "1.005", "freight": 2, "insurance": null, "otherCharges": 0.3,
               "productCode": 4471}],
    "discount": 3, "insurance": "x", "freight": {"value": 7.5, "modFrete": 0},
    "presence": "4", "intermediary": {"identifier": "loja"},
    "payments": [
      {"method": "03", "integration": 2, "brand": "01", "auth": "A", "cnpj": "1",
       "card": {"integrationType": 1, "authorization": "B", "receiverCnpj": "2", "terminalId": "T"}},
      {"method": "99", "description": "Vale", "integration": 1, "auth": "C", "card": {}}]})"));
  const Encargos& item = r.itens.at(0).encargos;
  EXPECT_EQ(Valor(item.desconto), "1.01");
  EXPECT_EQ(Valor(item.frete), "2.00");
  EXPECT_EQ(Valor(item.seguro), "null 0.00");
  EXPECT_EQ(Valor(item.outras), "0.30");
  EXPECT_EQ(Texto(r.itens.at(0).codigo_produto), "4471");
  EXPECT_EQ(Valor(r.encargos.desconto), "3.00");
  EXPECT_EQ(Valor(r.encargos.frete), "7.50");
  EXPECT_NE(Valor(r.encargos.seguro).find("'x'"), std::string::npos) << Valor(r.encargos.seguro);
  EXPECT_EQ(Numero(r.transporte.modalidade), "0");
  EXPECT_EQ(Numero(r.presenca), "4");
  ASSERT_TRUE(r.intermediario);
  EXPECT_EQ(Texto(r.intermediario->cnpj), "<none>");
  EXPECT_EQ(Texto(r.intermediario->identificador), "loja");
  // The card object takes the place of the flat keys it sets.
  const PagamentoPedido& cartao = r.pagamentos.at(0);
  EXPECT_TRUE(cartao.tem_cartao);
  EXPECT_EQ(cartao.integracao, "1");
  EXPECT_EQ(cartao.bandeira, "01");
  EXPECT_EQ(cartao.autorizacao, "B");
  EXPECT_EQ(Texto(cartao.cnpj), "1");
  EXPECT_EQ(Texto(cartao.cnpj_recebedor), "2");
  EXPECT_EQ(Texto(cartao.terminal), "T");
  const PagamentoPedido& outro = r.pagamentos.at(1);
  EXPECT_FALSE(outro.tem_cartao);  // an empty card object is unset
  EXPECT_EQ(Texto(outro.descricao), "Vale");
  EXPECT_EQ(outro.integracao, "1");
  EXPECT_EQ(outro.autorizacao, "C");
  // A presence that is no whole number keeps its message for its use.
  EXPECT_EQ(Numero(ler_pedido_emissao({{"presence", "sim"}}).presenca),
            "O campo 'presence' não é um número inteiro: \"sim\"");
}

}  // namespace
}  // namespace korvana::registros

namespace korvana::registros {
namespace {

// The key the emission route stores the result under: documentId as sent
// unless absent or null, else companyId-series-number as sent.
TEST(EmissionRequestTest, TransactionKeyAndCompanyId) {
  struct Caso {
    Json body;
    std::string empresa, transacao;
  } casos[] = {
      {{{"companyId", "A"}, {"documentId", "abc"}, {"series", 1}, {"number", 2}}, "A", "abc"},
      {{{"companyId", "A"}, {"documentId", ""}, {"series", 1}}, "A", ""},
      {{{"companyId", "A"}, {"documentId", 0}}, "A", "0"},
      {{{"companyId", "A"}, {"documentId", false}}, "A", "false"},
      {{{"companyId", "A"}, {"documentId", nullptr}, {"series", 1}, {"number", "2"}}, "A", "A-1-2"},
      {{{"companyId", "A"}, {"number", 7}}, "A", "A--7"},
      {{{"companyId", nullptr}, {"series", nullptr}, {"number", 3}}, "", "--3"},
      {{{"companyId", 12}}, "12", "12--"},
      {Json::array({1, 2}), "", "--"},
      {Json(), "", "--"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.body.dump());
    const EmissionRequest r = ler_pedido_emissao(c.body);
    EXPECT_EQ(r.id_empresa, c.empresa);
    EXPECT_EQ(r.id_transacao, c.transacao);
  }
}

}  // namespace
}  // namespace korvana::registros
