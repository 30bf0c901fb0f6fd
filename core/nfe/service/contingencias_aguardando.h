// The contingency documents handed out and not yet transmitted: the
// outbox's contingency entries (outbox.h), with their age, and the warning
// once one is older than the setting contingency_age_warning_hours (24 h by
// default, since the states give a short deadline for transmitting them).
// What the home page and "GET /api/fiscal/status" show.
//
// A plain function over the outbox; safe from any thread.
#ifndef KORVANA_CORE_NFE_SERVICE_CONTINGENCIAS_AGUARDANDO_H_
#define KORVANA_CORE_NFE_SERVICE_CONTINGENCIAS_AGUARDANDO_H_

#include <chrono>

#include "core/config/json.h"
#include "core/store/outbox.h"

namespace korvana::service {

// {"warningAfterHours": h, "warning": text or null,
//  "documents": [{"accessKey", "companyId", "transactionId", "model",
//                 "environment", "createdAt", "ageHours", "late"}],
//  "unreadable": [text]}, oldest first (entries of unknown age last);
// createdAt and ageHours are null for an entry kept without its time.
Json contingencias_aguardando(store::Outbox& outbox, std::chrono::system_clock::time_point agora,
                              double horas_aviso);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_CONTINGENCIAS_AGUARDANDO_H_
