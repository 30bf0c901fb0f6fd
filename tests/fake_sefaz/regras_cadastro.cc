// Identifiers: the CNPJ/CPF check digits of emitter, recipient and carrier,
// their state registrations (IE) where the state's algorithm is known, and
// the IBGE municipality codes of the taxable event, emitter and recipient.
#include <string>

#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/regras_tabela.h"

namespace korvana::fake_sefaz {

namespace {

// An absent element passes, so a recipient identified by CPF is not touched by the CNPJ rule, nor
// the reverse. A present element is judged on its text, and both validators refuse an empty one.
std::optional<Quebra> DocumentoInvalido(xmlNodePtr quem, const char* campo,
                                        bool (*valido)(const std::string&)) {
  xmlNodePtr n = Child(quem, campo);
  if (!n || valido(Text(n))) return std::nullopt;
  return Quebrou(std::string(campo) + " " + Text(n));
}

std::optional<Quebra> IeInvalida(xmlNodePtr quem, const std::string& uf) {
  const std::string ie = At(quem, {"IE"});
  // IeValida gives no value for a state or a form of IE it does not judge, and value_or(true) lets
  // that pass: "ISENTO" is not all digits, so it breaks no rule. Only a definite false becomes a
  // rejection.
  if (ie.empty() || IeValida(uf, ie).value_or(true)) return std::nullopt;
  return Quebrou("IE " + ie + " of " + uf);
}

// 0: valid; 1: wrong check digit; 2: of another state than `uf`.
int ProblemaDoMunicipio(const std::string& cmun, const std::string& uf) {
  // The check digit comes first, so a code wrong in both ways gives 1, not 2. 3550308 gives 0 for
  // "SP" and 2 for "RJ", whose code is 33. A `uf` outside the state table has the code "", which
  // no prefix equals, so it gives 2 as well.
  if (!MunicipioValido(cmun)) return 1;
  return cmun.substr(0, 2) != CodigoDaUf(uf) ? 2 : 0;
}

// `problema` is the finding the calling rule answers for, which lets a pair of rules such as 270
// and 271 share one test. An empty code is left alone.
std::optional<Quebra> Municipio(const std::string& cmun, const std::string& uf, int problema) {
  if (cmun.empty() || ProblemaDoMunicipio(cmun, uf) != problema) return std::nullopt;
  return Quebrou("cMun " + cmun + " of " + uf);
}

xmlNodePtr Transportadora(const Nota& n) { return Child(n.transp, "transporta"); }

std::string UfDoDestinatario(const Nota& n) { return At(n.dest, {"enderDest", "UF"}); }

// Either mark is enough. 9999999 would fail the check digit (its first six digits add up to 54,
// which asks for a 6), so rule 274 has to ask this before it judges the code.
bool DestinatarioNoExterior(const Nota& n) {
  return UfDoDestinatario(n) == "EX" || At(n.dest, {"enderDest", "cMun"}) == "9999999";
}

}  // namespace

const std::vector<Regra>& RegrasDeCadastro() {
  static const std::vector<Regra> kRegras = {
      {"207", [](const Nota& n) { return DocumentoInvalido(n.emit, "CNPJ", CnpjValido); }},
      {"208", [](const Nota& n) { return DocumentoInvalido(n.dest, "CNPJ", CnpjValido); }},
      {"237", [](const Nota& n) { return DocumentoInvalido(n.dest, "CPF", CpfValido); }},
      {"542",
       [](const Nota& n) { return DocumentoInvalido(Transportadora(n), "CNPJ", CnpjValido); }},
      {"543", [](const Nota& n) { return DocumentoInvalido(Transportadora(n), "CPF", CpfValido); }},
      {"209",
       [](const Nota& n) {
         return IeInvalida(n.emit, At(n.emit, {"enderEmit", "UF"}));
       }},
      {"210", [](const Nota& n) { return IeInvalida(n.dest, UfDoDestinatario(n)); }},
      {"544",
       [](const Nota& n) { return IeInvalida(Transportadora(n), At(Transportadora(n), {"UF"})); }},
      {"270",
       [](const Nota& n) {
         return Municipio(n.Ide("cMunFG"), At(n.emit, {"enderEmit", "UF"}), 1);
       }},
      {"271",
       [](const Nota& n) {
         return Municipio(n.Ide("cMunFG"), At(n.emit, {"enderEmit", "UF"}), 2);
       }},
      {"272",
       [](const Nota& n) {
         return Municipio(At(n.emit, {"enderEmit", "cMun"}), At(n.emit, {"enderEmit", "UF"}), 1);
       }},
      {"273",
       [](const Nota& n) {
         return Municipio(At(n.emit, {"enderEmit", "cMun"}), At(n.emit, {"enderEmit", "UF"}), 2);
       }},
      {"274",
       [](const Nota& n) -> std::optional<Quebra> {
         if (DestinatarioNoExterior(n)) return std::nullopt;
         return Municipio(At(n.dest, {"enderDest", "cMun"}), UfDoDestinatario(n), 1);
       }},
      {"275",
       [](const Nota& n) -> std::optional<Quebra> {
         if (DestinatarioNoExterior(n)) return std::nullopt;
         return Municipio(At(n.dest, {"enderDest", "cMun"}), UfDoDestinatario(n), 2);
       }},
  };
  return kRegras;
}

}  // namespace korvana::fake_sefaz
