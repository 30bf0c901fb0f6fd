/*
 * Turns the number of unacknowledged results into a Portuguese notice and packs that notice, the
 * count and the mark into the JSON of a status answer.
 */
#include "core/store/pending_warning.h"

#include "core/store/pending_store.h"

namespace korvana::store {
namespace {

// 6000 as "6.000", the way a Brazilian reader groups digits.
std::string grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in where a multiple of three digits is still to come: 12345 gets it at i = 2 and
    // becomes 12.345. Without i > 0, 100 would become .100.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string pending_warning(size_t count, size_t high_water) {
  if (count < high_water) return {};
  return grouped(count) + " resultados de emissão aguardam confirmação do front end (o aviso vale "
         "a partir de " + grouped(high_water) + "). O front end deve guardar cada resultado e "
         "confirmá-lo com POST /api/fiscal/pending/ack; até lá todos ficam em "
         "logs/pendencias.json e em cada resposta de GET /api/fiscal/pending, que só crescem.";
}

Json pending_results_status(PendingStore& store) {
  // Read once, so the count shown and the warning built from it agree.
  const StatusOr<size_t> count = store.count();
  // The pending routes themselves report an unreadable file.
  if (!count.ok()) return nullptr;
  const std::string warning = pending_warning(*count, store.high_water());
  return {{"count", *count},
          {"highWaterMark", store.high_water()},
          {"warning", warning.empty() ? Json(nullptr) : Json(warning)}};
}

}  // namespace korvana::store
