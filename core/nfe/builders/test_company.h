// The company the builder tests issue for: a Simples Nacional shop in
// Curitiba with its technical responsible and both CSC pairs. Tests only.
#ifndef KORVANA_CORE_NFE_BUILDERS_TEST_COMPANY_H_
#define KORVANA_CORE_NFE_BUILDERS_TEST_COMPANY_H_

#include "core/config/json.h"

namespace korvana::builders::testing {

inline Json Company() {
  return Json::parse(R"({
    "cnpj": "11111111000191", "ie": "1234567890", "crt": "1",
    "name": "EMPRESA TESTE LTDA", "nome_fantasia": "LOJA TESTE", "uf": "PR",
    "address": {"street": "Rua XV de Novembro", "number": "100", "district": "Centro",
                "city": "Curitiba", "state": "PR", "zipcode": "80020310", "ibgeCode": "4106902"},
    "developer": {"cnpj": "22222222000191", "contato": "Suporte", "email": "dev@example.com",
                  "fone": "4133334444"},
    "idCscHomologacao": "000001", "cscHomologacao": "CSC-DE-TESTE-HOMOLOGACAO",
    "idCscProducao": "2", "cscProducao": "CSC-DE-TESTE-PRODUCAO"
  })");
}

}  // namespace korvana::builders::testing

#endif  // KORVANA_CORE_NFE_BUILDERS_TEST_COMPANY_H_
