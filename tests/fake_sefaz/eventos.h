// The fake SEFAZ's events and inutilizations: NFeRecepcaoEvento4 (the
// envEvento lot, its schema by event type, the event's signature) and
// NFeInutilizacao4, answered with the scenario's "evento" and
// "inutilizacao" codes.
//
// Plain functions over the process-wide state; they run on every connection
// thread at once. The elements passed in are borrowed from the request.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_EVENTOS_H_
#define KORVANA_TESTS_FAKE_SEFAZ_EVENTOS_H_

#include <libxml/tree.h>

#include <string>

namespace korvana::fake_sefaz {

// The retEnvEvento answering the envEvento lot `env`.
std::string Evento(xmlNodePtr env);
// The retInutNFe answering `inut` (inutNFe).
std::string Inutilizacao(xmlNodePtr inut);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_EVENTOS_H_
