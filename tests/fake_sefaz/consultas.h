// The fake SEFAZ's queries: the note query NFeConsultaProtocolo4 (what it
// holds of a key, or what the scenario's "consulta" says) and the service
// status NFeStatusServico4 (the scenario's "status").
//
// Plain functions over the process-wide state; they run on every connection
// thread at once. The elements passed in are borrowed from the request.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_CONSULTAS_H_
#define KORVANA_TESTS_FAKE_SEFAZ_CONSULTAS_H_

#include <libxml/tree.h>

#include <string>

namespace korvana::fake_sefaz {

// The retConsSitNFe answering `cons` (consSitNFe) into *out; false when the
// connection is to be closed without an answer.
bool Consulta(xmlNodePtr cons, std::string* out);
// The retConsStatServ answering `cons` (consStatServ).
std::string StatusServico(xmlNodePtr cons);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_CONSULTAS_H_
