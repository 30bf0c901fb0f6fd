// What the pre-flight tests share: the messages' headers, the expected
// result for a list of problems, and a company that passes every check.
#ifndef KORVANA_CORE_NFE_SERVICE_VALIDACAO_TESTING_H_
#define KORVANA_CORE_NFE_SERVICE_VALIDACAO_TESTING_H_

#include <optional>
#include <string>
#include <vector>

#include "core/config/json.h"
#include "tests/test_company.h"

namespace korvana::service {

inline constexpr char kEmissao[] = "Verifique os seguintes dados antes de emitir:";
inline constexpr char kEvento[] = "Verifique os seguintes dados antes de enviar o evento:";

// The validation result listing `linhas` under `cabecalho`; none for no lines.
inline std::optional<Json> Erro(const char* cabecalho, const std::vector<std::string>& linhas) {
  if (linhas.empty()) return std::nullopt;
  std::string message = cabecalho;
  for (const auto& l : linhas) message += "\n- " + l;
  return Json{{"status", "error"}, {"message", message}};
}

inline Json Empresa() {
  return Json{{"cnpj", testing::kCnpj}, {"ie", "1234567890"}, {"cert_base64", "MIIB"},
              {"senha", "1234"},          {"uf", "PR"},         {"address", {{"state", "PR"}}}};
}

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_VALIDACAO_TESTING_H_
