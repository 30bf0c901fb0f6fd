// IBGE codes used by NF-e documents: the two-digit state codes (cUF) and the
// seven-digit municipality codes (cMun).
//
// The state table is built in. The municipality table is data: load it once
// from the project's table file (data/ibge_municipios.tsv, lines
// "code<TAB>UF<TAB>name") and share it; a loaded table is never changed, so
// any number of threads may look up in it at the same time.
#ifndef KORVANA_TOOLKIT_IBGE_H_
#define KORVANA_TOOLKIT_IBGE_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nfe {

// The IBGE code of a state abbreviation ("PR" -> "41"), case-insensitive;
// nullopt for anything that is not one of the 27 states.
std::optional<std::string> CodigoUfIbge(std::string_view uf);
// The same, throwing nfe::Error "UF inválida: 'XX'" for an unknown state.
std::string CodigoUf(std::string_view uf);
// The abbreviation of a state code ("41" -> "PR"); nullopt when unknown.
std::optional<std::string> SiglaUf(std::string_view codigo);

// A municipality name brought to the form the lookup compares: accents
// removed, upper case, hyphens and apostrophes read as spaces, runs of
// whitespace as one space, no leading or trailing space
// ("São Paulo" and " SAO  PAULO" both give "SAO PAULO").
std::string NormalizarMunicipio(std::string_view nome);

class TabelaMunicipios {
 public:
  // Reads the table file. Throws nfe::Error naming the file and the line when
  // it cannot be read or a line is malformed.
  static TabelaMunicipios Carregar(const std::string& caminho);
  // The same from the file's text (`origem` names it in messages).
  static TabelaMunicipios DoTexto(std::string_view texto, const std::string& origem = "tabela");

  // The code of the city in the state (both compared in normalised form);
  // nullopt when the table has no such municipality.
  std::optional<std::string> Codigo(std::string_view cidade, std::string_view uf) const;
  // The same, throwing nfe::Error with a message that names the city and the
  // state when it is not found.
  std::string CodigoOuErro(std::string_view cidade, std::string_view uf) const;
  // Whether `codigo` is a municipality of state `uf`.
  bool Contem(std::string_view codigo, std::string_view uf) const;

  size_t size() const { return por_nome_.size(); }

 private:
  std::unordered_map<std::string, std::string> por_nome_;    // "UF|NOME" -> code
  std::unordered_map<std::string, std::string> por_codigo_;  // code -> UF
};

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_IBGE_H_
