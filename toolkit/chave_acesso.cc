/*
 * Builds and checks access keys as plain digit strings. Assembly validates the components, pads
 * each to its fixed width, joins them in key order and appends the digit computed over the result.
 * Validation recomputes that digit with the same function, so a key assembled here also passes the
 * check.
 */
#include "toolkit/chave_acesso.h"

#include "toolkit/error.h"

namespace nfe {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

[[noreturn]] void Invalid(const char* name, std::string_view value) {
  throw Error(std::string(name) + " inválido para a chave de acesso: '" + std::string(value) + "'");
}

// `value` zero-filled on the left to `width` digits.
std::string Field(std::string_view value, size_t width, const char* name) {
  // The length test also protects the subtraction below, which would wrap around for a value
  // longer than `width`.
  if (!AllDigits(value) || value.size() > width) Invalid(name, value);
  return std::string(width - value.size(), '0') + std::string(value);
}

}  // namespace

int DigitoVerificador(std::string_view d) {
  // Rejects non-digits before the arithmetic, which relies on d[i] - '0' being 0 to 9.
  if (d.size() != 43 || !AllDigits(d)) {
    throw Error("Chave de acesso incompleta: são esperados 43 dígitos antes do dígito verificador");
  }
  int sum = 0, weight = 2;
  for (size_t i = d.size(); i-- > 0;) {
    sum += (d[i] - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  int rem = sum % 11;
  // For remainders 0 and 1 the subtraction would give 11 or 10, which do not fit one digit. A sum
  // of 429 leaves 0 and gives 0; a remainder of 7 gives 4.
  return rem < 2 ? 0 : 11 - rem;
}

std::string MontarChaveAcesso(const ComponentesChave& c) {
  // Fields of fixed width must come complete; the others are zero-filled.
  if (c.cUF.size() != 2) Invalid("Código da UF", c.cUF);
  if (c.mod.size() != 2) Invalid("Modelo", c.mod);
  if (c.cNF.size() != 8) Invalid("Código numérico", c.cNF);
  // An 11-digit CPF is let through here, and Field adds its three leading zeros.
  if (c.cnpj.size() != 14 && c.cnpj.size() != 11) Invalid("CNPJ do emitente", c.cnpj);
  // Only two digits of the year enter the key, so the range is limited to one century.
  if (c.ano < 2000 || c.ano > 2099 || c.mes < 1 || c.mes > 12) {
    throw Error("Data de emissão inválida para a chave de acesso");
  }
  // December 2026 gives 2612. March 2005 gives 503, which Field turns into "0503".
  std::string aamm = std::to_string((c.ano % 100) * 100 + c.mes);
  std::string key = Field(c.cUF, 2, "Código da UF") + Field(aamm, 4, "AAMM") +
                    Field(c.cnpj, 14, "CNPJ do emitente") + Field(c.mod, 2, "Modelo") +
                    Field(c.serie, 3, "Série") + Field(c.nNF, 9, "Número") +
                    Field(c.tpEmis, 1, "Tipo de emissão") + Field(c.cNF, 8, "Código numérico");
  // The widths above add up to 43, the length that DigitoVerificador demands.
  return key + std::to_string(DigitoVerificador(key));
}

bool ChaveValida(std::string_view chave) {
  // The order matters: length and digits are tested first, so DigitoVerificador cannot throw and
  // malformed input simply gives false.
  return chave.size() == 44 && AllDigits(chave) &&
         DigitoVerificador(chave.substr(0, 43)) == chave[43] - '0';
}

}  // namespace nfe
