// The records read from the requests and the registry: unset values, the
// credentials kept out of every printed form, the code sets' wire values and
// the fiscal result's JSON form.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/nfe/registros/codigos.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_evento.h"
#include "core/nfe/registros/pedido_transmissao.h"
#include "core/nfe/registros/resultado.h"
#include "toolkit/error.h"

namespace korvana::registros {
namespace {

// The fallback: a type counts as unprintable unless the specialization below applies, which
// happens when writing it to a std::ostream is a well-formed expression.
template <class T, class = void>
struct Imprimivel : std::false_type {};
template <class T>
struct Imprimivel<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<T>())>>
    : std::true_type {};

// A secret has no way out but revelar().
static_assert(!Imprimivel<Segredo>::value);
// is_convertible looks at implicit conversions, the kind that would let a secret slip into a call
// or an assignment unnoticed. These checks stop the build, so they hold even when the tests are
// not run.
static_assert(!std::is_convertible_v<Segredo, std::string>);
static_assert(!std::is_convertible_v<Segredo, std::string_view>);
// With an implicit conversion to Json, a secret could be placed in an object literal and dumped
// along with it.
static_assert(!std::is_convertible_v<Segredo, Json>);

// Feeds the same unset value to several company keys at once and expects nothing from each of
// them, then checks which values count as set and which source of the state wins.
TEST(CompanyRecordTest, UnsetValuesAreNothing) {
  // Zero, false and the empty containers count as unset here, just like null and the empty text.
  const Json kUnset[] = {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""),
                         Json::array(), Json::object()};
  for (const Json& v : kUnset) {
    SCOPED_TRACE(v.dump());
    // The name stays set so that the company itself is not empty, which would make informada
    // false. The state and uf both get the unset value, so neither can stand in for the other.
    const CompanyRecord r = ler_empresa(
        {{"name", "X"}, {"cnpj", v}, {"ie", v}, {"senha", v}, {"cert_base64", v},
         {"address", {{"state", v}}}, {"uf", v}});
    EXPECT_TRUE(r.informada);
    EXPECT_FALSE(r.cnpj);
    EXPECT_FALSE(r.ie);
    EXPECT_FALSE(r.uf);
    EXPECT_FALSE(r.credenciais.senha);
    EXPECT_FALSE(r.credenciais.certificado_base64);
  }
  // A key left out gives the same result as one holding an unset value.
  const CompanyRecord ausente = ler_empresa({{"name", "X"}});
  EXPECT_FALSE(ausente.cnpj);
  EXPECT_FALSE(ausente.uf);
  // White space, numbers and true are set, by their text.
  const CompanyRecord r = ler_empresa(
      {{"cnpj", " "}, {"ie", 123}, {"senha", true}, {"uf", "SC"}, {"address", {{"state", ""}}}});
  // A text is not trimmed before the test for unset, so a single space survives as a value.
  EXPECT_EQ(r.cnpj, " ");
  EXPECT_EQ(r.ie, "123");
  EXPECT_EQ(r.credenciais.senha->revelar(), "true");
  EXPECT_EQ(r.uf, "SC");  // the address's unset state gives way to uf
  // With both given, the address's state wins over uf.
  EXPECT_EQ(ler_empresa({{"uf", "SC"}, {"address", {{"state", "PR"}}}}).uf, "PR");
  // No company at all.
  EXPECT_FALSE(ler_empresa(Json()).informada);
  // An empty object counts as no company, just like null.
  EXPECT_FALSE(ler_empresa(Json::object()).informada);
}

