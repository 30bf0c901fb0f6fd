// The fake SEFAZ's table of business rules: the agent's own NFC-e and NF-e
// (built, signed and given their QR code as the agent does) pass every rule;
// each one broken in one way, schema-valid still, gets exactly that rule's
// status code and the text of the fake's copy of the rules table. The check
// digits the rules use are tried apart on known numbers.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "tests/fake_sefaz/regras_tabela.h"
#include "tests/fake_sefaz/regras_test_fixture.h"

namespace korvana::testing::fake_rules {
namespace {

using Edicao = std::function<void(nfe::XmlDoc&)>;
using fake_sefaz::CnpjValido;
using fake_sefaz::CpfValido;
using fake_sefaz::GtinValido;
using fake_sefaz::IeValida;
using fake_sefaz::MunicipioValido;

// cStat -> text, from the copy of the rules table the fake loads.
std::map<std::string, std::string> TextosDaTabela() {
  // Maps the first column of each row to the second. A code listed twice keeps its last text, and
  // a blank row would add an empty code, which the comparison of sets at the end of the table test
  // would not accept.
  std::map<std::string, std::string> textos;
  std::ifstream in(SourcePath("tests/fake_sefaz/testdata/regras_validacao.tsv"));
  std::string line;
  // The first row holds the column names and must not become a code.
  std::getline(in, line);
  while (std::getline(in, line)) {
    // Columns after the second are dropped. Where there is no second tab, b is npos and the length
    // passed to substr is so large that the text runs to the end of the line.
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    textos[line.substr(0, a)] = line.substr(a + 1, b - a - 1);
  }
  return textos;
}

// `fragment` (elements of the NF-e namespace) put after the node at `xpath`,
// or as its last children when `inside`.
void Insert(nfe::XmlDoc& doc, const std::string& xpath, const std::string& fragment,
            bool inside = false) {
  // The wrapper gives the fragment one root, so it may hold several siblings, and the default
  // namespace, without which the nfe: paths would not find the new elements.
  const std::string wrapped =
      "<w xmlns=\"http://www.portalfiscal.inf.br/nfe\">" + fragment + "</w>";
  nfe::XmlDoc part = nfe::ParseXml(wrapped);
  xmlNodePtr at = No(doc, xpath);
  // Moves along with each copy, so siblings keep the order of the fragment: dhCont goes in first
  // and xJust after it, not before.
  xmlNodePtr anchor = at;
  for (xmlNodePtr c = xmlDocGetRootElement(part.get())->children; c; c = c->next) {
    // A deep copy that belongs to `doc`; the originals stay with `part`, which frees them when the
    // function returns.
    xmlNodePtr copy = xmlDocCopyNode(c, doc.get(), 1);
    if (inside) {
      xmlAddChild(at, copy);
    } else {
      xmlAddNextSibling(anchor, copy);
      anchor = copy;
    }
  }
}

void Remove(nfe::XmlDoc& doc, const std::string& xpath) {
  xmlNodePtr n = No(doc, xpath);
  // Unlinking comes first because xmlFreeNode does not detach the node, and the parent would be
  // left pointing at freed memory.
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

// Changes the element's name alone; its place among its siblings, its namespace and its text stay
// as they were.
void Rename(nfe::XmlDoc& doc, const std::string& xpath, const char* name) {
  xmlNodeSetName(No(doc, xpath), BAD_CAST name);
}

// An item's ICMS group replaced by `group`.
void Icms(nfe::XmlDoc& doc, int item, const std::string& group) {
  // XPath positions start at 1, so `item` is the same number the reasons carry as nItem while the
  // items keep their numbering.
  const std::string icms = "//nfe:det[" + std::to_string(item) + "]/nfe:imposto/nfe:ICMS";
  Remove(doc, icms + "/*");
  Insert(doc, icms, group, true);
}

// ICMSTot/`field` set to `value` and vNF and the payment moved by `delta`
// cents, so that only the field's own sum is off.
void Total(nfe::XmlDoc& doc, const std::string& field, const std::string& value, int delta) {
  Set(doc, "//nfe:ICMSTot/nfe:" + field, value);
  // Works in whole cents, rounded, so binary fractions do not leak into the text: "12.25" with a
  // delta of 100 gives 1325 and so "13.25", and 1205 is padded to "12.05". The result must not go
  // below zero, as the remainder would then carry a sign of its own.
  const auto move = [delta](const std::string& v) {
    const long long c = std::llround(std::stod(v) * 100) + delta;
    return std::to_string(c / 100) + "." + (c % 100 < 10 ? "0" : "") + std::to_string(c % 100);
  };
  // vNF and the payment move by the same delta, so they still agree with each other and the
  // refusal has to come from `field`. A discount takes a negative delta because it lowers vNF.
  Set(doc, "//nfe:ICMSTot/nfe:vNF", move(Get(doc, "//nfe:ICMSTot/nfe:vNF")));
  Set(doc, "//nfe:detPag/nfe:vPag", move(Get(doc, "//nfe:detPag/nfe:vPag")));
}

// The recipient of the NF-e moved to São Paulo: an interstate sale.
void DestinoSp(nfe::XmlDoc& doc) {
  // State, municipality, idDest and the CFOP of both items change together; one left behind would
  // break a rule of its own, as the 275 and 733 rows do on purpose.
  Set(doc, "//nfe:enderDest/nfe:UF", "SP");
  Set(doc, "//nfe:enderDest/nfe:cMun", "3550308");
  Set(doc, "//nfe:enderDest/nfe:xMun", "Sao Paulo");
  Set(doc, "//nfe:ide/nfe:idDest", "2");
  for (int i : {1, 2}) Set(doc, "//nfe:det[" + std::to_string(i) + "]/nfe:prod/nfe:CFOP", "6102");
}

// Every amount is zero, so swapping this group into an item leaves the sums of the totals
// unchanged and the group itself is what gets refused.
const char kIcms00[] =
    "<ICMS00><orig>0</orig><CST>00</CST><modBC>3</modBC><vBC>0.00</vBC><pICMS>0.00</pICMS>"
    "<vICMS>0.00</vICMS></ICMS00>";
const char kQrCode[] =
    "<infNFeSupl><qrCode>http://www.fazenda.pr.gov.br/nfce/qrcode?p=4126121111111100019155001000"
    "0001011292079011|2|2|1|B8821B874EE2917BF54868F7CCBD59FE382E5AA9</qrCode>"
    "<urlChave>http://www.fazenda.pr.gov.br/nfce/consulta</urlChave></infNFeSupl>";

// One row of the table. The hooks run in the order venda (on the JSON), antes (on the unsigned
// XML), depois (on the signed XML). The fields after `antes` have defaults, so a row can stop
// there; a row whose reason names an item must give n_item as well.
struct Caso {
  const char* cstat;  // "" for a document that passes
  const char* modelo;
  Edicao antes;                                // before signing
  const char* n_item = "";                     // the item the reason names
  Edicao depois = nullptr;                     // after signing (outside infNFe)
  std::function<void(Json&)> venda = nullptr;  // the sale itself
};

void IbsCbs(Json& sale) {
  for (Json& item : sale["items"])
    item.update({{"cClassTrib", "000001"}, {"ibsUfRate", 0.1}, {"cbsRate", 0.9}});  // values: base x rate
}

// Sends one document for each row and compares the status and the whole reason. The fake answers
// with a single status, the first rule found broken, so a row that disturbs several fields has to
// bring the others back into agreement or rely on its rule being checked earlier.
TEST_F(FakeSefazRulesTest, EveryRuleOfTheTableGetsItsStatusAndText) {
  const auto textos = TextosDaTabela();
  // The closures copy the pointers and not the text, which is enough because the rows pass string
  // literals.
  const auto set = [](const char* xpath, const char* text) {
    return [=](nfe::XmlDoc& d) { Set(d, xpath, text); };
  };
  const auto insert = [](const char* xpath, const char* fragment, bool inside = false) {
    return [=](nfe::XmlDoc& d) { Insert(d, xpath, fragment, inside); };
  };
  const Caso casos[] = {
      {"", "65", nullptr},
      {"", "55", nullptr},
      {"", "65",
       [](nfe::XmlDoc& d) {  // a valid GTIN; frete on a delivery to the door
         // The digit closes the GS1 sum: with weights 1 and 3 from the left,
         // 1+6+3+12+5+18+7+24+9+0+1+6 = 92, and 8 brings it to 100. The 611 row uses the same
         // number ending in 3.
         Set(d, "//nfe:det[1]/nfe:prod/nfe:cEAN", "1234567890128");
         Set(d, "//nfe:det[1]/nfe:prod/nfe:cEANTrib", "1234567890128");
         // Presence 4 is what makes modFrete 0 acceptable here; the 753 row sets the same modFrete
         // without it and is refused.
         Set(d, "//nfe:ide/nfe:indPres", "4");
         Set(d, "//nfe:transp/nfe:modFrete", "0");
       }},
      {"", "55", nullptr, "", nullptr, IbsCbs},
      {"705", "65",
       insert("//nfe:ide/nfe:dhEmi", "<dhSaiEnt>2026-12-21T10:00:00-03:00</dhSaiEnt>")},
      {"706", "65", set("//nfe:ide/nfe:tpNF", "0")},
      {"707", "65", set("//nfe:ide/nfe:idDest", "2")},
      {"709", "65", set("//nfe:ide/nfe:tpImp", "1")},
      {"715", "65", set("//nfe:ide/nfe:finNFe", "2")},
      {"716", "65", set("//nfe:ide/nfe:indFinal", "0")},
      {"717", "65", set("//nfe:ide/nfe:indPres", "2")},
      {"729", "65",
       insert("//nfe:emit",
              "<dest><CPF>12345678909</CPF><indIEDest>9</indIEDest>"
              "<IE>1234567850</IE></dest>")},
      {"789", "65",
       insert("//nfe:emit", "<dest><CPF>12345678909</CPF><indIEDest>1</indIEDest></dest>")},
      {"742", "65",
       insert("//nfe:det[1]/nfe:imposto/nfe:ICMS",
              "<IPI><cEnq>999</cEnq><IPINT><CST>53</CST></IPINT></IPI>"),
       "1"},
      {"753", "65", set("//nfe:transp/nfe:modFrete", "0")},
      {"754", "65",
       insert("//nfe:transp/nfe:modFrete",
              "<transporta><xNome>Transportes Rapidos</xNome></transporta>")},
      {"774", "65",
       [](nfe::XmlDoc& d) {
         // Item 2 no longer counts towards the totals, so its 3.25 comes out of them: vProd falls
         // to item 1's 9.00, and vNF and the payment drop by 325 cents. What is left to refuse is
         // indTot itself.
         Set(d, "//nfe:det[2]/nfe:prod/nfe:indTot", "0");
         Set(d, "//nfe:ICMSTot/nfe:vProd", "9.00");
         Total(d, "vProd", "9.00", -325);
       },
       "2"},
      {"725", "65", set("//nfe:det[1]/nfe:prod/nfe:CFOP", "5949"), "1"},
      {"382", "65",
       [](nfe::XmlDoc& d) { Icms(d, 2, "<ICMS60><orig>0</orig><CST>60</CST></ICMS60>"); }, "2"},
      {"386", "65", set("//nfe:det[2]/nfe:prod/nfe:CFOP", "5405"), "2"},
      {"391", "65", set("//nfe:detPag/nfe:tPag", "03")},
      {"899", "65", set("//nfe:detPag/nfe:tPag", "90")},
      {"373", "65", set("//nfe:det[1]/nfe:prod/nfe:xProd", "Refrigerante lata")},
      {"897", "65",
       [](nfe::XmlDoc& d) {
         Set(d, "//nfe:ide/nfe:cNF", "12345678");
         // cNF is part of the access key. Without a new key the document would no longer match its
         // Id, which has a status of its own, 502.
         Rekey(d);
       }},
      {"897", "55",
       [](nfe::XmlDoc& d) {
         // The same number in the width of cNF: nNF 107 becomes 00000107.
         Set(d, "//nfe:ide/nfe:cNF", Pad(Get(d, "//nfe:ide/nfe:nNF"), 8));
         Rekey(d);
       }},
      {"927", "65",
       [](nfe::XmlDoc& d) { xmlSetProp(No(d, "//nfe:det[2]"), BAD_CAST "nItem", BAD_CAST "3"); }},
      {"598", "55", set("//nfe:dest/nfe:xNome", "Fulano de Tal")},
      {"710", "55", set("//nfe:ide/nfe:tpImp", "4")},
      {"393", "55", nullptr, "", insert("//nfe:infNFe", kQrCode)},
      {"556", "65",
       insert("//nfe:ide/nfe:verProc",
              "<dhCont>2026-12-21T10:00:00-03:00</dhCont>"
              "<xJust>Falha de comunicacao com a SEFAZ</xJust>")},
      {"557", "55",
       [](nfe::XmlDoc& d) {
         Set(d, "//nfe:ide/nfe:tpEmis", "2");
         // tpEmis is one of the digits of the key, so Id has to follow the change.
         Rekey(d);
       }},
      {"733", "55",
       [](nfe::XmlDoc& d) {
         DestinoSp(d);
         // DestinoSp gave both items 6102; putting item 2 back to 5102 leaves one item at odds
         // with the interstate sale, the one the reason must name.
         Set(d, "//nfe:det[2]/nfe:prod/nfe:CFOP", "5102");
       },
       "2"},
      {"732", "55", set("//nfe:det[1]/nfe:prod/nfe:CFOP", "6102"), "1"},
      {"518", "55", set("//nfe:det[2]/nfe:prod/nfe:CFOP", "1102"), "2"},
      {"696", "55", set("//nfe:ide/nfe:indFinal", "0")},
      {"694", "55",
       [](nfe::XmlDoc& d) {
         DestinoSp(d);
         // The items keep their CSOSN, which under CRT 3 is what the 591 row is refused for, so
         // this row also expects the interstate rule to be reported ahead of that one.
         Set(d, "//nfe:emit/nfe:CRT", "3");
       },
       "1"},
      {"232", "55", set("//nfe:dest/nfe:indIEDest", "1")},
      {"791", "55",
       [](nfe::XmlDoc& d) {
         Set(d, "//nfe:dest/nfe:indIEDest", "2");
         // This registration has valid check digits for PR, so the refusal is about its presence
         // beside indIEDest 2 and not about its digits.
         Insert(d, "//nfe:dest/nfe:indIEDest", "<IE>1234567850</IE>");
       }},
      {"805", "55",
       [](nfe::XmlDoc& d) {
         DestinoSp(d);
         Set(d, "//nfe:dest/nfe:indIEDest", "2");
       }},
      {"207", "55",
       [](nfe::XmlDoc& d) {
         Set(d, "//nfe:emit/nfe:CNPJ", "11111111000192");
         Rekey(d);
       }},
      {"208", "55",
       [](nfe::XmlDoc& d) {
         // The rename has to come before Set, whose path looks for the CNPJ element. Renaming also
         // keeps the element in the place the CPF had.
         Rename(d, "//nfe:dest/nfe:CPF", "CNPJ");
         Set(d, "//nfe:dest/nfe:CNPJ", "11111111000192");
       }},
      {"237", "55", set("//nfe:dest/nfe:CPF", "12345678900")},
      {"542", "55",
       insert("//nfe:transp/nfe:modFrete", "<transporta><CNPJ>11111111000192</CNPJ></transporta>")},
      {"543", "55",
       insert("//nfe:transp/nfe:modFrete", "<transporta><CPF>11111111111</CPF></transporta>")},
      {"209", "55", set("//nfe:emit/nfe:IE", "1234567890")},
      {"210", "55",
       [](nfe::XmlDoc& d) {
         Set(d, "//nfe:dest/nfe:indIEDest", "1");
         // With indIEDest 1 and no registration the answer would be that of the 232 row, so one is
         // supplied whose last digits are off: 1234567890, where 1234567850 is valid.
         Insert(d, "//nfe:dest/nfe:indIEDest", "<IE>1234567890</IE>");
       }},
      {"544", "55",
       insert("//nfe:transp/nfe:modFrete",
              "<transporta><xNome>Transportes Rapidos</xNome><IE>1234567890</IE>"
              "<UF>PR</UF></transporta>")},
      {"270", "55", set("//nfe:ide/nfe:cMunFG", "4106901")},
      {"271", "55", set("//nfe:ide/nfe:cMunFG", "3550308")},
      {"272", "55", set("//nfe:enderEmit/nfe:cMun", "4106901")},
      {"273", "55", set("//nfe:enderEmit/nfe:cMun", "3550308")},
      {"274", "55", set("//nfe:enderDest/nfe:cMun", "4106901")},
      {"275", "55", set("//nfe:enderDest/nfe:cMun", "3550308")},
      {"611", "65", set("//nfe:det[2]/nfe:prod/nfe:cEAN", "1234567890123"), "2"},
      {"612", "65", set("//nfe:det[1]/nfe:prod/nfe:cEANTrib", "78912343"), "1"},
      {"777", "65", set("//nfe:det[1]/nfe:prod/nfe:NCM", "22"), "1"},
      {"806", "65",
       [](nfe::XmlDoc& d) {
         Icms(d, 2, "<ICMSSN500><orig>0</orig><CSOSN>500</CSOSN></ICMSSN500>");
         // The CFOP changes along with the group; 5405 on an item that keeps its first group is
         // what the 386 row breaks.
         Set(d, "//nfe:det[2]/nfe:prod/nfe:CFOP", "5405");
       },
       "2"},
      {"528", "55",
       [](nfe::XmlDoc& d) {
         // 18% of 9.00 is 1.62, and the group declares 1.00. The total of the bases is set to 9.00
         // to match the item, while the total vICMS can stay as it is because the items' rules are
         // judged before those of the totals.
         Icms(d, 1,
              "<ICMS00><orig>0</orig><CST>00</CST><modBC>3</modBC><vBC>9.00</vBC>"
              "<pICMS>18.00</pICMS><vICMS>1.00</vICMS></ICMS00>");
         Set(d, "//nfe:ICMSTot/nfe:vBC", "9.00");
       },
       "1"},
      {"590", "65", [](nfe::XmlDoc& d) { Icms(d, 1, kIcms00); }, "1"},
      {"591", "65", set("//nfe:emit/nfe:CRT", "3"), "1"},
      {"532", "65", set("//nfe:ICMSTot/nfe:vICMS", "0.01")},
      {"533", "65", set("//nfe:ICMSTot/nfe:vBCST", "1.00")},
      {"534", "55", [](nfe::XmlDoc& d) { Total(d, "vST", "1.00", 100); }},
      {"535", "55", [](nfe::XmlDoc& d) { Total(d, "vFrete", "1.00", 100); }},
      {"536", "55", [](nfe::XmlDoc& d) { Total(d, "vSeg", "1.00", 100); }},
      {"537", "55", [](nfe::XmlDoc& d) { Total(d, "vDesc", "1.00", -100); }},
      {"538", "55", [](nfe::XmlDoc& d) { Total(d, "vIPI", "1.00", 100); }},
      {"602", "55", set("//nfe:ICMSTot/nfe:vPIS", "0.01")},
      {"603", "55", set("//nfe:ICMSTot/nfe:vCOFINS", "0.01")},
      {"604", "55", [](nfe::XmlDoc& d) { Total(d, "vOutro", "1.00", 100); }},
      {"685", "65", set("//nfe:ICMSTot/nfe:vTotTrib", "1.00")},
      {"865", "55", set("//nfe:detPag/nfe:vPag", "12.00")},
      {"866", "55",
       [](nfe::XmlDoc& d) {
         Set(d, "//nfe:detPag/nfe:vPag", "13.00");
         // A payment of 13.00 exceeds vNF by 0.75 with no change declared. With vTroco left in the
         // document, the same payment is the 869 row.
         Remove(d, "//nfe:pag/nfe:vTroco");
       }},
      {"869", "55", set("//nfe:detPag/nfe:vPag", "13.00")},
      {"392", "65",
       [](nfe::XmlDoc& d) {
         Set(d, "//nfe:detPag/nfe:tPag", "03");
         // Without a card group, tPag 03 gives the status of the 391 row, so the group is added
         // and the refusal has to come from what it holds.
         Insert(d, "//nfe:detPag", "<card><tpIntegra>1</tpIntegra><tBand>01</tBand></card>", true);
       }},
      {"441", "55", set("//nfe:detPag/nfe:tPag", "99")},
      {"1036", "55", set("//nfe:det[2]//nfe:gIBSMun/nfe:pIBSMun", "0.0500"), "2", nullptr, IbsCbs},
      {"1037", "55", set("//nfe:det[1]//nfe:gCBS/nfe:pCBS", "0.9500"), "1", nullptr, IbsCbs},
      {"1091", "55", set("//nfe:IBSCBSTot/nfe:gCBS/nfe:vCBS", "0.05"), "", nullptr, IbsCbs},
  };
  // A set, since a code may have more than one row, as 897 has for the two models.
  std::set<std::string> julgados;
  for (const Caso& c : casos) {
    if (*c.cstat) julgados.insert(c.cstat);
    SCOPED_TRACE(std::string(c.cstat) + " (model " + c.modelo + ")");
    // Every document takes a new number: the fake remembers what it authorized, and a reused
    // number would be answered as a duplicate.
    Json sale = Sale(next_number_++, c.modelo);
    if (c.venda) c.venda(sale);
    auto [cstat, reason] = Send(Document(sale, c.antes, c.depois), c.modelo);
    if (!*c.cstat) {
      EXPECT_EQ(cstat, 0) << reason;
      continue;
    }
    EXPECT_EQ(std::to_string(cstat), c.cstat) << reason;
    // Stops the test here if the table lacks the code, before at() throws.
    ASSERT_TRUE(textos.count(c.cstat));
    // The table's text carries a placeholder where the reply carries the item: "[nItem:nnn]"
    // becomes "[nItem:2]" for a row with n_item "2". Texts with neither placeholder are compared
    // as they are.
    std::string text = textos.at(c.cstat);
    for (const char* mark : {"[nItem:nnn]", "[nItem:999]"})
      if (auto p = text.find(mark); p != std::string::npos)
        text.replace(p, std::string(mark).size(), std::string("[nItem:") + c.n_item + "]");
    EXPECT_EQ(reason, text);
  }
  // Every rule of the table is judged, and tried above.
  std::set<std::string> da_tabela;
  for (const auto& [cstat, text] : textos) da_tabela.insert(cstat);
  // Equality works both ways: a code added to the table without a row here fails the test, not
  // just a row whose code is missing from the table.
  EXPECT_EQ(julgados, da_tabela);
}

TEST(FakeSefazCheckDigitsTest, KnownNumbersAndOneDigitOff) {
  const struct {
    bool (*valid)(const std::string&);
    const char* good;
    const char* bad;
  } numbers[] = {
      {CnpjValido, "11111111000191", "11111111000192"},
      {CnpjValido, "33333333000191", "00000000000000"},
      {CpfValido, "12345678909", "12345678900"},
      {CpfValido, "52998224725", "11111111111"},
      {GtinValido, "1234567890128", "1234567890123"},
      {GtinValido, "78912342", "78912343"},
      {GtinValido, "012345678905", "01234567890"},
      {MunicipioValido, "4106902", "4106901"},
      {MunicipioValido, "3550308", "355030"},
  };
  // The bad numbers are not just wrong digits. Some have a length that does not exist, and the
  // repeated ones (all zeros, all ones) satisfy the modulo 11 arithmetic, so they pass unless they
  // are excluded explicitly.
  for (const auto& n : numbers) {
    EXPECT_TRUE(n.valid(n.good)) << n.good;
    EXPECT_FALSE(n.valid(n.bad)) << n.bad;
  }
  // Every IBGE municipality, those numbered before the check digit included.
  std::ifstream in(SourcePath("tests/reference/ibge/municipios.csv"));
  std::string line;
  std::getline(in, line);
  int municipios = 0;
  while (std::getline(in, line)) {
    ++municipios;
    // The code is the first seven characters of the row.
    EXPECT_TRUE(MunicipioValido(line.substr(0, 7))) << line;
  }
  // Without this floor a file that could not be opened would give no rows and the test would pass
  // having checked nothing.
  EXPECT_GT(municipios, 5000);
}

TEST(FakeSefazCheckDigitsTest, StateRegistrationsOfTheStatesJudged) {
  const struct {
    const char* uf;
    const char* ie;
  } valid[] = {{"SP", "110042490114"}, {"PR", "1234567850"}, {"PR", "9044016688"},
               {"RJ", "99999993"},     {"RS", "2243658792"}, {"MG", "0623079040081"},
               {"BA", "12345663"},     {"BA", "100000306"}};
  for (const auto& v : valid) {
    SCOPED_TRACE(std::string(v.uf) + " " + v.ie);
    // Comparing the optional with true also fails on nullopt, so a state that is no longer judged
    // cannot slip through as valid.
    EXPECT_EQ(IeValida(v.uf, v.ie), true);
    std::string off = v.ie;
    // Raises the last digit by one and wraps 9 to 0, so the length stays right and the digit alone
    // is wrong: 110042490114 becomes 110042490115.
    off.back() = static_cast<char>('0' + (off.back() - '0' + 1) % 10);
    EXPECT_EQ(IeValida(v.uf, off), false) << off;
    EXPECT_EQ(IeValida(v.uf, std::string(v.ie) + "00"), false);  // of no length the state uses
  }
  // States not judged, exempt recipients and rural producers: no verdict.
  EXPECT_EQ(IeValida("SC", "123456789"), std::nullopt);
  EXPECT_EQ(IeValida("BA", "61234557"), std::nullopt);  // checked modulo 11
  EXPECT_EQ(IeValida("PR", "ISENTO"), std::nullopt);
  EXPECT_EQ(IeValida("SP", "P011004243002"), std::nullopt);
}

}  // namespace
}  // namespace korvana::testing::fake_rules
