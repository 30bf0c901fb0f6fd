#include "api/fiscal_routes/fiscal_routes.h"

namespace korvana::fiscal_routes {

void register_pending_routes(http::App&) {}

}  // namespace korvana::fiscal_routes
