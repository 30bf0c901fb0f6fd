// The printing routes: "GET /api/printers", "POST /api/config", "POST /print"
// (registered by routes.h's register_printer_routes). Each obtains the
// parts' PrinterManager first (StationParts::get_printer_mgr(), made at the
// first use); the manager keeps no state of its own, so the routes run in
// parallel without further locking.
#ifndef KORVANA_API_ROUTES_PRINTER_ROUTES_H_
#define KORVANA_API_ROUTES_PRINTER_ROUTES_H_

#include "api/routes/routes.h"

#endif  // KORVANA_API_ROUTES_PRINTER_ROUTES_H_
