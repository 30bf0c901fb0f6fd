// The exactly-once emission: the steps around one sale's emission that make
// it happen once and leave its result safe, whatever breaks in between.
//
//  1. Reserve the transaction id in the outbox (Outbox::reserve): requests
//     for one sale take turns.
//  2. Read the stored result of the sale. A pending results file that
//     cannot be read stops everything before anything is sent: the failure
//     "Nada foi enviado à SEFAZ: o arquivo de pendências não pode receber o
//     resultado ({error})." A result stored as "authorized" or
//     "contingency" (a retry whose answer was lost) is the answer: its
//     outbox entry ends and nothing is emitted.
//  3. Emit: `emitir` gets the sale's Remessa (the fiscal service keeps the
//     prepared document in the outbox through it before sending) and
//     returns the result to store and answer, a FiscalResult.
//  4. Prepare the XML archive file of a result with an `accessKey`
//     (xml_archive.h); a company directory that cannot be made is the
//     answer's failure, after the result is stored.
//  5. Save the result under the transaction id with its archive file in one
//     flushed write (PendingStore::salvar_pendencia). A failure is "Falha ao
//     guardar o resultado da emissão: {error}. O documento enviado continua
//     guardado: a próxima tentativa desta venda recupera o resultado." and
//     leaves the outbox entry for the retry.
//  6. Conclude the outbox entry (a failure to remove it is logged: the entry
//     is resolved from the store later).
//
// Failures come back as a Status (IOError, or Corruption for a file that
// does not hold what it should) whose message is the text to answer; an
// exception of `emitir` (the fiscal service's failures) passes through
// unchanged, the reservation released.
//
// Thread-safety: any thread; calls for different transaction ids run in
// parallel and no lock is held while `emitir` runs (the reservation is not a
// lock of the stores). The stores are not owned and must outlive the call.
#ifndef KORVANA_CORE_STORE_EMISSAO_UNICA_H_
#define KORVANA_CORE_STORE_EMISSAO_UNICA_H_

#include <functional>
#include <string>

#include "core/config/json.h"
#include "core/store/outbox.h"
#include "core/store/pending_store.h"
#include "port/status_or.h"

namespace korvana::store {

// The emission step: issues the sale and returns its result, or throws.
using EmitirNota = std::function<Json(const Remessa& remessa)>;

// The six steps above for the sale `transacao_id` of the company
// `company_id` (which names its archive directory); the result to answer
// with 200, or the failure.
StatusOr<Json> emitir_uma_vez(Outbox& outbox, PendingStore& pendencias,
                              const std::string& transacao_id, const std::string& company_id,
                              const EmitirNota& emitir);

}  // namespace korvana::store

#endif  // KORVANA_CORE_STORE_EMISSAO_UNICA_H_
