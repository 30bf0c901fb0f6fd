/*
 * Reads an NFe element into a Nota and runs it through five groups of rules, answering with the
 * first one broken. The rule groups get their data from the Nota and from the helpers here, which
 * find an item's tax codes, translate state codes and verify check digits. A Nota only borrows
 * pointers into the libxml tree, so the tree must stay alive and unchanged while it is in use. The
 * validators test length and digits before any arithmetic, because the sums rely on characters
 * from '0' to '9'.
 */
#include "tests/fake_sefaz/regras_tabela.h"

#include <algorithm>
#include <map>

#include "tests/fake_sefaz/local_xml.h"

namespace korvana::fake_sefaz {

// Members are initialized in the order the class declares them, not the order written here. The
// declaration must keep `inf` before its children, `total` before `icms_tot`, and `ide` and `emit`
// before the strings read from them.
Nota::Nota(xmlNodePtr n)
    : nfe(n),
      inf(Child(n, "infNFe")),
      ide(Child(inf, "ide")),
      emit(Child(inf, "emit")),
      dest(Child(inf, "dest")),
      total(Child(inf, "total")),
      icms_tot(Child(total, "ICMSTot")),
      transp(Child(inf, "transp")),
      pag(Child(inf, "pag")),
      dets(Children(inf, "det")),
      mod(At(ide, {"mod"})),
      tp_amb(At(ide, {"tpAmb"})),
      crt(At(emit, {"CRT"})) {}

// Looks the field up in the tree at each call, unlike mod, tp_amb and crt, which are copied once
// by the constructor.
std::string Nota::Ide(const char* name) const { return Text(Child(ide, name)); }

std::optional<Rejeicao> JulgarTabela(xmlNodePtr nfe) {
  const Nota nota(nfe);
  // The order of the groups ranks the answers: a document with a wrong CFOP direction (518) and an
  // invalid emitter CNPJ (207) gets 518, because the operation comes before the registration data.
  for (const auto* grupo : {&RegrasDoModelo(), &RegrasDaOperacao(), &RegrasDeCadastro(),
                            &RegrasDosItens(), &RegrasDosTotais()}) {
    for (const Regra& r : *grupo)
      if (auto q = r.verifica(nota)) return Rejeicao{r.cstat, q->detalhe, q->n_item};
  }
  return std::nullopt;
}

// The group's element name varies with the tax code (ICMS00, ICMSSN102), so the first element
// under ICMS is taken whatever it is called.
xmlNodePtr IcmsDoItem(xmlNodePtr det) { return FirstElement(Child(Child(det, "imposto"), "ICMS")); }

std::string CstDoItem(xmlNodePtr det) {
  xmlNodePtr icms = IcmsDoItem(det);
  const std::string cst = At(icms, {"CST"});
  // An item carries one code or the other; with neither, the result is empty and matches none of
  // the code lists.
  return cst.empty() ? At(icms, {"CSOSN"}) : cst;
}

std::string CfopDoItem(xmlNodePtr det) { return At(det, {"prod", "CFOP"}); }

namespace {
const std::map<std::string, std::string>& CodigosDasUfs() {
  static const std::map<std::string, std::string> kUfs = {
      {"11", "RO"}, {"12", "AC"}, {"13", "AM"}, {"14", "RR"}, {"15", "PA"}, {"16", "AP"},
      {"17", "TO"}, {"21", "MA"}, {"22", "PI"}, {"23", "CE"}, {"24", "RN"}, {"25", "PB"},
      {"26", "PE"}, {"27", "AL"}, {"28", "SE"}, {"29", "BA"}, {"31", "MG"}, {"32", "ES"},
      {"33", "RJ"}, {"35", "SP"}, {"41", "PR"}, {"42", "SC"}, {"43", "RS"}, {"50", "MS"},
      {"51", "MT"}, {"52", "GO"}, {"53", "DF"}};
  return kUfs;
}
}  // namespace

std::string UfDoCodigo(const std::string& cuf) {
  auto it = CodigosDasUfs().find(cuf);
  return it == CodigosDasUfs().end() ? "" : it->second;
}

std::string CodigoDaUf(const std::string& uf) {
  // The map is keyed by number, so the abbreviation needs a scan. "EX" and other unknown values
  // give "".
  for (const auto& [codigo, sigla] : CodigosDasUfs())
    if (sigla == uf) return codigo;
  return "";
}

bool SoDigitos(const std::string& s) {
  // An empty string is refused explicitly, since all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Em(const std::string& s, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* e) { return s == e; });
}

namespace {
// Modulo 11 with weights 2..`max` from the right, repeating: 0 for a
// remainder below 2, else 11 - remainder (CNPJ and CPF).
int DigitoModulo11(const std::string& digits, int max) {
  int sum = 0, weight = 2;
  for (size_t i = digits.size(); i-- > 0;) {
    sum += (digits[i] - '0') * weight;
    // With `max` 9, twelve CNPJ digits get 5 4 3 2 9 8 7 6 5 4 3 2 from the left. With 11, the
    // nine or ten digits of a CPF end before the weights repeat.
    weight = weight == max ? 2 : weight + 1;
  }
  return sum % 11 < 2 ? 0 : 11 - sum % 11;
}

// Repeated digits can satisfy the arithmetic: for the CPF 11111111111 the sums are 54 and 65, both
// with remainder 10, which gives the check digit 1 each time.
bool TodosIguais(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return c == s[0]; });
}
}  // namespace

