// Pre-flight checks of an emission: company, sale, items, taxes, texts and
// technical responsible.
#include "core/nfe/service/validacao.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/nfe/service/validacao_testing.h"
#include "core/store/company_registry.h"

namespace korvana::service {
namespace {

// Table-driven tests of validar_dados_emissao. Each row starts from a fresh valid company and a
// fresh one-item sale, lets a lambda spoil their JSON, turns both into records with ler_empresa
// and ler_pedido_emissao, and compares the whole refusal with the problems the row lists. An empty
// list means that no refusal may come back. Because the message is compared whole, the order of
// the problems counts as much as their wording. The base item is worth 10.5 x 1 = 10.50, and the
// discount rows are built around that total. The last test feeds records that do not come from
// this JSON path.
Json Item() {
  return Json{{"description", "CAFE"}, {"ncm", "09012100"}, {"unitPrice", 10.5}, {"quantity", 1}};
}

// An NFC-e with one item and no customer, presence, freight or payments. A row that switches to
// model 55 must therefore add a customer document, or it also collects the customer message.
Json Venda() { return Json{{"model", "65"}, {"items", Json::array({Item()})}}; }

// One row of a rule table. The lambda works on the JSON before it is parsed, so a row can express
// what a record cannot, such as a missing key as opposed to a null or a value of the wrong type.
struct CasoEmissao {
  const char* nome;
  std::function<void(Json& company, Json& request)> mudar;
  // The bare problems in the order the rules find them, without heading or bullets; empty when the
  // sale must pass.
  std::vector<std::string> erros;
};

// The basic rules. The texts are written out here rather than shared with the validator, so a
// change of wording there makes these rows fail.
TEST(ValidarDadosEmissao, Rules) {
  const std::string cnpj = "O CNPJ da loja é obrigatório.";
  const std::string ie = "A Inscrição Estadual (IE) da loja é obrigatória.";
  const std::string cert = "O Certificado Digital não foi enviado.";
  const std::string senha = "A senha do Certificado Digital é obrigatória.";
  const std::string modelo = "O modelo da nota precisa ser 55 (NF-e) ou 65 (NFC-e).";
  const std::string cliente = "Para NF-e (Modelo 55), o CPF ou CNPJ do cliente é obrigatório.";
  const std::string itens = "A nota precisa ter pelo menos um produto.";
  // The argument is the name the message quotes: the trimmed description, or "Item N" counted from
  // 1 when the item has no description key.
  const auto ncm = [](const std::string& n) {
    return "O produto '" + n + "' está sem o NCM ou é inválido.";
  };
  const auto preco = [](const std::string& n) {
    return "O produto '" + n + "' não pode ter preço zero.";
  };
  const auto qtd = [](const std::string& n) {
    return "O produto '" + n + "' está com quantidade zerada.";
  };
  const auto mal = [](const std::string& n) {
    return "O produto '" + n + "' possui valores numéricos mal formatados.";
  };
  // In a merge patch a null deletes the key instead of storing null. The row that needs a real
  // null price therefore assigns it directly and does not use this helper.
  const auto item = [](Json& r, const Json& patch) { r["items"][0].merge_patch(patch); };
  const CasoEmissao casos[] = {
      {"valid sale", [](Json&, Json&) {}, {}},
      {"empty company, no items, model 57",
       [](Json& c, Json& r) {
         // An empty object counts as no company: one message stands in for all the company field
         // messages, while the sale's own rules still run.
         c = Json::object();
         // Replaces the whole request, so the items key is gone too and the items message follows
         // the model message.
         r = {{"model", "57"}};
       },
       {"Dados da empresa não informados.", modelo, itens}},
      {"absent company", [](Json& c, Json&) { c = nullptr; }, {"Dados da empresa não informados."}},
      {"company fields empty in every way, in order",
       [](Json& c, Json&) {
         // Four ways of being empty, one for each field: empty text, null, false and a missing
         // key. Each must read as not given.
         c["cnpj"] = "";
         c["ie"] = nullptr;
         c["cert_base64"] = false;
         c.erase("senha");
       },
       {cnpj, ie, cert, senha}},
      {"zero counts as empty", [](Json& c, Json&) { c["ie"] = 0; }, {ie}},
      {"white space is not empty", [](Json& c, Json&) { c["cnpj"] = " "; }, {}},
      {"absent model is an NFC-e", [](Json&, Json& r) { r.erase("model"); }, {}},
      {"model 55 as a number needs the customer",
       [](Json&, Json& r) { r["model"] = 55; },
       {cliente}},
      {"model 55 with null customer",
       [](Json&, Json& r) {
         r["model"] = "55";
         // A null customer must give the same message as the row above, where the key is absent.
         r["customer"] = nullptr;
       },
       {cliente}},
      {"model 55 with customer document",
       [](Json&, Json& r) {
         r["model"] = "55";
         // The document alone satisfies the rule; no name or address is asked for.
         r["customer"] = {{"document", "12345678909"}};
       },
       {}},
      {"null model", [](Json&, Json& r) { r["model"] = nullptr; }, {modelo}},
      {"null items", [](Json&, Json& r) { r["items"] = nullptr; }, {itens}},
      {"empty items", [](Json&, Json& r) { r["items"] = Json::array(); }, {itens}},
      {"third item without description is Item 3; empty description is ''",
       [](Json&, Json& r) {
         // The third item has no description key, so it is named by its position, and its
         // one-character NCM is below the minimum of two.
         r["items"] =
             Json::array({Item(), Item(), {{"ncm", "1"}, {"unitPrice", 1}, {"quantity", 1}}});
         // A description that is present but empty is quoted as '' and does not fall back to "Item
         // 2".
         r["items"][1]["description"] = "";
         // Three spaces are long enough by raw length, so this row fails if the NCM is measured
         // without trimming. The text message for product 2 comes after the NCM messages of both
         // items.
         r["items"][1]["ncm"] = "   ";
       },
       // An empty description would be an empty xProd: the document needs one.
       {ncm(""), ncm("Item 3"),
        "O texto da descrição do produto 2 ficou vazio ou curto demais depois de removidos os "
        "caracteres que a SEFAZ não aceita."}},
      {"description is trimmed",
       [&](Json&, Json& r) {
         // The padding must not appear in the quoted name. The one-character NCM is there only to
         // provoke a message that quotes it.
         item(r, {{"description", "  CAFE  "}, {"ncm", "9"}});
       },
       {ncm("CAFE")}},
      {"missing NCM", [](Json&, Json& r) { r["items"][0].erase("ncm"); }, {ncm("CAFE")}},
      {"price text not a number: only the format message",
       [&](Json&, Json& r) {
         // The price is read first, and an unreadable one ends the numeric checks of the item: the
         // zero quantity behind it is not reported.
         item(r, {{"unitPrice", "abc"}, {"quantity", 0}});
       },
       {mal("CAFE")}},
      {"price zero and quantity not a number",
       [&](Json&, Json& r) {
         // The reverse of the row above: the zero price is reported before the quantity turns out
         // to be unreadable, so both messages appear.
         item(r, {{"unitPrice", 0}, {"quantity", "x"}});
       },
       {preco("CAFE"), mal("CAFE")}},
      {"negative quantity",
       [&](Json&, Json& r) {
         // A negative quantity shares the message of a zero one.
         item(r, {{"quantity", -1}});
       },
       {qtd("CAFE")}},
      {"missing price and quantity",
       [](Json&, Json& r) {
         // A missing number counts as zero and gets the zero messages, whereas an explicit null,
         // tested further down, counts as malformed.
         r["items"][0].erase("unitPrice");
         r["items"][0].erase("quantity");
       },
       {preco("CAFE"), qtd("CAFE")}},
      {"numbers as text with spaces and exponents",
       [&](Json&, Json& r) {
         // Text is trimmed and may use an exponent: "1e-2" is 0.01, which is above zero.
         item(r, {{"unitPrice", " 12.50 "}, {"quantity", "1e-2"}});
       },
       {}},
      {"values that round to zero where the document carries them",
       [&](Json&, Json& r) {
         // Both values are above zero as sent but vanish when rounded: 0.00000000004 at ten
         // decimals and 0.00004 at four. The check has to look at the rounded value.
         item(r, {{"unitPrice", "0.00000000004"}, {"quantity", 0.00004}});
       },
       {preco("CAFE"), qtd("CAFE")}},
      {"smallest values the document carries",
       [&](Json&, Json& r) {
         // One unit in the last decimal kept, the tenth for the price and the fourth for the
         // quantity, is the lowest value that passes.
         item(r, {{"unitPrice", "0.0000000001"}, {"quantity", 0.0001}});
       },
       {}},
      {"text zero price",
       [&](Json&, Json& r) {
         // Zero written as text is a readable number, so it gets the zero message and not the
         // format one.
         item(r, {{"unitPrice", "0.00"}});
       },
       {preco("CAFE")}},
      {"null price is not a number",
       [&](Json&, Json& r) { r["items"][0]["unitPrice"] = nullptr; },
       {mal("CAFE")}},
      {"NaN text is not a number",
       [&](Json&, Json& r) {
         // Many number parsers accept "nan", and a comparison with zero would not catch it
         // reliably, so it has to be refused as malformed text.
         item(r, {{"quantity", "nan"}});
       },
       {mal("CAFE")}},
      {"everything at once, in order",
       [](Json& c, Json& r) {
         // Two of the four company fields are removed, to show that the remaining messages keep
         // their order and leave no gap.
         c.erase("cnpj");
         c.erase("senha");
         // The first item breaks each item rule at once and is named "Item 1". The second is
         // valid, its NCM "12" being exactly the minimum length, and adds nothing.
         r = {{"model", 55},
              {"items",
               Json::array(
                   {{{"ncm", ""}, {"unitPrice", -2}, {"quantity", 0}},
                    {{"description", "B"}, {"ncm", "12"}, {"unitPrice", 1}, {"quantity", 2}}})}};
       },
       {cnpj, senha, cliente, ncm("Item 1"), preco("Item 1"), qtd("Item 1")}},
  };
  for (const CasoEmissao& c : casos) {
    // Adds the row's name to a failure, which would otherwise only point at the shared assertion.
    SCOPED_TRACE(c.nome);
    // Built anew for each row, so that one row's changes cannot reach the next.
    Json company = Empresa();
    Json request = Venda();
    c.mudar(company, request);
    // Taken after the row's own change, so a difference found later can only come from parsing or
    // validating.
    const Json before = request;
    EXPECT_EQ(validar_dados_emissao(registros::ler_empresa(company),
                                    registros::ler_pedido_emissao(request)),
              Erro(kEmissao, c.erros));
    // Holds the parse and the check to reading the request without altering it.
    EXPECT_EQ(request, before);
  }
}

// The sale's discount and charges, presence, transport, intermediary and
// payment descriptions: what a front end can mend before SEFAZ refuses it.
TEST(ValidarDadosEmissao, SaleFields) {
  const std::string nfce_presenca =
      "A NFC-e só aceita venda presencial (presence 1) ou entrega em domicílio (presence 4).";
  const std::string transporte =
      "Frete e transportadora (freight.modFrete diferente de 9) só podem ir em NFC-e de entrega em "
      "domicílio (presence 4).";
  const std::string fora_da_presenca =
      "O intermediador (intermediary) só vale para venda não presencial (presence 2, 3, 4 ou 9).";
  const std::string sem_cnpj =
      "O intermediador (intermediary) precisa do CNPJ da plataforma (cnpj).";
  const std::string sem_id =
      "O intermediador (intermediary) precisa do identificador do vendedor na plataforma "
      "(identifier).";
  // The number is the payment's position in the list, counted from 1.
  const auto sem_descricao = [](int n) {
    return "O pagamento " + std::to_string(n) +
           " (method 99, outros) precisa de uma descrição (description) de ao menos 2 caracteres.";
  };
  // A complete intermediary, shared by the NFC-e and the NF-e rows that must pass.
  const Json marketplace = {{"cnpj", "11222333000181"}, {"identifier", "loja-9"}};
  // Sets the customer document along with the model, because model 55 without one would add a
  // message unrelated to the row.
  const auto nfe = [](Json& r) {
    r["model"] = "55";
    r["customer"] = {{"document", "12345678000195"}};
  };
  const CasoEmissao casos[] = {
      {"charges within the items",
       [](Json&, Json& r) {
         // A discount equal to the item's 10.50 still passes: the limit is inclusive. The charges
         // may be numbers or text.
         r["items"][0].update({{"discount", 10.5}, {"freight", 1}, {"insurance", "0"}});
         r["discount"] = 0;
         r["otherCharges"] = 2;
       },
       {}},
      {"negative and unreadable values, each named",
       [](Json&, Json& r) {
         // Two different failures on one item: -1 is readable but negative, "dois" is not a
         // number. Each message names its field.
         r["items"][0].update({{"discount", -1}, {"otherCharges", "dois"}});
         // The same rule at sale level; its message comes after those of the items.
         r["insurance"] = -0.5;
       },
       {"O desconto (discount) do produto 'CAFE' não pode ser negativo.",
        "O valor de outras despesas (otherCharges) do produto 'CAFE' não é um valor numérico.",
        "O seguro (insurance) da venda não pode ser negativo."}},
      {"item discount beyond the item",
       [](Json&, Json& r) { r["items"][0]["discount"] = 10.51; },
       {"O desconto do produto 'CAFE' (R$ 10.51) é maior que o valor do item (R$ 10.50)."}},
      {"item and sale discount together beyond the item",
       [](Json&, Json& r) {
         // Neither discount exceeds 10.50 alone. The sale's 1 falls wholly on the only item, and
         // 10 + 1 = 11.00 is what the message reports.
         r["items"][0]["discount"] = 10;
         r["discount"] = 1;
       },
       {"O desconto do produto 'CAFE' (R$ 11.00) é maior que o valor do item (R$ 10.50)."}},
      {"sale discount beyond the products",
       [](Json&, Json& r) { r["discount"] = "10.51"; },
       {"O desconto da venda (R$ 10.51) é maior que a soma dos produtos (R$ 10.50)."}},
      {"NFC-e on the internet", [](Json&, Json& r) { r["presence"] = 2; }, {nfce_presenca}},
      {"presence out of the table",
       [&](Json&, Json& r) {
         // Made an NF-e so that the NFC-e's narrower choice of presence plays no part and only the
         // table of codes is tested.
         nfe(r);
         r["presence"] = 6;
       },
       {"A presença do comprador (presence) precisa ser 0, 1, 2, 3, 4, 5 ou 9."}},
      {"presence not a number",
       [](Json&, Json& r) { r["presence"] = "balcao"; },
       {"O campo 'presence' não é um número inteiro: \"balcao\""}},
      {"NFC-e with a carrier in the store",
       [](Json&, Json& r) {
         // No presence is sent, which counts as a sale in the store, and there modFrete 0 with a
         // carrier is refused.
         r["freight"] = {{"modFrete", 0}, {"carrier", {{"name", "Transportes X"}}}};
       },
       {transporte}},
      {"NFC-e home delivery with a carrier and freight",
       [&](Json&, Json& r) {
         // Presence 4 is what makes the whole row valid: it is allowed for an NFC-e, permits
         // transport, and is among the values that permit an intermediary.
         r["presence"] = 4;
         r["freight"] = {{"modFrete", 0}, {"value", 5}, {"carrier", {{"name", "Moto"}}}};
         r["intermediary"] = marketplace;
       },
       {}},
      {"freight charge without transport in the store",
       [](Json&, Json& r) {
         // Without modFrete this is only an amount charged, not transport, so it is accepted in
         // the store.
         r["freight"] = {{"value", 5}};
       },
       {}},
      {"NF-e internet sale through a marketplace",
       [&](Json&, Json& r) {
         nfe(r);
         r["presence"] = 2;
         r["intermediary"] = marketplace;
       },
       {}},
      {"intermediary in an in-person sale, without cnpj and identifier",
       [&](Json&, Json& r) {
         // Presence is left out, so the sale counts as in person and the intermediary itself is
         // refused as well.
         nfe(r);
         // A blank identifier counts as missing. The three messages show that a refused
         // intermediary still has its fields checked.
         r["intermediary"] = {{"identifier", " "}};
       },
       {fora_da_presenca, sem_cnpj, sem_id}},
      {"intermediary with a short CNPJ",
       [&](Json&, Json& r) {
         nfe(r);
         r["presence"] = 9;
         // Thirteen digits, one short. The two-character identifier is accepted, so the CNPJ is
         // the only problem.
         r["intermediary"] = {{"cnpj", "1122233300018"}, {"identifier", "ab"}};
       },
       {"O CNPJ do intermediador precisa ter 14 dígitos. Informado: '1122233300018'"}},
      {"payment 99 without, with a blank and with a description",
       [](Json&, Json& r) {
         // Method 99 is recognised as a number and as text. The second description holds only a
         // space and a zero-width space, so it is empty once cleaned; "Vale" passes, and method 01
         // needs no description.
         r["payments"] = {{{"method", 99}, {"value", 1}},
                          {{"method", "99"}, {"value", 1}, {"description", " \u200B"}},
                          {{"method", "99"}, {"value", 1}, {"description", "Vale"}},
                          {{"method", "01"}, {"value", 8}}};
       },
       {sem_descricao(1), sem_descricao(2)}},
      {"card data the layout cannot carry",
       [](Json&, Json& r) {
         // Payment 2 shows that punctuation is not stripped from a CNPJ. Payment 3 uses the flat
         // keys "integration" and "cnpj", and its bad CNPJ is ignored. Payment 4 gives the
         // integration type as text and is valid.
         r["payments"] = {
             {{"method", "03"}, {"value", 1}, {"card", {{"integrationType", 3}}}},
             {{"method", "04"},
              {"value", 1},
              {"card",
               {{"integrationType", 1},
                {"cnpj", "11.222.333/0001-81"},
                {"receiverCnpj", "123"},
                {"authorization", "X"}}}},
             // Without integration the acquirer's CNPJ is not written.
             {{"method", "17"}, {"value", 1}, {"integration", 2}, {"cnpj", "x"}},
             {{"method", "03"},
              {"value", 7.5},
              {"card",
               {{"integrationType", "1"}, {"cnpj", "11222333000181"}, {"authorization", "1"}}}}};
       },
       {"O pagamento 1: o tipo de integração (card.integrationType) precisa ser 1 (integrado) ou "
        "2 (não integrado). Informado: '3'",
        "O pagamento 2: o CNPJ da credenciadora (card.cnpj) precisa ter 14 dígitos. Informado: "
        "'11.222.333/0001-81'",
        "O pagamento 2: o CNPJ do recebedor (card.receiverCnpj) precisa ter 14 dígitos. "
        "Informado: '123'"}},
  };
  for (const CasoEmissao& c : casos) {
    SCOPED_TRACE(c.nome);
    Json company = Empresa();
    Json request = Venda();
    c.mudar(company, request);
    EXPECT_EQ(validar_dados_emissao(registros::ler_empresa(company), registros::ler_pedido_emissao(request)),
              Erro(kEmissao, c.erros));
  }
}

// What the document needs beyond the basic fields: the tax-substitution
// values of the codes that carry them, a classification for IBS/CBS
// amounts, texts that survive the schema cleaning, a whole technical
// responsible.
TEST(ValidarDadosEmissao, TaxValuesTextsAndTechnicalResponsible) {
  // The first argument carries the kind of code as well, "CST" or "CSOSN", because the message
  // shows which regime the code was read under.
  const auto st = [](const char* code, const char* key) {
    return std::string("O produto 'CAFE' (") + code + ") está sem o valor '" + key +
           "' da substituição tributária.";
  };
  // The argument starts with its article, which joins the "d" before it: "a unidade" becomes "da
  // unidade".
  const auto vazio = [](const std::string& o) {
    return "O texto d" + o + " ficou vazio ou curto demais depois de removidos os caracteres que a SEFAZ não "
               "aceita.";
  };
  const Json st_values = {{"icmsStBase", 12}, {"icmsStRate", 18}, {"icmsStValue", 0.36}};
  const Json dev = {{"cnpj", "33333333000191"},
                    {"contato", "Suporte"},
                    {"email", "suporte@korvana.dev"},
                    {"fone", "4133334444"}};
  const CasoEmissao casos[] = {
      {"CST 10 with every value",
       [&](Json& c, Json& r) {
         // CRT 3 makes the item's code a CST. The CSOSN rows leave the base company's regime as it
         // is.
         c["crt"] = 3;
         r["items"][0].update(st_values);
         // A three-digit CST is accepted: "010" is treated as CST 10, whose values are all
         // present.
         r["items"][0]["cstIcms"] = "010";
       },
       {}},
      {"CST 30 without values",
       [](Json& c, Json& r) {
         // The regime may also arrive as text. None of the three values is present, so each gets
         // its own message.
         c["crt"] = "3";
         r["items"][0]["cstIcms"] = "30";
       },
       {st("CST 30", "icmsStBase"), st("CST 30", "icmsStRate"), st("CST 30", "icmsStValue")}},
      {"CSOSN 201 without the credit",
       [&](Json&, Json& r) {
         // The substitution values are there, so only the two credit values that 201 needs in
         // addition are reported.
         r["items"][0].update(st_values);
         r["items"][0]["cstIcms"] = "201";
       },
       {st("CSOSN 201", "icmsCreditRate"), st("CSOSN 201", "icmsCreditValue")}},
      {"CSOSN 202 without one value",
       [&](Json&, Json& r) {
         r["items"][0].update(st_values);
         // Removing one value of three must name that one alone.
         r["items"][0].erase("icmsStRate");
         r["items"][0]["cstIcms"] = "202";
       },
       {st("CSOSN 202", "icmsStRate")}},
      {"CST 60 retained values partly given",
       [](Json& c, Json& r) {
         c["crt"] = 3;
         // The retained values go together: giving one makes the other two required. The CSOSN 500
         // row below gives none and passes.
         r["items"][0].update({{"cstIcms", "60"}, {"icmsStRetBase", 10}});
       },
       {st("CST 60", "icmsStRetRate"), st("CST 60", "icmsStRetValue")}},
      {"CSOSN 500 without retained values", [](Json&, Json& r) { r["items"][0]["cstIcms"] = "500"; },
       {}},
      // Emitted without the IBSCBS group, with a warning in the answer.
      {"IBS without classification", [](Json&, Json& r) { r["items"][0]["ibsValue"] = 0.1; }, {}},
      {"texts that end empty",
       [](Json& c, Json& r) {
         // A tab, an emoji and a space: nothing is left after cleaning, although the raw text is
         // not empty.
         c["name"] = "\t\xF0\x9F\x8F\xAA ";
         // The sale is still an NFC-e, where the customer is optional, but a name that is sent
         // must survive the cleaning.
         r["customer"] = {{"document", "12345678909"}, {"name", "\xF0\x9F\x98\x80"}};
         r["items"][0].update({{"description", " \xE2\x80\x8B "}, {"unit", "\n"}});
       },
       {vazio("a razão social da loja"), vazio("o nome do cliente"),
        vazio("a descrição do produto 1"), vazio("a unidade do produto 1")}},
      {"whole technical responsible", [&](Json& c, Json&) { c["developer"] = dev; }, {}},
      {"technical responsible with a CNPJ only",
       [](Json& c, Json&) { c["developer"] = {{"cnpj", "33333333000191"}}; },
       {"Os dados do responsável técnico estão incompletos: falta contato, e-mail, telefone (6 a "
        "14 dígitos) (informe todos ou nenhum)."}},
      {"technical responsible with a bad phone",
       [&](Json& c, Json&) {
         c["developer"] = dev;
         // The text is 14 characters long, so a check of length alone would let it pass; only
         // digits count as a phone.
         c["developer"]["fone"] = "(41) 3333-4444";
       },
       {"Os dados do responsável técnico estão incompletos: falta telefone (6 a 14 dígitos) "
        "(informe todos ou nenhum)."}},
  };
  for (const CasoEmissao& c : casos) {
    SCOPED_TRACE(c.nome);
    Json company = Empresa();
    Json request = Venda();
    c.mudar(company, request);
    EXPECT_EQ(validar_dados_emissao(registros::ler_empresa(company),
                                    registros::ler_pedido_emissao(request)),
              Erro(kEmissao, c.erros));
  }
}

// The record the registry builds from an init's company passes; an empty
// record (no company) is refused as such.
TEST(ValidarDadosEmissao, RegistryRecord) {
  // A default record has informada false. It must be refused with the same message as an absent
  // company in JSON.
  EXPECT_EQ(
      validar_dados_emissao(registros::CompanyRecord{}, registros::ler_pedido_emissao(Venda())),
            Erro(kEmissao, {"Dados da empresa não informados."}));
  // The init element uses other keys than the company JSON above: "document", "certificateBase64"
  // and "certificatePassword", with the state inside the address.
  const Json element = {{"companyId", "loja"},          {"document", testing::kCnpj},
                        {"ie", "1234567890"},           {"certificateBase64", "MIIB"},
                        {"certificatePassword", "1234"}, {"address", {{"state", "PR"}}}};
  StatusOr<store::CompanyRecord> record = store::make_company_record(element, Json::object());
  // Stops the test here on failure, because the next line dereferences the record.
  ASSERT_TRUE(record.ok());
  // The registry's record goes straight to the validator without passing through ler_empresa, so
  // this catches a field that the registry leaves unfilled.
  EXPECT_EQ(validar_dados_emissao(*record, registros::ler_pedido_emissao(Venda())), std::nullopt);
}

}  // namespace
}  // namespace korvana::service
