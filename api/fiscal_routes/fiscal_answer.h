// The answer of a fiscal route: the JSON a front end receives for the
// FiscalResult (core/nfe/registros/resultado.h) of an operation, and its
// HTTP status.
//
// An emission answers the result's JSON form, which the pending results
// store also keeps. A transmission answers {status ("authorized" or
// "rejected"), protocol, xmlBase64, sefaz}; an event {status ("authorized",
// "canceled" or "inutilized" when SEFAZ registered it, else "rejected"), its
// protocol and XML under the operation's keys (cancelProtocol and
// cancelXmlBase64 for a cancellation), sefaz}, followed by sentToSefaz,
// otherAccessKey and otherProtocol when the result has them (resultado.h).
// A refusal (status "error") is answered as it is, with 400 for a
// transmission or an event.
//
// Pure functions; safe from any thread.
#ifndef KORVANA_API_FISCAL_ROUTES_FISCAL_ANSWER_H_
#define KORVANA_API_FISCAL_ROUTES_FISCAL_ANSWER_H_

#include "core/config/json.h"
#include "core/http/app.h"
#include "core/nfe/registros/resultado.h"

namespace korvana::fiscal_routes {

enum class FiscalOperation { kEmission, kTransmission, kCancellation, kCorrectionLetter,
                             kInutilization };

Json fiscal_answer(const registros::FiscalResult& result, FiscalOperation operation);

// fiscal_answer with its status: 200, or 400 for a refused transmission or event.
http::Response fiscal_response(const registros::FiscalResult& result, FiscalOperation operation);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_FISCAL_ANSWER_H_
