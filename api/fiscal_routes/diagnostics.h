// The diagnostics archive a support technician asks for with the home page's
// "Baixar diagnóstico" button: one ZIP file, made at the request, holding
//   LEIA-ME.txt        what the archive holds and what it never holds
//   agente.json        agent version, operating system, directories, time
//   configuracao.json  the station settings and the registered companies
//   status.json        the SEFAZ services as "GET /api/fiscal/status" knows them
//   atividade.json     the recent activity (core/activity/activity_log.h)
//   contagens.json     results waiting in the pending store, outbox entries
//   log.txt            the last log records (config::recent_log_lines)
// all below the folder korvana-diagnostico/.
//
// Secrets never go in: the archive is built only from allow-listed fields
// (settings by name, each company's public data and whether its certificate
// and CSC tokens are present, never their values), and as a second guard
// every file is passed through a SecretScrubber holding every registered
// company's certificate, password, CSC tokens and CSRT and the page token, so
// a secret that reached a log line or a failure text is removed as well.
//
// "POST /diagnostico" (a station route: only the agent's own home page, with
// its token, may call it) answers 200 with the archive as application/zip.
//
// Thread-safety: building reads process-wide objects that are themselves
// thread-safe; any request thread may build an archive at any time.
#ifndef KORVANA_API_FISCAL_ROUTES_DIAGNOSTICS_H_
#define KORVANA_API_FISCAL_ROUTES_DIAGNOSTICS_H_

#include <string>

#include "api/fiscal_routes/fiscal_parts.h"
#include "core/http/app.h"

namespace korvana::fiscal_routes {

inline constexpr const char* kDiagnosticsPath = "/diagnostico";

// The archive's bytes, for the companies, stores and status of `fiscal`;
// `page_token` is scrubbed from it.
std::string build_diagnostics_archive(FiscalParts& fiscal, const std::string& page_token);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_DIAGNOSTICS_H_
