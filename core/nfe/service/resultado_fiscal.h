// What the fiscal service's operations report: the FiscalResult records they
// return, the SEFAZ status code as such a record carries it, and the lines
// they write to the console (standard output) and, for a failed operation,
// to standard error.
//
// FiscalResult (a korvana::Json object, keys in this order): status
// ("authorized", "rejected", "contingency" or "error"), accessKey, protocol,
// xmlBase64, totals ({totalProducts, totalDocument} or {}), sefaz ({cStat,
// message}). An emission's result carries all six; a transmission's and an
// event's carry status, protocol, xmlBase64 and sefaz.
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

namespace korvana::service {

// An emission's result.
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
