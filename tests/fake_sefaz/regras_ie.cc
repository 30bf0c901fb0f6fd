// Check digits of state registrations (IE) for the states whose published
// algorithm the fake implements: SP (trade and industry, 12 digits), PR, RJ,
// MG (13 digits), BA (8 and 9 digits, the numbers checked modulo 10) and RS.
// Other states, BA numbers checked modulo 11, SP rural producers ("P...")
// and "ISENTO" are not judged.
#include <string>

#include "tests/fake_sefaz/regras_tabela.h"

namespace korvana::fake_sefaz {

namespace {

int Digito(char c) { return c - '0'; }

// Sum of digit x weight over `digits` with `weights` (same length).
int SomaPonderada(const std::string& digits, const std::vector<int>& weights) {
  int sum = 0;
  for (size_t i = 0; i < digits.size() && i < weights.size(); ++i)
    sum += Digito(digits[i]) * weights[i];
  return sum;
}

// 11 - remainder, 0 when that gives 10 or 11.
int OnzeMenosResto(int sum) {
  const int d = 11 - sum % 11;
  return d >= 10 ? 0 : d;
}

bool IeSp(const std::string& ie) {
  if (ie.size() != 12) return false;
  const int d1 = SomaPonderada(ie.substr(0, 8), {1, 3, 4, 5, 6, 7, 8, 10}) % 11 % 10;
  const int d2 = SomaPonderada(ie.substr(0, 11), {3, 2, 10, 9, 8, 7, 6, 5, 4, 3, 2}) % 11 % 10;
  return d1 == Digito(ie[8]) && d2 == Digito(ie[11]);
}

bool IePr(const std::string& ie) {
  if (ie.size() != 10) return false;
  const int d1 = OnzeMenosResto(SomaPonderada(ie.substr(0, 8), {3, 2, 7, 6, 5, 4, 3, 2}));
  const int d2 = OnzeMenosResto(SomaPonderada(ie.substr(0, 9), {4, 3, 2, 7, 6, 5, 4, 3, 2}));
  return d1 == Digito(ie[8]) && d2 == Digito(ie[9]);
}

bool IeRj(const std::string& ie) {
  if (ie.size() != 8) return false;
  const int r = SomaPonderada(ie.substr(0, 7), {2, 7, 6, 5, 4, 3, 2}) % 11;
  return (r <= 1 ? 0 : 11 - r) == Digito(ie[7]);
}

bool IeRs(const std::string& ie) {
  if (ie.size() != 10) return false;
  return OnzeMenosResto(SomaPonderada(ie.substr(0, 9), {2, 9, 8, 7, 6, 5, 4, 3, 2})) ==
         Digito(ie[9]);
}

bool IeMg(const std::string& ie) {
  if (ie.size() != 13) return false;
  // First digit: a zero put after the municipality's three digits, weights
  // 1, 2, 1, ... over the twelve, the digits of each product added up.
  const std::string doze = ie.substr(0, 3) + "0" + ie.substr(3, 8);
  int sum = 0;
  for (size_t i = 0; i < doze.size(); ++i) {
    const int p = Digito(doze[i]) * (i % 2 ? 2 : 1);
    sum += p / 10 + p % 10;
  }
  const int d1 = (10 - sum % 10) % 10;
  const int r = SomaPonderada(ie.substr(0, 12), {3, 2, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}) % 11;
  const int d2 = r <= 1 ? 0 : 11 - r;
  return d1 == Digito(ie[11]) && d2 == Digito(ie[12]);
}

// Only the numbers checked modulo 10 (leading digit, the second one for
// nine digits, 0-5 or 8) are judged.
std::optional<bool> IeBa(const std::string& ie) {
  if (ie.size() != 8 && ie.size() != 9) return false;
  // The second check digit comes first, over the digits before both; the
  // first over those and the second.
  const size_t n = ie.size() - 2;
  const char guia = ie.size() == 8 ? ie[0] : ie[1];
  if (!Em(std::string(1, guia), {"0", "1", "2", "3", "4", "5", "8"})) return std::nullopt;
  auto digito = [](const std::string& digits) {
    int sum = 0, weight = static_cast<int>(digits.size()) + 1;
    for (char c : digits) sum += Digito(c) * weight--;
    return sum % 10 == 0 ? 0 : 10 - sum % 10;
  };
  const int d2 = digito(ie.substr(0, n));
  const int d1 = digito(ie.substr(0, n) + static_cast<char>('0' + d2));
  return d1 == Digito(ie[n]) && d2 == Digito(ie[n + 1]);
}

}  // namespace

std::optional<bool> IeValida(const std::string& uf, const std::string& ie) {
  if (!SoDigitos(ie)) return std::nullopt;  // ISENTO, rural producers
  if (uf == "SP") return IeSp(ie);
  if (uf == "PR") return IePr(ie);
  if (uf == "RJ") return IeRj(ie);
  if (uf == "RS") return IeRs(ie);
  if (uf == "MG") return IeMg(ie);
  if (uf == "BA") return IeBa(ie);
  return std::nullopt;
}

}  // namespace korvana::fake_sefaz
