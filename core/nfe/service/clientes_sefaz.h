// The certificates and SEFAZ clients kept in memory between calls.
//
// Reading a PKCS#12 certificate costs milliseconds (key derivation), more than
// the rest of a build and signature, so each certificate is read once: its
// signer (which holds the parsed certificate) is kept, keyed by a SHA-256
// digest of the certificate's bytes and its password (never by the secrets
// themselves). Idle SEFAZ clients, which hold their TLS certificate and key in
// memory, are kept the same way per certificate, state and environment. The
// certificate never goes to disk: the signer and the TLS client take it from
// memory. A company that sends a new certificate or password gets a new
// digest, so nothing stale is ever used.
//
// Ownership and lifetime: the pools live for the process (never freed, so no
// exit-time teardown races with request threads); at most 64 certificates
// and 16 idle clients per key are kept. A client handed out serves its
// caller alone and goes back to the pool when the caller's last shared_ptr
// goes, unless the SEFAZ tables were replaced meanwhile.
//
// Thread-safety: every function may be called from any thread; each pool has
// its own mutex, never held across a certificate parse or a SEFAZ call.
#ifndef KORVANA_CORE_NFE_SERVICE_CLIENTES_SEFAZ_H_
#define KORVANA_CORE_NFE_SERVICE_CLIENTES_SEFAZ_H_

#include <memory>
#include <string>

#include "toolkit/sefaz_client.h"
#include "toolkit/signer.h"

namespace korvana::service {

// The signer of the PKCS#12 certificate `cert_der` (its bytes) with password
// `senha`, read on first use. Throws when the certificate cannot be read.
std::shared_ptr<const nfe::AssinaturaA1> assinador(const std::string& cert_der,
                                                   const std::string& senha);

// A SEFAZ client for state `uf`, the environment (homologation when
// `homologacao`) and the certificate, bound to the current SEFAZ tables
// (tabelas_sefaz.h), which it keeps alive. Taken from the pool or made.
std::shared_ptr<nfe::ComunicacaoSefaz> cliente_sefaz(const std::string& uf, bool homologacao,
                                                     const std::string& cert_der,
                                                     const std::string& senha);

// Drops every idle client (their tables were replaced).
void esquecer_clientes_livres();

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_CLIENTES_SEFAZ_H_
