/*
 * Builds the notice about emission results that still wait for acknowledgement. The status
 * function takes the count and the threshold from the already opened store and passes both to the
 * warning function, whose empty text becomes a JSON null.
 */
#include "api/fiscal_routes/pending_warning.h"

#include <exception>

#include "api/fiscal_routes/pending_store.h"

namespace korvana::fiscal_routes {
namespace {

// 6000 as "6.000", the way a Brazilian reader groups digits.
std::string Grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in when the digits left are a multiple of three: 6000 gets it at i = 1.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string pending_warning(size_t count, size_t high_water) {
  // A count equal to the threshold already warns.
  if (count < high_water) return {};
  return Grouped(count) + " resultados de emissão aguardam confirmação do front end (o aviso vale "
         "a partir de " + Grouped(high_water) + "). O front end deve guardar cada resultado e "
         "confirmá-lo com POST /api/fiscal/pending/ack; até lá todos ficam em "
         "logs/pendencias.json e em cada resposta de GET /api/fiscal/pending, que só crescem.";
}

Json pending_results_status() {
  PendingStore* store = opened_pending_store();
  // Without an opened store the whole value is null, not a count of zero.
  if (!store) return nullptr;
  size_t count = 0;
  try {
    count = store->count();
  } catch (const std::exception&) {
    return nullptr;  // the pending routes themselves report the unreadable file
  }
  const std::string warning = pending_warning(count, store->high_water());
  return {{"count", count},
          {"highWaterMark", store->high_water()},
          {"warning", warning.empty() ? Json(nullptr) : Json(warning)}};
}

}  // namespace korvana::fiscal_routes
