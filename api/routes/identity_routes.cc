#include "api/routes/routes.h"

namespace korvana::routes {

void register_identity_routes(http::App&) {}

}  // namespace korvana::routes
