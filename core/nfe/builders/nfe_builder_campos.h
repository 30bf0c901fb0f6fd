// What the files of NFeBuilder's steps share: the request's model, the zero
// of two places, and one way to read a group of request values into the
// members of a toolkit record (a table of member and key, read in order).
//
// Internal to core/nfe/builders; pure functions over values the caller
// owns, safe from any thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_CAMPOS_H_
#define KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_CAMPOS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/config/json.h"
#include "toolkit/decimal.h"

namespace korvana::builders {

// 0.00.
inline const nfe::Decimal kZero = nfe::Decimal(0).Round(2);

// The request's model as text, "65" when absent.
std::string modelo(const Json& payload);

// A member of a toolkit record and the key of the request object its value
// is read from.
template <typename Registro, typename Valor>
struct Campo {
  Valor Registro::*membro;
  const char* chave;
};

// Fills each member of the table with ler(obj, key), in the table's order
// (so the first value that cannot be read is the one a failure names).
template <typename Registro, typename Valor, size_t N, typename Leitor>
void ler_campos(Registro& registro, const Json& obj, const Campo<Registro, Valor> (&campos)[N],
                Leitor ler) {
  for (const Campo<Registro, Valor>& c : campos) registro.*(c.membro) = ler(obj, c.chave);
}

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_CAMPOS_H_
