// What the builder's tests share: the test company's record, a one-item
// NFC-e request, and a build seen as the emission flow sees it (the text of
// gerar_xml_base after injetar_tags_reforma, parsed).
//
// Tests only. Built owns its tree; the functions keep nothing.
#ifndef KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_TESTING_H_
#define KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/nfe/builders/nfe_builder.h"
#include "tests/test_company.h"
#include "toolkit/xml.h"

namespace korvana::builders::testing {

// The test company in the registry's JSON form: tests patch it and build
// through registros::ler_empresa, as the registry does.
inline Json Company() { return Json::parse(korvana::testing::kCompanyRecordJson); }

inline Json Request() {
  return Json::parse(R"({
    "companyId": "loja1", "documentId": "abc", "model": "65", "series": "1", "number": "42",
    "items": [{"gtin": "7891000100103", "description": "Cafe", "ncm": "09012100",
               "quantity": 2, "unitPrice": 7.5, "cstIcms": "102"}],
    "payments": [{"method": "01", "value": 15}]
  })");
}

struct Built {
  XmlBase base;
  std::string xml;  // after injetar_tags_reforma
  nfe::XmlDoc doc;
  std::string T(const std::string& xpath) const {
    return nfe::TextAt(doc.root(), xpath).value_or("<none>");
  }
  size_t Count(const std::string& xpath) const { return nfe::FindAll(doc.root(), xpath).size(); }
  // Expects the text at each XPath of the table.
  void ExpectTexts(std::initializer_list<std::pair<const char*, const char*>> table) const {
    for (const auto& [xpath, text] : table) EXPECT_EQ(T(xpath), text) << xpath;
  }
};

// A date of emission in `ano` (10 March, 15:00 in Brasília).
inline nfe::DataHora EmissaoNoAno(int ano) {
  using namespace std::chrono;
  return nfe::EmFuso(sys_days(year(ano) / March / 10) + hours(18));
}

// Dates the build in the year a test sale gives as "emissionYear", if any.
inline void DatarPeloTeste(NFeBuilder& builder, const Json& sale) {
  if (sale.contains("emissionYear")) {
    builder.set_data_emissao(EmissaoNoAno(sale["emissionYear"].get<int>()));
  }
}

// The build mode a test sale asks for with the keys "formaEmissao" ("9"),
// "isContingency" and "justificativaContingencia", as tables of sales write it.
inline ModoEmissao ModoDaVenda(const Json& sale) {
  ModoEmissao modo;
  if (sale.value("formaEmissao", "1") == "9")
    modo.forma = registros::FormaEmissao::kContingenciaOfflineNfce;
  if (sale.value("isContingency", false) && sale.contains("justificativaContingencia"))
    modo.justificativa = sale["justificativaContingencia"].get<std::string>();
  return modo;
}

inline Built Build(const Json& company, const Json& request, ModoEmissao modo = {}) {
  const registros::CompanyRecord empresa = registros::ler_empresa(company);
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(request);
  NFeBuilder b(empresa, pedido, std::move(modo));
  DatarPeloTeste(b, request);
  Built r;
  r.base = b.gerar_xml_base();
  r.xml = b.injetar_tags_reforma(r.base.xml);
  r.doc = nfe::ParseXml(r.xml);
  return r;
}

// The message of the build's failure, "" when it succeeds.
inline std::string ErrorOf(const Json& company, const Json& request) {
  try {
    Build(company, request);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace korvana::builders::testing

#endif  // KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_TESTING_H_
