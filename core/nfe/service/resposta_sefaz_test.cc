/*
 * Checks the schema-error explanation and the reply reader against exact expected texts. The
 * DecifrarErroSchema tests build a reason with Motivo, aim its column with Offset into the sample
 * document kNota, and compare the result with an alert built by Campo or Tag, followed by
 * kCabecalho and the original reason. The ParseSefazResponse tests then feed whole replies through
 * the overloads, including unreadable ones. Since columns and expected snippets both come from
 * kNota, editing that text can change which element a case selects.
 */
#include "core/nfe/service/resposta_sefaz.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/test_company.h"
#include "toolkit/xml.h"

namespace korvana::service {
namespace {

using testing::kChaveNfce;
using testing::kCnpj;
using testing::kCompanyName;

// These two texts must match the production wording byte for byte, as the tests compare complete
// results.
const std::string kAviso = "\u26A0\uFE0F Falha de Preenchimento: ";
const std::string kCabecalho = "\n\n--- Retorno Original SEFAZ ---\n";

// A sent NFC-e, shortened but laid out as the builder writes it: one line,
// namespace declared on the root.
const std::string kNota =
    "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
    "<infNFe Id=\"NFe" + kChaveNfce + "\" versao=\"4.00\">"
    "<ide><cUF>41</cUF><cNF>12345678</cNF><natOp>VENDA</natOp><mod>65</mod>"
    "<serie>1</serie><nNF>1</nNF><tpAmb>2</tpAmb></ide>"
    "<emit><CNPJ>" + kCnpj + "</CNPJ><xNome>" + kCompanyName + "</xNome>"
    "<enderEmit><xLgr>RUA DAS FLORES</xLgr><nro>1</nro><xMun>Curitiba</xMun>"
    "<cMun>4106902</cMun><UF>PR</UF></enderEmit><IE>1234567890</IE><CRT>1</CRT></emit>"
    "<det nItem=\"1\"><prod><cProd>SEM GTIN</cProd><cEAN>SEM GTIN</cEAN>"
    "<xProd>CAFE TORRADO</xProd><NCM>1</NCM><CFOP>5102</CFOP><qCom>1.0000</qCom></prod></det>"
    "<det nItem=\"2\"><prod><cProd>789</cProd><xProd>A&amp;B</xProd><NCM>09012100</NCM>"
    "<CFOP>5102</CFOP><qCom>1.0000</qCom></prod></det>"
    "<infRespTec><CNPJ>22222222000191</CNPJ><xContato>SUPORTE</xContato></infRespTec>"
    "</infNFe></NFe>";

// Character offset of the n-th (from 0) occurrence of `needle` in kNota.
size_t Offset(const std::string& needle, int n = 0) {
  // find counts bytes while the explanation counts characters, so the two agree only while
  // everything in kNota before the needle is single-byte text.
  size_t pos = kNota.find(needle);
  while (n-- > 0) pos = kNota.find(needle, pos + 1);
  // EXPECT_NE records the failure but goes on, so a missing needle also puts a huge column into
  // the reason under test.
  EXPECT_NE(pos, std::string::npos) << needle;
  return pos;
}

// The line number is fixed at 1 because kNota has no line breaks, which lets an offset into it
// serve directly as the column.
std::string Motivo(size_t column, const std::string& cvc) {
  return "Rejeicao: Falha no Schema XML da NFe [lineNumber: 1; columnNumber: " +
         std::to_string(column) + "; " + cvc + "]";
}

// Expected alert for a tag that has a label in DICIONARIO_TAGS_NFE; Tag below is the form for one
// without a label.
std::string Campo(const std::string& label, const std::string& snippet) {
  return kAviso + "Verifique o campo '" + label + "' (" + snippet +
         "). O valor informado é inválido ou incompatível.";
}

std::string Tag(const std::string& snippet) {
  return kAviso + "Verifique a tag (" + snippet +
         "). O valor informado é inválido ou incompatível.";
}

// The value 1 is also the content of serie, nNF, nro and CRT in kNota, so the value alone does not
// settle the field; the column, set to the start of the NCM element, does.
TEST(DecifrarErroSchema, ExplainsTheFieldAndKeepsTheOriginalReason) {
  const std::string motivo =
      Motivo(Offset("<NCM>1<"),
             "cvc-pattern-valid: Value '1' is not facet-valid with respect to "
             "pattern '[0-9]{2}|[0-9]{8}' for type 'TNCM'.");
  EXPECT_EQ(decifrar_erro_schema(motivo, kNota),
            Campo("Código NCM", "<NCM>1</NCM>") + kCabecalho + motivo);
}

// One row of the Rules table: a name for the failure trace, the reason passed in and the alert
// expected for kNota.
struct Caso {
  const char* nome;
  std::string motivo;
  std::string alerta;  // empty: the reason comes back unchanged
};

TEST(DecifrarErroSchema, Rules) {
  // Offsets are looked up rather than written as numbers, so the rows keep pointing at the same
  // elements when text before them in kNota changes length.
  const size_t ncm = Offset("<NCM>1<");
  const size_t nnf = Offset("<nNF>1<");
  const size_t nro = Offset("<nro>1<");
  const size_t serie = Offset("<serie>1<");
  const size_t cmun = Offset("<cMun>");
  // Closes the quote opened by "Value '1" in the rows, so it must start with the apostrophe.
  const std::string pattern =
      "' is not facet-valid with respect to pattern '[0-9]{8}' for type 'T'.";
  // The rows show an order of preference: quoted value nearest the column, then quoted element
  // name, then last opening tag up to column + 10. In the equal-distance row serie and nNF start
  // 16 characters apart, so the midpoint is 8 from each and serie, the first, wins. Column 40
  // reaches only to 50, barely past the 48-character root tag, whose "/" rules it out, so nothing
  // is found. Five characters into <infRespTec> the limit is 15, which cuts the following <CNPJ>
  // short and leaves infRespTec as the last whole tag.
  const Caso casos[] = {
      {"no column: unchanged",
       "Rejeicao: Falha no Schema XML da NFe (cvc-pattern-valid: Value '1' is not valid)", ""},
      {"column without digits is skipped for a later one",
       "columnNumber: x; columnNumber:  " + std::to_string(ncm) + " cvc-pattern-valid: Value '1" +
           pattern,
       Campo("Código NCM", "<NCM>1</NCM>")},
      {"nearest occurrence of the value wins wherever it lies",
       Motivo(nro + 2, "cvc-pattern-valid: Value '1" + pattern),
       Campo("Número do Endereço", "<nro>1</nro>")},
      {"value nearer to an earlier element",
       Motivo(nnf - 1, "cvc-pattern-valid: Value '1" + pattern),
       Campo("Número da NF-e", "<nNF>1</nNF>")},
      {"equal distance: the first in the text",
       Motivo((serie + nnf) / 2, "cvc-pattern-valid: Value '1" + pattern),
       (nnf - serie) % 2 == 0 ? Campo("Série do Documento", "<serie>1</serie>") : ""},
      {"value found nowhere (escaped in the text): element rule",
       Motivo(cmun,
              "cvc-pattern-valid: Value 'A&B' is not facet-valid; "
              "cvc-type.3.1.3: The value 'A&B' of element 'xProd' is not valid."),
       Campo("Descrição do Produto", "<xProd>CAFE TORRADO</xProd>")},
      {"element name with a namespace prefix",
       Motivo(3,
              "cvc-complex-type.2.4.a: Invalid content was found starting with element "
              "'nfe:xNome'. One of '{\"http://www.portalfiscal.inf.br/nfe\":CPF}' is expected."),
       Campo("Razão Social ou Nome", std::string("<xNome>") + kCompanyName + "</xNome>")},
      {"ELEMENTO in capitals, Portuguese", Motivo(3, "Erro de schema: ELEMENTO 'cMun' invalido"),
       Campo("Código do Município (IBGE)", "<cMun>4106902</cMun>")},
      {"element absent from the document: '...'",
       Motivo(3, "cvc-complex-type.2.4.b: The content of element 'cBenef' is not complete."),
       Tag("<cBenef>...</cBenef>")},
      {"name ending with a colon: column rule",
       Motivo(cmun + 2, "cvc-elt.1: Cannot find the declaration of element 'nfe:'."),
       Campo("Código do Município (IBGE)", "<cMun>4106902</cMun>")},
      {"column rule: last opening tag up to column + 10",
       Motivo(cmun, "cvc-datatype-valid.1.2.1: '' is not a valid value for 'integer'."),
       Campo("Código do Município (IBGE)", "<cMun>4106902</cMun>")},
      {"column beyond the end: last opening tag of the document",
       Motivo(999999, "cvc-complex-type.2.4.d: Invalid content was found."),
       Tag("<xContato>SUPORTE</xContato>")},
      {"huge column number",
       "lineNumber: 1; columnNumber: 123456789012345678901234567890; cvc-complex-type.2.4.d",
       Tag("<xContato>SUPORTE</xContato>")},
      {"opening tags with '/' in attributes do not qualify", Motivo(40, "cvc-x"), ""},
      {"tag outside the table", Motivo(Offset("<infRespTec>") + 5, "cvc-complex-type.2.4.a: x"),
       Tag("<infRespTec><CNPJ>22222222000191</CNPJ><xContato>SUPORTE</xContato></infRespTec>")},
      {"empty quoted value is no value", Motivo(nnf, "Value '' ; element 'mod'"),
       Campo("Modelo do Documento Fiscal", "<mod>65</mod>")},
      {"value without closing quote", Motivo(nnf, "Value 'abc and element 'mod"),
       Campo("Número da NF-e", "<nNF>1</nNF>")},
  };
  for (const Caso& c : casos) {
    // Names the row in any failure message, as all rows share the same two assertions.
    SCOPED_TRACE(c.nome);
    const std::string got = decifrar_erro_schema(c.motivo, kNota);
    // An empty alert means no header either: the reason must come back exactly as given. Otherwise
    // the whole original reason has to follow the alert.
    if (c.alerta.empty()) {
      EXPECT_EQ(got, c.motivo);
    } else {
      EXPECT_EQ(got, c.alerta + kCabecalho + c.motivo);
    }
  }
}

TEST(DecifrarErroSchema, ContentRuleQuirks) {
  // An opening tag that only begins with the name matches when the closing
  // tag of the name follows on the same line; a line feed in between makes
  // the search go on to the next opening tag.
  const std::string doc =
      "<prod><cEANTrib>A</cEANTrib><cEAN>B</cEAN>\n<NCM>1\n</NCM><NCM>2</NCM></prod>";
  // The search starts at <cEANTrib>, takes what follows its ">" and runs to the first </cEAN>, so
  // the snippet spans both elements while its label is that of cEAN.
  EXPECT_EQ(decifrar_erro_schema(Motivo(1, "element 'cEAN'"), doc),
            Campo("Código de Barras EAN", "<cEAN>A</cEANTrib><cEAN>B</cEAN>") + kCabecalho +
                Motivo(1, "element 'cEAN'"));
  // The first NCM holds "1" and a line feed before its closing tag, so it is passed over and the
  // second, with 2, is reported.
  EXPECT_EQ(decifrar_erro_schema(Motivo(1, "element 'NCM'"), doc),
            Campo("Código NCM", "<NCM>2</NCM>") + kCabecalho + Motivo(1, "element 'NCM'"));
}

TEST(DecifrarErroSchema, ColumnsCountCharactersNotBytes) {
  // 40 two-byte characters between two elements holding the value: the
  // second <nro> starts at character 70 (byte 110), so column 40 is nearer to
  // it than to the <nNF> at 3 only when characters are counted.
  std::string acentos;
  for (int i = 0; i < 40; ++i) acentos += "\u00e3";
  const std::string doc = "<a><nNF>7</nNF><xNome>" + acentos + "</xNome><nro>7</nro></a>";
  // Counted in characters, column 40 is 37 from <nNF> and 30 from <nro>. Counted in bytes the
  // second distance would be 70 and the answer would wrongly be nNF.
  const std::string motivo = Motivo(40, "cvc-pattern-valid: Value '7' is not facet-valid");
  EXPECT_EQ(decifrar_erro_schema(motivo, doc),
            Campo("Número do Endereço", "<nro>7</nro>") + kCabecalho + motivo);
}

// The same document as a string, a view and a parsed tree must give the same alert, and a form
// that cannot be read must leave the reason untouched.
TEST(DecifrarErroSchema, DocumentForms) {
  const std::string motivo = Motivo(Offset("<NCM>1<"), "cvc-pattern-valid: Value '1' x");
  const std::string esperado = Campo("Código NCM", "<NCM>1</NCM>") + kCabecalho + motivo;
  const nfe::XmlDoc tree = nfe::ParseXml(kNota);
  EXPECT_EQ(decifrar_erro_schema(motivo, tree), esperado);
  EXPECT_EQ(decifrar_erro_schema(motivo, std::string_view(kNota)), esperado);
  // Bytes that are not UTF-8 cannot be read: unchanged.
  EXPECT_EQ(decifrar_erro_schema(motivo, kNota + "\xff"), motivo);
  // An empty tree cannot be serialized: unchanged, no exception.
  const nfe::XmlDoc empty;
  EXPECT_EQ(decifrar_erro_schema(motivo, empty), motivo);
}

TEST(DecifrarErroSchema, PathologicalInputsGiveAnAnswer) {
  // Shapes that make back-tracking matchers explode; the answer must simply come.
  const std::string many_lt(200000, '<');
  // The long quoted value occurs nowhere in the document and the element name never gets its
  // closing quote, so only the column rule is left.
  const std::string motivo = "columnNumber: 5 " + std::string(100000, 'V') + "Value '" +
                             std::string(50000, 'a') + "' element '" + std::string(50000, '<');
  // The document has no ">" at all, so no opening tag is complete and the column rule finds
  // nothing either: the reason is unchanged.
  EXPECT_EQ(decifrar_erro_schema(motivo, many_lt + "<a" + many_lt), motivo);
  std::string unclosed;
  // The pieces run together as "Value 'xValue 'x", so each opening quote is closed by the one of
  // the next piece.
  for (int i = 0; i < 50000; ++i) unclosed += "Value 'x";
  // The first quoted value runs to the next apostrophe ("xValue "); it is in no
  // element, so the column names <b>, whose content cannot be found.
  EXPECT_EQ(decifrar_erro_schema("columnNumber: 1 " + unclosed, "<b>c"),
            Tag("<b>...</b>") + kCabecalho + "columnNumber: 1 " + unclosed);
}

// ---------------------------------------------------------------------------

const std::string kRetEvento =
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
    "<nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeRecepcaoEvento4\">"
    "<retEnvEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><idLote>1</idLote>"
    "<tpAmb>2</tpAmb><verAplic>SVRS</verAplic><cOrgao>41</cOrgao><cStat>128</cStat>"
    "<xMotivo>Lote de Evento Processado</xMotivo><retEvento versao=\"1.00\"><infEvento>"
    "<tpAmb>2</tpAmb><cOrgao>41</cOrgao><cStat>135</cStat>"
    "<xMotivo>Evento registrado e vinculado a NF-e</xMotivo>"
    "<chNFe>" + kChaveNfce + "</chNFe>"
    "<nProt>141260000000001</nProt></infEvento></retEvento></retEnvEvento>"
    "</nfeResultMsg></soap:Body></soap:Envelope>";

// Two cStat and two xMotivo elements are present. The lot's 128 comes first and hides the event's
// 135, while chNFe and nProt occur only inside the event, so the result combines both levels. The
// event's own status can be found only in raw_xml.
TEST(ParseSefazResponse, ReadsThroughTheEnvelopeFirstElementWins) {
  const SefazReply r = parse_sefaz_response(kRetEvento);
  EXPECT_EQ(r.cStat, "128");
  EXPECT_EQ(r.xMotivo, "Lote de Evento Processado");
  EXPECT_EQ(r.chNFe, kChaveNfce);
  EXPECT_EQ(r.nProt, "141260000000001");
  EXPECT_EQ(r.raw_xml, kRetEvento);
}

// The same reply goes in as an HTTP answer, an authorization result, a tree and two pairs. The
// pairs check that the template forwards its second member to the overload fitting that type, text
// or HTTP answer.
TEST(ParseSefazResponse, ReplyForms) {
  nfe::RespostaHttp http;
  http.http_status = 200;
  http.body = kRetEvento;
  nfe::ResultadoAutorizacao autorizacao;
  autorizacao.codigo = 128;
  autorizacao.resposta = http;
  const nfe::XmlDoc tree = nfe::ParseXml(kRetEvento);
  const std::pair<int, std::string> par{128, kRetEvento};
  const std::pair<int, nfe::RespostaHttp> par_http{128, http};
  for (const SefazReply& r :
       {parse_sefaz_response(http), parse_sefaz_response(autorizacao), parse_sefaz_response(tree),
        parse_sefaz_response(par), parse_sefaz_response(par_http)}) {
    EXPECT_EQ(r.cStat, "128");
    EXPECT_EQ(r.nProt, "141260000000001");
    // Only a fragment is looked for, because the tree is serialized again and its text need not
    // equal kRetEvento byte for byte.
    EXPECT_NE(r.raw_xml.find("<retEnvEvento"), std::string::npos);
  }
}

// A self-closed tag and an open-close pair without content are the same to the parser, so xMotivo
// and nProt must both be null. Comparing with "" would fail for a null value, so these assertions
// do tell absent from empty.
TEST(ParseSefazResponse, MissingAndEmptyElements) {
  const SefazReply r = parse_sefaz_response(
      "<retConsStatServ xmlns=\"http://www.portalfiscal.inf.br/nfe\"><cStat>107</cStat>"
      "<xMotivo/><nProt></nProt></retConsStatServ>");
  EXPECT_EQ(r.cStat, "107");
  EXPECT_EQ(r.xMotivo, std::nullopt);  // present without text: null
  EXPECT_EQ(r.chNFe, "");              // absent: empty text
  EXPECT_EQ(r.nProt, std::nullopt);
}

TEST(ParseSefazResponse, UnreadableRepliesGiveTheFailureForm) {
  // In turn: text that is not XML, nothing at all, mismatched tags, and a reply cut off in its
  // closing tag that also holds a control character.
  for (const std::string& reply : {std::string("Service Unavailable"), std::string(""),
                                   std::string("<a><b></a>"), std::string("<a>\x01</a")}) {
    SCOPED_TRACE(reply);
    // The sent document is passed to show that it makes no difference when the reply cannot be
    // parsed.
    const SefazReply r = parse_sefaz_response(reply, kNota);
    EXPECT_EQ(r.cStat, "999");
    // ASSERT rather than EXPECT, since the next lines dereference xMotivo.
    ASSERT_TRUE(r.xMotivo.has_value());
    EXPECT_EQ(r.xMotivo->rfind("Erro no parser da resposta SEFAZ: ", 0), 0u) << *r.xMotivo;
    // The message must go beyond the fixed prefix, so that the parser's own reason reaches the
    // caller.
    EXPECT_GT(r.xMotivo->size(), std::string("Erro no parser da resposta SEFAZ: ").size());
    EXPECT_EQ(r.chNFe, "");
    EXPECT_EQ(r.nProt, "");
    // Empty even though a reply was given; the fuzz target relies on this to recognize the failure
    // form.
    EXPECT_EQ(r.raw_xml, "");
  }
  // Nesting far beyond any real reply is refused by the parser, not by the stack.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  // The tags are never closed either, so what counts here is that the call returns the failure
  // form at this depth instead of overflowing the stack.
  EXPECT_EQ(parse_sefaz_response(deep).cStat, "999");
}

TEST(ParseSefazResponse, ControlCharactersRemovedBeforeParsingButKeptInRawXml) {
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and "25" would become part of it. The tab is there to show that it survives the cleaning,
  // unlike \x0b and \x1f.
  const std::string reply =
      "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
      "<cStat>2\x01"
      "25</cStat><xMotivo>Falha\x0b no\tSchema\x1f</xMotivo></retEnviNFe>";
  const SefazReply r = parse_sefaz_response(reply);
  // The status is whole again once \x01 is gone: "2" and "25" join into "225". No document is
  // passed, so the reason is not rewritten.
  EXPECT_EQ(r.cStat, "225");
  EXPECT_EQ(r.xMotivo, "Falha no\tSchema");
  EXPECT_EQ(r.raw_xml, reply);
}

// The reason is placed in the XML without escaping, so it must not contain "<" or "&".
std::string Rejeicao225(const std::string& motivo, const std::string& cstat = "225") {
  return "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
         "<cStat>" +
         cstat + "</cStat><xMotivo>" + motivo + "</xMotivo></retEnviNFe>";
}

TEST(ParseSefazResponse, SchemaRejectionIsExplainedOnlyWithTheSentDocument) {
  const std::string motivo = Motivo(Offset("<NCM>1<"),
                                    "cvc-pattern-valid: Value '1' is not facet-valid with respect "
                                    "to pattern '[0-9]{2}|[0-9]{8}' for type 'TNCM'.");
  const std::string explicado = Campo("Código NCM", "<NCM>1</NCM>") + kCabecalho + motivo;
  EXPECT_EQ(parse_sefaz_response(Rejeicao225(motivo), kNota).xMotivo, explicado);
  const nfe::XmlDoc tree = nfe::ParseXml(kNota);
  EXPECT_EQ(parse_sefaz_response(Rejeicao225(motivo), tree).xMotivo, explicado);
  // From here on one condition at a time is missing: no sent document, a status other than 225,
  // then a reason that names no column. Each leaves the reason as SEFAZ wrote it.
  EXPECT_EQ(parse_sefaz_response(Rejeicao225(motivo)).xMotivo, motivo);
  EXPECT_EQ(parse_sefaz_response(Rejeicao225(motivo, "215"), kNota).xMotivo, motivo);
  EXPECT_EQ(parse_sefaz_response(Rejeicao225("Rejeicao: Falha no Schema XML"), kNota).xMotivo,
            "Rejeicao: Falha no Schema XML");
  // Without any cStat element: empty status, no explanation.
  const SefazReply r = parse_sefaz_response("<a><xMotivo>" + motivo + "</xMotivo></a>", kNota);
  // An absent cStat reads as empty text, which is not "225", so the reason stays as it was
  // although the document is known.
  EXPECT_EQ(r.cStat, "");
  EXPECT_EQ(r.xMotivo, motivo);
}

TEST(DicionarioTagsNfe, HoldsTheFiftyOneLabels) {
  // The exact count makes adding or removing a label a deliberate change here too. Labelling
  // cBenef, xContato or infRespTec would also alter the Rules rows, which expect the form without
  // a label for them.
  EXPECT_EQ(DICIONARIO_TAGS_NFE.size(), 51u);
  EXPECT_EQ(DICIONARIO_TAGS_NFE.at("tpNF"), "Tipo de Operação (0-Entrada, 1-Saída)");
  EXPECT_EQ(DICIONARIO_TAGS_NFE.at("infCpl"), "Informações Complementares");
  EXPECT_EQ(DICIONARIO_TAGS_NFE.count("ncm"), 0u);  // case-sensitive
}

}  // namespace
}  // namespace korvana::service
