// The IBS and CBS rates of each year of emission, read from the agent's
// data/ibscbs_aliquotas.tsv: year, CBS, IBS of the state and IBS of the
// municipality, in percent; a blank rate is one the table does not fix (the
// sale must give it).
//
// A TabelaAliquotasIbsCbs is a plain value, read-only once built; the
// agent's table is loaded on first use and shared by every thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_ALIQUOTAS_IBS_CBS_H_
#define KORVANA_CORE_NFE_BUILDERS_ALIQUOTAS_IBS_CBS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/decimal.h"

namespace korvana::builders {

struct AliquotasIbsCbs {
  std::optional<nfe::Decimal> cbs, ibs_uf, ibs_mun;  // percent, nothing when not fixed
};

class TabelaAliquotasIbsCbs {
 public:
  // Lines "year<TAB>cbs<TAB>ibs_uf<TAB>ibs_mun"; blank lines and lines
  // starting with '#' are skipped. Throws nfe::Error naming `origem` and the
  // line of a row that cannot be read.
  static TabelaAliquotasIbsCbs do_texto(std::string_view texto, const std::string& origem);

  // The rates of `ano`; every one empty for a year the table lacks.
  AliquotasIbsCbs do_ano(int ano) const;

 private:
  std::map<int, AliquotasIbsCbs> anos_;
};

// The agent's table (data/ibscbs_aliquotas.tsv in the resource directory),
// loaded once; throws nfe::Error when the file cannot be read.
const TabelaAliquotasIbsCbs& tabela_aliquotas_ibs_cbs();

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_ALIQUOTAS_IBS_CBS_H_