// The objects stored as sent: the keys the document writes as they were sent
// keep an empty or null value (nothing only when absent); the others are
// nothing when unset. The regime is read from crt's text.
TEST(CompanyRecordTest, AddressDefaultsAndDeveloperKeepWhatTheirReadersNeed) {
  // Puts one value under the keys of the address, the fiscal defaults and the developer, then
  // compares each field with one of two expected readings: the value as it was sent, or the value
  // if it is set. Later it covers the name and the tax regime.
  struct Caso {
    Json valor;  // null Json with `ausente`: the key is left out
    bool ausente;
    std::optional<std::string> como_enviado, se_definido;
  };
  // The two readings part at null, "" and 0. For 0 the as-sent reading is "0" while the if-set
  // reading is nothing; for null they are "" and nothing.
  const Caso casos[] = {
      {Json(), true, std::nullopt, std::nullopt},  {Json(nullptr), false, "", std::nullopt},
      {Json(""), false, "", std::nullopt},         {Json(0), false, "0", std::nullopt},
      {Json("Rua A"), false, "Rua A", "Rua A"},    {Json(123), false, "123", "123"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ausente ? "absent" : c.valor.dump());
    // The extra "other" key keeps the three objects non-empty, so the absent case tests a missing
    // key inside an object that is set, not an unset object.
    Json address = {{"other", "x"}}, defaults = {{"other", "x"}}, developer = {{"other", "x"}};
    if (!c.ausente) {
      for (const char* k : {"zipcode", "street", "number", "district", "state", "ibgeCode", "city"})
        address[k] = c.valor;
      for (const char* k : {"csosn", "cst", "cst_pis_cofins", "defaultCfop"}) defaults[k] = c.valor;
      for (const char* k : {"cnpj", "contato", "email", "fone", "idCsrt", "csrt"})
        developer[k] = c.valor;
    }
    Json company = {{"name", "X"}, {"address", address}, {"fiscalDefaults", defaults},
                    {"developer", developer}};
    if (!c.ausente) company["name"] = c.valor;
    const CompanyRecord r = ler_empresa(company);
    const EnderecoEmpresa& e = r.endereco;
    // The address's own uf is kept as sent, so a state of 0 reads "0" here, although the
    // company-level uf treats the same value as unset.
    for (const auto* campo : {&e.cep, &e.logradouro, &e.numero, &e.bairro, &e.uf, &e.codigo_ibge})
      EXPECT_EQ(*campo, c.como_enviado);
    // The city is the one address field checked here by the if-set reading.
    EXPECT_EQ(e.municipio, c.se_definido);
    const PadroesFiscais& p = r.padroes_fiscais;
    for (const auto* campo : {&p.csosn, &p.cst, &p.cst_pis_cofins, &p.cfop})
      EXPECT_EQ(*campo, c.se_definido);
    // For these four, absent and null both come out as "", so a reader cannot tell them apart.
    const ResponsavelTecnico& d = r.responsavel_tecnico;
    for (const auto* campo : {&d.cnpj, &d.contato, &d.email, &d.fone})
      EXPECT_EQ(*campo, c.como_enviado.value_or(""));
    EXPECT_EQ(d.id_csrt, c.se_definido);
    // Only the presence of csrt is compared, since it is a secret whose text comes out through
    // revelar().
    EXPECT_EQ(d.csrt.has_value(), c.se_definido.has_value());
    if (!c.ausente) {
      EXPECT_EQ(r.nome, c.como_enviado.value_or(""));
      // nome gives "" for both null and an empty text; nome_dado separates them, with nothing for
      // null and "" for the empty text.
      EXPECT_EQ(r.nome_dado, c.valor.is_null() ? std::nullopt : c.como_enviado);
    }
  }
  const CompanyRecord sem_nada = ler_empresa({{"name", "X"}});
  EXPECT_EQ(sem_nada.nome_dado, "X");
  EXPECT_EQ(sem_nada.nome_fantasia, "");

  struct Regime {
    Json crt;
    std::string texto;
    std::optional<RegimeTributario> regime;
  };
  // The text is kept even when it names no regime: "7" stays "7" with no member. An absent crt
  // defaults to "1", whereas an explicit null gives "" and no regime.
  const Regime regimes[] = {
      {Json(), "1", RegimeTributario::kSimplesNacional},
      {Json(1), "1", RegimeTributario::kSimplesNacional},
      {Json("2"), "2", RegimeTributario::kSimplesExcessoSublimite},
      {Json(3), "3", RegimeTributario::kRegimeNormal},
      {Json("4"), "4", RegimeTributario::kMei},
      {Json("7"), "7", std::nullopt},
      {Json(nullptr), "", std::nullopt},
  };
  for (const Regime& c : regimes) {
    SCOPED_TRACE(c.crt.dump());
    Json company = {{"name", "X"}};
    // The first and last rows both hold a null Json, so the expected text decides between them:
    // "1" leaves the key out, and "" writes an explicit null.
    if (!c.crt.is_null() || c.texto.empty()) company["crt"] = c.crt;
    const CompanyRecord r = ler_empresa(company);
    EXPECT_EQ(r.crt_texto, c.texto);
    EXPECT_EQ(r.crt, c.regime);
  }
}

