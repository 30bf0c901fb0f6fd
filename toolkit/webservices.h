// The SEFAZ web-service table: which authorizer serves each state for each
// model, the address of every operation per authorizer and environment, and
// for NFC-e the QR-code and consultation (urlChave) addresses per state.
//
// The table lives in the project's data file data/webservices.tsv (generated
// by scripts/gen_webservices.py). Load reads and checks it once; a broken file
// throws nfe::Error naming the line and the fault. A WebServices object is
// immutable after loading: copies are cheap and any number of threads may
// read it at once.
//
// Arguments: `uf` is a state's two-letter code ("BA"); `modelo` is the model
// label "nfe" (or "55") or "nfce" (or "65"); `homologacao` true selects the
// homologation environment (tpAmb 2), false production (tpAmb 1); `operacao`
// is one of "NFeAutorizacao4", "NFeRetAutorizacao4", "NFeConsultaProtocolo4",
// "NFeRecepcaoEvento4", "NFeInutilizacao4", "NFeStatusServico4". A lookup
// that the table cannot answer throws nfe::Error saying what is missing.
#ifndef NFE_TOOLKIT_WEBSERVICES_H_
#define NFE_TOOLKIT_WEBSERVICES_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nfe {

class WebServices {
 public:
  // Reads and checks the table file.
  static WebServices Load(const std::string& path);
  // The same from the file's text; `origem` names it in error messages.
  static WebServices Parse(std::string_view text, const std::string& origem = "webservices");
  // One shared table per path for the whole process, loaded on first use
  // (thread-safe); a failed load is not cached.
  static std::shared_ptr<const WebServices> Shared(const std::string& path);

  // The authorizer's name: the state itself ("BA"), "SVRS" or "SVAN".
  std::string Autorizador(const std::string& uf, const std::string& modelo) const;
  std::string Url(const std::string& uf, const std::string& modelo, bool homologacao,
                  const std::string& operacao) const;
  // NFC-e: the state's QR-code address (NfeConsultaQR) and urlChave.
  std::string UrlQrCode(const std::string& uf, bool homologacao) const;
  std::string UrlChave(const std::string& uf, bool homologacao) const;

 private:
  struct Tables {
    std::map<std::string, std::string> autorizador;  // "modelo|uf" -> authorizer
    std::map<std::string, std::string> url;          // "modelo|aut|amb|op" -> URL
    std::map<std::string, std::string> qrcode;       // "uf|amb" -> URL
    std::map<std::string, std::string> urlchave;     // "uf|amb" -> URL
  };
  std::shared_ptr<const Tables> t_;
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_WEBSERVICES_H_
