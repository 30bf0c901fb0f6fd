// The 44-digit access key of an NF-e / NFC-e and its check digit.
//
// Layout: cUF(2) AAMM(4) CNPJ(14) mod(2) serie(3) nNF(9) tpEmis(1) cNF(8)
// cDV(1). cDV is modulo 11 over the first 43 digits with weights 2..9 from
// the right, repeating; a remainder of 0 or 1 gives 0, otherwise 11 minus it.
// Pure functions; safe from any thread.
#ifndef KORVANA_TOOLKIT_CHAVE_ACESSO_H_
#define KORVANA_TOOLKIT_CHAVE_ACESSO_H_

#include <string>
#include <string_view>

namespace nfe {

struct ComponentesChave {
  std::string cUF;     // 2 digits
  int ano = 0;         // year of dhEmi (four digits)
  int mes = 0;         // month of dhEmi, 1..12
  std::string cnpj;    // 14 digits (a CPF emitter is written with 3 leading zeros)
  std::string mod;     // "55" or "65"
  std::string serie;   // 1..3 digits, zero-filled
  std::string nNF;     // 1..9 digits, zero-filled
  std::string tpEmis;  // 1 digit
  std::string cNF;     // 8 digits
};

// The check digit of the 43 digits given (any other length or a non-digit
// throws nfe::Error).
int DigitoVerificador(std::string_view digitos43);

// The full 44-digit key. A component that is not digits of the allowed
// length throws nfe::Error naming it ("Série inválida para a chave de acesso: 'x'").
std::string MontarChaveAcesso(const ComponentesChave& c);

// Whether `chave` is 44 digits whose last one is the check digit of the others.
bool ChaveValida(std::string_view chave);

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_CHAVE_ACESSO_H_
