// The printing routes: "GET /api/printers", "POST /api/config", "POST /print",
// and the process-wide PrinterManager they obtain first.
//
// get_printer_mgr() creates the single instance at its first call, under a
// mutex; it lives for the process. PrinterManager keeps no state, so the
// routes run in parallel without further locking. Thread-safe.
#ifndef KORVANA_API_ROUTES_PRINTER_ROUTES_H_
#define KORVANA_API_ROUTES_PRINTER_ROUTES_H_

#include "core/http/app.h"
#include "modules/printer/printer_manager.h"

namespace korvana::routes {

PrinterManager& get_printer_mgr();

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_PRINTER_ROUTES_H_
