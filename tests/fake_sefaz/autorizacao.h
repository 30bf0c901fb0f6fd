// The fake SEFAZ's authorization: NFeAutorizacao4 (synchronous, or through a
// receipt) and NFeRetAutorizacao4. A lot is checked (schema, signature,
// business rules) and then answered as the scenario (state.h) asks; an
// authorized key is held, so that a second authorization of it is a
// duplicate (204) and the note query finds it.
//
// Plain functions over the process-wide state; they run on every connection
// thread at once. The elements passed in are borrowed from the request.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_AUTORIZACAO_H_
#define KORVANA_TESTS_FAKE_SEFAZ_AUTORIZACAO_H_

#include <libxml/tree.h>

#include <string>

namespace korvana::fake_sefaz {

// The retEnviNFe answering the enviNFe lot `envi`.
std::string Autorizacao(xmlNodePtr envi);
// The retConsReciNFe answering the receipt query `cons` (consReciNFe).
std::string RetAutorizacao(xmlNodePtr cons);

// A protNFe of `key`; `declara_ns` declares the NF-e namespace on it.
std::string ProtNFe(const std::string& tpamb, const std::string& key, const std::string& digval,
                    const std::string& code, const std::string& nprot, const std::string& motivo,
                    bool declara_ns = false);
// Status codes that authorize the use of a document (100, 150) or deny it (3xx).
bool Authorizes(const std::string& code);
bool Denies(const std::string& code);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_AUTORIZACAO_H_