bool CnpjValido(const std::string& cnpj) {
  if (cnpj.size() != 14 || !SoDigitos(cnpj) || TodosIguais(cnpj)) return false;
  return DigitoModulo11(cnpj.substr(0, 12), 9) == cnpj[12] - '0' &&
         DigitoModulo11(cnpj.substr(0, 13), 9) == cnpj[13] - '0';
}

bool CpfValido(const std::string& cpf) {
  if (cpf.size() != 11 || !SoDigitos(cpf) || TodosIguais(cpf)) return false;
  // The second digit is computed over the first as well. For 12345678909 the sums are 210
  // (remainder 1, digit 0) and 255 (remainder 2, digit 9).
  return DigitoModulo11(cpf.substr(0, 9), 11) == cpf[9] - '0' &&
         DigitoModulo11(cpf.substr(0, 10), 11) == cpf[10] - '0';
}

bool GtinValido(const std::string& gtin) {
  if (!SoDigitos(gtin) || !Em(std::to_string(gtin.size()), {"8", "12", "13", "14"})) return false;
  int sum = 0;
  // Weights 3, 1, 3, ... from the digit next to the check digit.
  for (size_t i = gtin.size() - 1, k = 0; i-- > 0; ++k) sum += (gtin[i] - '0') * (k % 2 ? 1 : 3);
  // For 12345670 the weighted sum is 60, so the digit is 0; the outer % 10 turns the 10 that this
  // gives into 0.
  return (10 - sum % 10) % 10 == gtin.back() - '0';
}

bool MunicipioValido(const std::string& cmun) {
  // Municipalities the IBGE numbered before the check digit was kept.
  static const char* const kExcecoes[] = {"2201919", "2201988", "2202251", "2611533", "3117836",
                                          "3152131", "4305871", "5203939", "5203962"};
  if (cmun.size() != 7 || !SoDigitos(cmun)) return false;
  // The exceptions must be matched before the sum, which would refuse them. They skip only the
  // check digit: the caller still compares the state prefix.
  for (const char* e : kExcecoes)
    if (cmun == e) return true;
  int sum = 0;
  for (size_t i = 0; i < 6; ++i) {
    // Products of two digits count as the sum of their digits. For 3550308 the products 3, 10, 5,
    // 0, 3, 0 add up to 12, so the check digit is 8.
    const int p = (cmun[i] - '0') * (i % 2 ? 2 : 1);
    sum += p / 10 + p % 10;
  }
  return (10 - sum % 10) % 10 == cmun[6] - '0';
}

}  // namespace korvana::fake_sefaz
