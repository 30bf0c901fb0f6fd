// What the files of NFeBuilder's steps share: the zero of two places.
//
// Internal to core/nfe/builders; an immutable value, safe from any thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_CAMPOS_H_
#define KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_CAMPOS_H_

#include "toolkit/decimal.h"

namespace korvana::builders {

// 0.00.
inline const nfe::Decimal kZero = nfe::Decimal(0).Round(2);

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_CAMPOS_H_
