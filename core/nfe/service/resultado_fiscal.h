// What the fiscal service's operations report: the registros::FiscalResult
// records they return (core/nfe/registros/resultado.h), the same results in
// their JSON form (which the outbox's retrieval steps, envio_unico.h, build
// and keep), the SEFAZ status code as a result carries it, and the lines the
// operations write to the console (standard output) and, for a failed
// operation, to standard error.
//
// Pure functions but for the two writers; each writer puts its whole text in
// one write, so lines of parallel requests never interleave. Safe from any
// thread.
#ifndef KORVANA_CORE_NFE_SERVICE_RESULTADO_FISCAL_H_
#define KORVANA_CORE_NFE_SERVICE_RESULTADO_FISCAL_H_

#include <exception>
#include <optional>
#include <string>

#include "core/config/json.h"
#include "core/nfe/registros/resultado.h"

namespace korvana::service {

// The records of an emission's and of a transmission's or an event's result.
registros::FiscalResult registro_emissao(registros::Situacao situacao, std::string chave,
                                         std::string protocolo, std::string xml_base64,
                                         std::optional<registros::TotaisDocumento> totais,
                                         registros::StatusSefaz sefaz);
registros::FiscalResult registro_envio(registros::Situacao situacao,
                                       std::optional<std::string> protocolo,
                                       std::string xml_base64, registros::StatusSefaz sefaz);
// The totals of {"totalProducts", "totalDocument"}; nothing for {}.
std::optional<registros::TotaisDocumento> totais_de(const Json& totais);

// The same as JSON (the outbox's retrieval keeps its results so).
// An emission's result; its warnings are an empty list (a document retrieved
// from SEFAZ comes without the sale it was built from).
Json resultado_emissao(const char* status, const std::string& chave, const std::string& protocolo,
                       const std::string& xml_base64, Json totais, Json sefaz);
// A transmission's or an event's result.
Json resultado_envio(const char* status, Json protocolo, const std::string& xml_base64,
                     Json sefaz);
// {cStat, message}; `message` is text or null.
Json sefaz_status(int cstat, Json message);

// A SEFAZ status code as a whole number: 0 when empty or null. A code that
// is not made of (at most nine) digits throws std::runtime_error.
int codigo_status(const std::optional<std::string>& cstat);
// The text, or null for nullopt (a reply element without text).
Json texto_ou_nulo(const std::optional<std::string>& v);

// "nfe" for model "55", "nfce" for anything else: selects the SEFAZ services.
std::string rotulo_modelo(const std::string& modelo);

// One line on standard output.
void escrever_console(const std::string& linha);
// The failure of `operacao` on standard error: the operation, the
// exception's type and text, and those of a nested cause.
void escrever_falha(const char* operacao, const std::exception& e);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_RESULTADO_FISCAL_H_
