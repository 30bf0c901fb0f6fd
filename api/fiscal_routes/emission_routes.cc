#include "api/fiscal_routes/fiscal_routes.h"

namespace korvana::fiscal_routes {

void register_emission_routes(http::App&) {}

}  // namespace korvana::fiscal_routes
