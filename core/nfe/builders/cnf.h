// The document's numeric code cNF, derived from the sale's id so that every
// build of one sale (normal and contingency) shares it.
//
// Pure function; safe from any thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_CNF_H_
#define KORVANA_CORE_NFE_BUILDERS_CNF_H_

#include <string>

#include "core/config/json.h"

namespace korvana::builders {

// Exactly 8 decimal digits: the MD5 digest of the id's UTF-8 text read as
// one big-endian integer, modulo 100 000 000, with leading zeros. An unset
// id (absent, null, false, zero, empty text) gives "12345678"; any other
// value is taken as its plain text (the integer 7 as "7").
std::string gerar_cnf_por_uuid(const Json& document_id);

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_CNF_H_
