// The company every test issues for: a Simples Nacional shop in Curitiba
// (CNPJ 11111111000191), its certificate's name, the record the document
// builders receive for it, and the access keys of its documents that tests
// use as fixed values.
//
// Header only and free of any library, so that the NF-e toolkit's tests, the
// agent's tests, the fake SEFAZ and the benchmarks all take the company from
// here. Constants only: nothing to own, safe from any thread.
#ifndef KORVANA_TESTS_TEST_COMPANY_H_
#define KORVANA_TESTS_TEST_COMPANY_H_

#include <string>
#include <string_view>

namespace korvana::testing {

inline constexpr char kCnpj[] = "11111111000191";
inline constexpr char kCompanyName[] = "EMPRESA TESTE LTDA";
// The subject common name of the company's A1 test certificate (name:CNPJ).
inline constexpr char kCertificateCn[] = "EMPRESA TESTE LTDA:11111111000191";
// The name of one of several test companies told apart by `tag` (a store's
// id or state): "EMPRESA TESTE <tag> LTDA".
inline std::string CompanyName(std::string_view tag) {
  return "EMPRESA TESTE " + std::string(tag) + " LTDA";
}

// A second company (the end-to-end tests' "loja-b", the technical
// responsible of the record below, a stranger's certificate).
inline constexpr char kSecondCnpj[] = "22222222000191";

// The company record as the builders receive it (what "POST /api/fiscal/init"
// makes of the company), with its technical responsible and both CSC pairs.
inline constexpr char kCompanyRecordJson[] = R"({
    "cnpj": "11111111000191", "ie": "1234567850", "crt": "1",
    "name": "EMPRESA TESTE LTDA", "nome_fantasia": "LOJA TESTE", "uf": "PR",
    "address": {"street": "Rua XV de Novembro", "number": "100", "district": "Centro",
                "city": "Curitiba", "state": "PR", "zipcode": "80020310", "ibgeCode": "4106902"},
    "developer": {"cnpj": "22222222000191", "contato": "Suporte", "email": "dev@example.com",
                  "fone": "4133334444"},
    "idCscHomologacao": "000001", "cscHomologacao": "CSC-DE-TESTE-HOMOLOGACAO",
    "idCscProducao": "2", "cscProducao": "CSC-DE-TESTE-PRODUCAO"
  })";

// An access key of the company: `uf_aamm` (cUF and the year and month of
// issue), the CNPJ, then `rest` (model, series, number, tpEmis, cNF and the
// check digit, written as the test needs them, right or wrong).
inline std::string ChaveDaEmpresa(std::string_view uf_aamm, std::string_view rest) {
  return std::string(uf_aamm) + kCnpj + std::string(rest);
}

// Fixed keys of the company's NFC-e number 1 of series 1, December 2026:
// in Paraná (check digit not the computed one: for tests that only carry a key),
inline const std::string kChaveNfce = ChaveDaEmpresa("412612", "650010000000011123456780");
// in São Paulo (valid; the fake SEFAZ's sample document tests/fake_sefaz/testdata/nfce.xml),
inline const std::string kChaveNfceSp = ChaveDaEmpresa("352612", "650010000000011123456780");
// and in Bahia (tpEmis 1, cNF 00000001; check digit not the computed one).
inline const std::string kChaveNfceBa = ChaveDaEmpresa("292612", "650010000000011000000019");

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_TEST_COMPANY_H_
