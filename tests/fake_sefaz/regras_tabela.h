// The table of business rules the fake SEFAZ judges on an NF-e / NFC-e
// beyond the key, totals, payments and QR code of regras.h: each rule is its
// status code and a small check over the parsed document, grouped by what
// they look at (regras_modelo.cc: what the model allows; regras_operacao.cc:
// destination, direction and recipient; regras_cadastro.cc:
// document numbers, state registrations and municipality codes;
// regras_itens.cc: the items' codes and taxes; regras_totais.cc: totals,
// payments and the tax reform's rates). The reason texts are not here: the
// fake answers each code with the text of the rules table it loads
// (tests/fake_sefaz/testdata/regras_validacao.tsv).
//
// Nota and the nodes it holds are borrowed from the document (valid while it
// lives). The tables are built once and then only read; every function is
// safe from any thread on different documents.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_REGRAS_TABELA_H_
#define KORVANA_TESTS_FAKE_SEFAZ_REGRAS_TABELA_H_

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/fake_sefaz/regras.h"

namespace korvana::fake_sefaz {

// The parts of one NFe the rules look at.
struct Nota {
  explicit Nota(xmlNodePtr nfe);
  std::string Ide(const char* name) const;  // text of ide/name
  bool Nfce() const { return mod == "65"; }

  xmlNodePtr nfe, inf, ide, emit, dest, total, icms_tot, transp, pag;
  std::vector<xmlNodePtr> dets;
  std::string mod, tp_amb, crt;
};

// A broken rule: what differs, and the item it was found in ("" for the
// document), which the reasons naming an item carry.
struct Quebra {
  std::string detalhe;
  std::string n_item;
};
using Verificacao = std::optional<Quebra> (*)(const Nota&);

struct Regra {
  const char* cstat;
  Verificacao verifica;
};

// The rules of each group, in the order an authorizer checks them.
const std::vector<Regra>& RegrasDoModelo();
const std::vector<Regra>& RegrasDaOperacao();
const std::vector<Regra>& RegrasDeCadastro();
const std::vector<Regra>& RegrasDosItens();
const std::vector<Regra>& RegrasDosTotais();

// The first rule of the table `nfe` breaks (the groups in the order above).
std::optional<Rejeicao> JulgarTabela(xmlNodePtr nfe);

// Helpers the groups share.
xmlNodePtr IcmsDoItem(xmlNodePtr det);  // the item's ICMS group (ICMS00, ICMSSN102, ...)
std::string CstDoItem(xmlNodePtr det);  // its CST or CSOSN
std::string CfopDoItem(xmlNodePtr det);
std::string UfDoCodigo(const std::string& cuf);  // "41" -> "PR"; "" when unknown
std::string CodigoDaUf(const std::string& uf);   // "PR" -> "41"; "" when unknown
bool SoDigitos(const std::string& s);            // non-empty and all digits
bool Em(const std::string& s, std::initializer_list<const char*> set);
inline std::optional<Quebra> Quebrou(std::string detalhe, std::string n_item = "") {
  return Quebra{std::move(detalhe), std::move(n_item)};
}

// Check digits: CNPJ (14 digits, not all equal), CPF (11), the GS1 digit
// of a GTIN-8/12/13/14, the IBGE digit of a municipality code.
bool CnpjValido(const std::string& cnpj);
bool CpfValido(const std::string& cpf);
bool GtinValido(const std::string& gtin);
bool MunicipioValido(const std::string& cmun);
// Whether the state registration `ie` of state `uf` has valid check digits;
// nullopt for a state whose algorithm the fake does not judge (and "ISENTO").
std::optional<bool> IeValida(const std::string& uf, const std::string& ie);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_REGRAS_TABELA_H_
