// The document's numeric code cNF, derived from the sale's id so that every
// build of one sale (normal and contingency) shares it.
//
// Pure function; safe from any thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_CNF_H_
#define KORVANA_CORE_NFE_BUILDERS_CNF_H_

#include <optional>
#include <string>

namespace korvana::builders {

// Exactly 8 decimal digits: the MD5 digest of the id's UTF-8 text read as
// one big-endian integer, modulo 100 000 000, with leading zeros. No id (an
// unset documentId) gives "12345678".
std::string gerar_cnf_por_uuid(const std::optional<std::string>& document_id);

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_CNF_H_
