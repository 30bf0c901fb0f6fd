/*
 * Prints a fixed placeholder for a Segredo, whatever it holds.
 */
#include "core/nfe/registros/segredo.h"

#include <ostream>

namespace korvana::registros {

void PrintTo(const Segredo&, std::ostream* os) { *os << "<segredo>"; }

}  // namespace korvana::registros
