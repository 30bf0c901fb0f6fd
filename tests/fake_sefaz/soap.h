// The fake SEFAZ's SOAP 1.2 side: the handler of every web-service request
// (failure modes of the scenario, content type, the envelope, the dispatch to
// the operation), and the pieces every answer is made of.
//
// Plain functions over the process-wide state (state.h); HandleSoap runs on
// every connection thread at once.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_SOAP_H_
#define KORVANA_TESTS_FAKE_SEFAZ_SOAP_H_

#include <httplib.h>

#include <string>

namespace korvana::fake_sefaz {

inline constexpr const char* kNfeNs = "http://www.portalfiscal.inf.br/nfe";
inline constexpr const char* kWsdlPrefix = "http://www.portalfiscal.inf.br/nfe/wsdl/";
inline constexpr const char* kVerAplic = "FAKE-SEFAZ-1.0";

// Answers one request to https://.../<operation> (NFeAutorizacao4, ...).
void HandleSoap(const httplib::Request& req, httplib::Response& res);

// The SOAP answer of operation `op` carrying `inner` (a ret... element).
std::string Envelope(const std::string& op, const std::string& inner);
// A SOAP Sender fault with `text`.
std::string Fault(const std::string& text);
// The current time in Brasília (UTC-3), as SEFAZ writes dhRecbto.
std::string Now();
// A validator message the way SEFAZ's own reports it (status 225), pointing
// at the element `campo` of the message text `text`.
std::string SchemaMessage(const std::string& text, const std::string& campo);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_SOAP_H_
