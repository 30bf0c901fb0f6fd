// The high-water mark of the pending results: past it, results pile up
// because the front end does not acknowledge them (every one stays in
// logs/pendencias.json and in each "GET /api/fiscal/pending" answer until it
// is acknowledged), and the agent says so: one WARNING in the log when the
// mark is crossed (PendingStore), the key `pendingResults` of
// "GET /api/fiscal/status" and a notice on the home page.
//
// Plain functions: pending_warning is pure; pending_results_status reads the
// store it is given (thread-safe, as its operations are).
#ifndef KORVANA_CORE_STORE_PENDING_WARNING_H_
#define KORVANA_CORE_STORE_PENDING_WARNING_H_

#include <cstddef>
#include <string>

#include "core/config/json.h"

namespace korvana::store {

class PendingStore;

// 1,000 results of about 6 KiB make a snapshot (and an answer) of about
// 6 MiB; a till that acknowledges keeps a handful.
inline constexpr size_t kPendingHighWater = 1000;

// The Portuguese warning for `count` results waiting when `count` has
// reached `high_water`: how many wait and that the front end must
// acknowledge them. Empty below the mark.
std::string pending_warning(size_t count, size_t high_water = kPendingHighWater);

// {"count": results waiting, "highWaterMark": the mark, "warning": the text
// above or null} of `store`. A store that cannot be read counts as nothing
// known: null.
Json pending_results_status(PendingStore& store);

}  // namespace korvana::store

#endif  // KORVANA_CORE_STORE_PENDING_WARNING_H_