// Plants a recognizable marker in each secret, sends the record through the log and the test
// printer, and searches the combined output for the markers. It then checks that revelar() still
// gives the secrets and that the identification copy carries none.
TEST(CompanyRecordTest, CredentialsNeverReachLogsStreamsOrJson) {
  const Json company = {{"name", "LOJA"},          {"cnpj", "11111111000191"},
                        {"cert_base64", "CERTSEGREDO"}, {"senha", "SENHASEGREDO"},
                        {"cscProducao", "CSCSEGREDO"},  {"cscHomologacao", "CSCHSEGREDO"},
                        {"idCscProducao", "000001"},
                        {"developer",
                         {{"cnpj", "22222222000191"}, {"idCsrt", 1}, {"csrt", "CSRTSEGREDO"}}}};
  // The default logger is shared by the whole process, so the previous one is held here and put
  // back once the capture is done.
  std::ostringstream log;
  auto anterior = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "captura", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  // Set after the swap so that it reaches the capturing logger. A newly built spdlog logger starts
  // at info, which would drop debug and trace messages.
  spdlog::set_level(spdlog::level::trace);
  // The reading runs while the capture is in place, so whatever ler_empresa itself logs is
  // searched too.
  const CompanyRecord r = ler_empresa(company);
  spdlog::info("empresa {} {}", ::testing::PrintToString(r.identificacao()),
               ::testing::PrintToString(r.responsavel_tecnico));
  spdlog::set_default_logger(anterior);

  const std::string impressos = log.str() + ::testing::PrintToString(r) +
                                ::testing::PrintToString(r.credenciais) +
                                ::testing::PrintToString(*r.credenciais.senha) +
                                ::testing::PrintToString(r.responsavel_tecnico) +
                                ::testing::PrintToString(r.identificacao());
  for (const char* segredo :
       {"CERTSEGREDO", "SENHASEGREDO", "CSCSEGREDO", "CSCHSEGREDO", "CSRTSEGREDO"})
    EXPECT_EQ(impressos.find(segredo), std::string::npos) << segredo << " in " << impressos;
  // Proves that readable output was produced at all; with empty output the search for the markers
  // would succeed for no reason.
  EXPECT_NE(impressos.find("LOJA"), std::string::npos);
  // The secrets are there for the one who asks.
  EXPECT_EQ(r.credenciais.senha->revelar(), "SENHASEGREDO");
  EXPECT_EQ(r.credenciais.certificado_base64->revelar(), "CERTSEGREDO");
  EXPECT_EQ(r.credenciais.csc_producao.revelar(), "CSCSEGREDO");
  // The CSC's identifier is plain text, unlike the CSC itself, which must be asked for through
  // revelar().
  EXPECT_EQ(r.credenciais.id_csc_producao, "000001");
  EXPECT_EQ(r.responsavel_tecnico.csrt->revelar(), "CSRTSEGREDO");
  // The table's copy keeps the name and CNPJ and no secret at all.
  const CompanyRecord id = r.identificacao();
  EXPECT_EQ(id.nome, "LOJA");
  EXPECT_EQ(id.cnpj_texto, "11111111000191");
  EXPECT_FALSE(id.credenciais.senha || id.credenciais.certificado_base64 ||
               id.responsavel_tecnico.csrt);
  // csc_producao is held without an optional, so its absence from the copy shows as an empty text.
  EXPECT_TRUE(id.credenciais.csc_producao.revelar().empty());
  // A moved-from secret keeps nothing.
  Segredo s(std::string(40, 'x'));
  // The standard leaves a moved-from std::string valid but unspecified, so an empty source is a
  // promise Segredo has to keep itself. Forty characters exceed the usual small-string buffer,
  // which puts the text on the heap.
  Segredo t(std::move(s));
  EXPECT_TRUE(s.revelar().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(t.revelar(), std::string(40, 'x'));
}

// Converts members to their wire value and back. A round trip would also succeed with wrong but
// consistent codes, so the literal values are pinned separately afterwards.
TEST(CodigosTest, WireValuesRoundTrip) {
  for (auto v : {FormaEmissao::kNormal, FormaEmissao::kContingenciaOfflineNfce})
    EXPECT_EQ(ler_forma_emissao(texto(v)), v);
  for (auto v : {ModeloDocumento::kNFe, ModeloDocumento::kNFCe}) EXPECT_EQ(ler_modelo(texto(v)), v);
  for (auto v : {TipoOperacao::kEntrada, TipoOperacao::kSaida})
    EXPECT_EQ(ler_tipo_operacao(texto(v)), v);
  for (auto v : {TipoImpressao::kRetratoNFe, TipoImpressao::kBobinaNFCe})
    EXPECT_EQ(ler_tipo_impressao(texto(v)), v);
  for (auto v : {FormaPagamentoDefault::kDinheiro, FormaPagamentoDefault::kOutro})
    EXPECT_EQ(ler_forma_pagamento(texto(v)), v);
  for (auto v : {RegimeTributario::kSimplesNacional, RegimeTributario::kSimplesExcessoSublimite,
                 RegimeTributario::kRegimeNormal, RegimeTributario::kMei})
    EXPECT_EQ(ler_regime(texto(v)), v);
  for (auto v : {AmbienteEmissao::kProducao, AmbienteEmissao::kHomologacao})
    EXPECT_EQ(ler_ambiente(numero(v)), v);
  EXPECT_EQ(ler_modalidade_frete(numero(ModalidadeFrete::kSemFrete)), ModalidadeFrete::kSemFrete);

  // The values themselves, as documents carry them.
  EXPECT_EQ(texto(FormaEmissao::kContingenciaOfflineNfce), "9");
  EXPECT_EQ(texto(ModeloDocumento::kNFe), "55");
  EXPECT_EQ(texto(ModeloDocumento::kNFCe), "65");
  EXPECT_EQ(texto(TipoImpressao::kBobinaNFCe), "4");
  EXPECT_EQ(texto(FormaPagamentoDefault::kDinheiro), "01");
  EXPECT_EQ(texto(FormaPagamentoDefault::kOutro), "99");
  EXPECT_EQ(numero(ModalidadeFrete::kSemFrete), 9);
  // Other texts are no member; the comparison is exact.
  EXPECT_FALSE(ler_modelo("055"));
  // The leading zero is part of the code: "01" is a member and "1" is not.
  EXPECT_FALSE(ler_forma_pagamento("1"));
  EXPECT_FALSE(ler_ambiente(3));
  // Unlike ler_ambiente, which gives nothing for 3, ambiente_de maps a number outside the set to a
  // member: 5 comes out as production.
  EXPECT_EQ(ambiente_de(2), AmbienteEmissao::kHomologacao);
  EXPECT_EQ(ambiente_de(5), AmbienteEmissao::kProducao);
  EXPECT_EQ(rotulo(ModeloDocumento::kNFe), "nfe");
  // Without a model the label falls back to that of model 65.
  EXPECT_EQ(rotulo(std::nullopt), "nfce");
}

// Checks the environment through the cancellation reader, then the transmission's text, the
// invalidation's defaults and number range, and the three outcomes of a correction letter's
// sequence.
TEST(PedidoEventoTest, EnvironmentAndDefaults) {
  struct Caso {
    Json environment;  // discarded when null
    bool presente;
    long long numero;
    const char* erro;
  } casos[] = {
      {Json(), false, 2, nullptr},
      {Json(nullptr), true, 2, nullptr},
      {Json(1), true, 1, nullptr},
      {Json(" 1 "), true, 1, nullptr},
      {Json(7), true, 7, nullptr},
      {Json(true), true, 0, "O campo 'environment' não é um número inteiro: true"},
      {Json("x"), true, 0, "O campo 'environment' não é um número inteiro: \"x\""},
  };
  // The row with 7 reads without failure: a whole number is all that is asked of the environment
  // at this stage, not that it be 1 or 2.
  for (const Caso& c : casos) {
    Json body = Json::object();
    // Tells a missing key from an explicit null, which the first two rows could not show by their
    // value alone. Both lead to 2.
    if (c.presente) body["environment"] = c.environment;
    SCOPED_TRACE(body.dump());
    const AmbienteDoPedido a = ler_cancelamento(body).ambiente;
    if (c.erro) {
      // Reading succeeds even for a bad value; the message waits in the record until exigir()
      // throws.
      EXPECT_EQ(a.erro, c.erro);
      EXPECT_THROW(a.exigir(), nfe::Error);
    } else {
      EXPECT_EQ(a.exigir(), c.numero);
    }
  }

  EXPECT_EQ(ler_transmissao({{"xmlBase64", "PHg+"}, {"environment", "1"}}).ambiente.exigir(), 1);
  EXPECT_EQ(ler_transmissao({{"xmlBase64", nullptr}}).xml_base64, "");

  const PedidoInutilizacao vazio = ler_inutilizacao(Json::object());
  EXPECT_EQ(vazio.modelo, "65");
  EXPECT_EQ(vazio.serie, "1");
  EXPECT_EQ(vazio.numero_inicial_texto, "0");
  EXPECT_EQ(vazio.numero_inicial, 0);
  EXPECT_EQ(vazio.ano, "");
  // Numbers become their decimal text, as with 24 and 55, and a null series takes the default "1"
  // instead of becoming empty. The range bounds are read twice, once as text and once as a number.
  const PedidoInutilizacao p = ler_inutilizacao({{"year", 24}, {"model", 55}, {"series", nullptr},
                                                 {"initialNumber", "10"}, {"finalNumber", "x"}});
  EXPECT_EQ(p.ano, "24");
  EXPECT_EQ(p.modelo, "55");
  EXPECT_EQ(p.serie, "1");
  EXPECT_EQ(p.numero_inicial, 10);
  EXPECT_EQ(p.numero_final_texto, "x");
  EXPECT_EQ(p.numero_final, 0);  // no whole number: counted as 0 by the checks

  // A correction letter's sequence: 1 when absent, nothing when null, the
  // failure kept for a value that is no whole number.
  EXPECT_EQ(ler_carta_correcao(Json::object()).sequencia, 1);
  EXPECT_EQ(ler_carta_correcao(Json::object()).sequencia_texto, "1");
  const PedidoCartaCorrecao nulo = ler_carta_correcao({{"sequence", nullptr}});
  // A null sequence is empty without an error, which sets it apart from one that could not be
  // read.
  EXPECT_FALSE(nulo.sequencia);
  EXPECT_EQ(nulo.sequencia_texto, "");
  EXPECT_FALSE(nulo.erro_sequencia);
  EXPECT_EQ(ler_carta_correcao({{"sequence", "3"}}).sequencia, 3);
  // 2000000 is a whole number, but it lies beyond the accepted limit of 1000000 and so gets the
  // same message as a value that is none.
  EXPECT_EQ(ler_carta_correcao({{"sequence", 2000000}}).erro_sequencia,
            "A sequência da Carta de Correção não é um número inteiro: 2000000");
  // The message shows the value's plain text, so um has no quotes here, while the environment's
  // message quotes "x" as JSON.
  EXPECT_EQ(ler_carta_correcao({{"sequence", "um"}}).erro_sequencia,
            "A sequência da Carta de Correção não é um número inteiro: um");
}

// Parses stored results into the record and writes them back, expecting no key to be gained, lost
// or changed. Null and "" must stay distinct, as must an absent key and an empty list or object.
TEST(FiscalResultTest, JsonFormReadsBackToTheSameBytes) {
  // Later checks pick forms by position (4, 5, 6 and 8), so a form inserted before those would
  // shift them; new ones belong at the end.
  const char* formas[] = {
      R"({"status":"error","message":"Verifique:\n- x"})",
      R"({"status":"error","sefaz":{"cStat":0,"message":"Falha ao tentar resgatar a nota: x"}})",
      R"({"status":"rejected","protocol":null,"xmlBase64":"PHg+","sefaz":{"cStat":539,"message":null}})",
      R"({"status":"authorized","protocol":"141","xmlBase64":"","sefaz":{"cStat":135,"message":"ok"}})",
      R"({"status":"rejected","accessKey":"","protocol":"","xmlBase64":"","totals":{},"sefaz":{"cStat":204,"message":"Duplicidade"},"warnings":[]})",
      R"({"status":"contingency","accessKey":"4124","protocol":"","xmlBase64":"PHg+","totals":{"totalProducts":10.5,"totalDocument":10.0},"sefaz":{"cStat":0,"message":"Emitido"},"contingencyReason":"timeout","warnings":["Item 2 ('Pão'): aviso"]})",
      R"({"status":"rejected","protocol":"","xmlBase64":"PHg+","sefaz":{"cStat":539,"message":"m"},"otherAccessKey":"4125","otherProtocol":"141"})",
      R"({"status":"rejected","accessKey":"4124","protocol":"","xmlBase64":"","totals":{},"sefaz":{"cStat":204,"message":"m"},"otherAccessKey":"4124","otherProtocol":"142","warnings":[]})",
      R"({"status":"rejected","accessKey":"","protocol":"","xmlBase64":"","totals":{},"sefaz":{"cStat":225,"message":"Verifique"},"sentToSefaz":false,"warnings":[]})",
  };
  for (const char* forma : formas) {
    SCOPED_TRACE(forma);
    // The expected side is also parsed and dumped, so both texts carry the same Json formatting
    // and a difference can come only from the record.
    EXPECT_EQ(para_json(ler_resultado(Json::parse(forma))).dump(), Json::parse(forma).dump());
  }
  const FiscalResult r = ler_resultado(Json::parse(formas[5]));
  EXPECT_EQ(r.situacao, Situacao::kContingencia);
  EXPECT_EQ(r.motivo_contingencia, "timeout");
  EXPECT_EQ(r.totais->total_produtos, 10.5);
  EXPECT_EQ(r.avisos, std::vector<std::string>{"Item 2 ('Pão'): aviso"});
  EXPECT_EQ(para_json(recusa("m")).dump(), R"({"status":"error","message":"m"})");
  // The local schema refusal reads as SEFAZ's 225, marked as never sent.
  EXPECT_EQ(para_json(recusa_local(FiscalResult::Forma::kEmissao, "Verifique")),
            Json::parse(formas[8]));
  // The sentToSefaz key appears in a form when the value is false; form 4 lacks it and reads as
  // sent.
  EXPECT_FALSE(ler_resultado(Json::parse(formas[8])).enviado_sefaz);
  EXPECT_TRUE(ler_resultado(Json::parse(formas[4])).enviado_sefaz);
  // The other note's key is read even from a form that has no accessKey of its own.
  EXPECT_EQ(ler_resultado(Json::parse(formas[6])).outra_chave, "4125");
  // The local refusal carries the same 225 in the sending form as in the emission form.
  EXPECT_EQ(para_json(recusa_local(FiscalResult::Forma::kEnvio, "Verifique"))["sefaz"]["cStat"],
            225);
  // An emission stored before it had warnings answers an empty list.
  const Json antigo = para_json(ler_resultado(Json::parse(
      R"({"status":"authorized","accessKey":"4124","protocol":"1","xmlBase64":"","totals":{},"sefaz":{"cStat":100,"message":"ok"}})")));
  // The empty list is added to this emission form, whereas the forms above without accessKey and
  // totals come back with no warnings key.
  EXPECT_EQ(antigo["warnings"], Json::array());
}

}  // namespace
}  // namespace korvana::registros
