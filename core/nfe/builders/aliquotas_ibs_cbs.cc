/*
 * Parses the yearly rate table and keeps one copy of it for the whole process. The first call to
 * tabela_aliquotas_ibs_cbs reads the file and hands its text to do_texto, and callers then look
 * years up with do_ano. One bad row throws, so a partly read table is never returned.
 */
#include "core/nfe/builders/aliquotas_ibs_cbs.h"

#include <exception>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "port/env.h"
#include "toolkit/error.h"
#include "toolkit/tabela_tsv.h"
#include "toolkit/texto_nfe.h"

namespace korvana::builders {

TabelaAliquotasIbsCbs TabelaAliquotasIbsCbs::do_texto(std::string_view texto,
                                                      const std::string& origem) {
  TabelaAliquotasIbsCbs t;
  nfe::ParaCadaLinhaTsv(texto, [&](size_t linha, std::vector<std::string> campos) {
    const auto invalida = [&] {
      throw nfe::Error("Tabela de alíquotas do IBS/CBS inválida (" + origem + ", linha " +
                       std::to_string(linha) + ")");
    };
    for (std::string& campo : campos) campo = nfe::Aparar(campo);
    // Exactly four digits also keeps std::stoi below from failing or overflowing.
    if (campos.size() != 4 || campos[0].size() != 4 ||
        campos[0].find_first_not_of("0123456789") != std::string::npos) {
      invalida();
    }
    AliquotasIbsCbs a;
    // Same order as columns two to four of a row.
    std::optional<nfe::Decimal>* destinos[] = {&a.cbs, &a.ibs_uf, &a.ibs_mun};
    for (size_t i = 0; i < 3; ++i) {
      // A blank stays unset, which is not the same as a rate of 0.
      if (campos[i + 1].empty()) continue;
      try {
        *destinos[i] = nfe::Decimal::Parse(campos[i + 1]);
      } catch (const std::exception&) {
        invalida();
      }
      if (destinos[i]->value().Sign() < 0) invalida();
    }
    // emplace refuses a year already present, so a duplicate is an error at its second row.
    if (!t.anos_.emplace(std::stoi(campos[0]), a).second) invalida();
  });
  return t;
}

AliquotasIbsCbs TabelaAliquotasIbsCbs::do_ano(int ano) const {
  const auto it = anos_.find(ano);
  return it == anos_.end() ? AliquotasIbsCbs{} : it->second;
}

const TabelaAliquotasIbsCbs& tabela_aliquotas_ibs_cbs() {
  // Initialization is thread-safe and, if it throws, the next call tries again.
  static const TabelaAliquotasIbsCbs tabela = [] {
    const std::string caminho = config::resource_path("data/ibscbs_aliquotas.tsv").string();
    std::string texto;
    const Status s = Env::Default()->ReadFile(caminho, &texto);
    if (!s.ok()) {
      throw nfe::Error("Não foi possível ler a tabela de alíquotas do IBS/CBS: " + s.message());
    }
    return TabelaAliquotasIbsCbs::do_texto(texto, caminho);
  }();
  return tabela;
}

}  // namespace korvana::builders
