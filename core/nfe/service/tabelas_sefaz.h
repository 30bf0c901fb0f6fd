// The SEFAZ tables of this process: the web-service addresses (the toolkit's
// WebServices table, from data/webservices.tsv) and the directory of trusted
// SEFAZ server certificates (certs/), both under the resource directory
// unless an installation or a test points the agent at another SEFAZ.
//
// Ownership and lifetime: one set of tables is current at a time, shared by
// shared_ptr; a SEFAZ client keeps the set it was made with alive, so a
// replaced set lives until the last call using it ends.
//
// Thread-safety: every function may be called from any thread; the current
// set is swapped under a mutex and is never changed once made.
#ifndef KORVANA_CORE_NFE_SERVICE_TABELAS_SEFAZ_H_
#define KORVANA_CORE_NFE_SERVICE_TABELAS_SEFAZ_H_

#include <memory>
#include <string>

#include "toolkit/webservices.h"

namespace korvana::service {

struct TabelasSefaz {
  std::shared_ptr<const nfe::WebServices> webservices;
  std::string trust_dir;  // trusted SEFAZ server certificates (PEM files)
};

// Loads the SEFAZ web-service table from the resource directory
// (data/webservices.tsv) and checks it, fixes the directory of trusted SEFAZ
// server certificates (certs/ in the resource directory) and parses the
// official schemas (data/schemas, validacao_schema.h). The agent calls it once
// at start; a broken table or schema throws std::runtime_error with a message
// naming the file and the fault, and the agent must not start.
void carregar_tabelas();
// The same with explicit paths (an installation or a test that points the
// agent at another SEFAZ). Replaces what an earlier call loaded; idle SEFAZ
// clients (clientes_sefaz.h) belong to the old addresses and are dropped, and
// so are the outages known (monitor_sefaz.h) once an emission uses the new
// set.
void carregar_tabelas(const std::string& webservices_path, const std::string& trust_dir);

// The current tables, loaded from the resource directory on first use when
// carregar_tabelas() was not called (a broken table then throws as above).
std::shared_ptr<const TabelasSefaz> tabelas_atuais();

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_TABELAS_SEFAZ_H_
