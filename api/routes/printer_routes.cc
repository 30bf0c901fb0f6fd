#include "api/routes/routes.h"

namespace korvana::routes {

void register_printer_routes(http::App&) {}

}  // namespace korvana::routes
