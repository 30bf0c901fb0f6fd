#include "api/routes/routes.h"

namespace korvana::routes {

void register_update_routes(http::App&) {}

}  // namespace korvana::routes
