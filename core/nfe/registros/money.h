// Money rounding of request values: every amount, quantity and rate taken
// from an emission request becomes an exact decimal with two places.
//
// Pure functions; safe from any thread.
#ifndef KORVANA_CORE_NFE_REGISTROS_MONEY_H_
#define KORVANA_CORE_NFE_REGISTROS_MONEY_H_

#include <string>

#include "core/config/json.h"
#include "toolkit/decimal.h"

namespace korvana::registros {

// The value's decimal text read exactly and rounded to two places, ties away
// from zero: null gives 0.00; an integer is read by its digits, a number with
// a fraction or exponent by the shortest text that reads back as the same
// double (2.675 gives 2.68), a text as written (surrounding whitespace and
// exponents accepted). Anything else (a text that is not a decimal number,
// a boolean, an object, a list) throws nfe::Error naming the value.
nfe::Decimal D(const Json& value);

// The value read as D reads it, rounded (ties away from zero) only where it
// has more than `max_places` places and otherwise kept as written: the
// quantities (4 places) and unit prices (10 places) of the layout.
nfe::Decimal D_ate(const Json& value, int max_places);

// The value's text before rounding, as D reads it (for messages and tests).
std::string decimal_text(const Json& value);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_MONEY_H_
