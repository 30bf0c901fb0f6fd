// The business rules the fake SEFAZ applies to an NF-e / NFC-e after its
// schema and signature checks, the way an authorizer does before it grants an
// authorization: access key against the ide fields, totals against the items,
// item values against quantity x unit value, payments against vNF, the state
// of an internal operation, the emission time, the NFC-e QR code (with the
// company's registered CSC) and the duplicate number under another key.
//
// Each broken rule is answered with its SEFAZ status code (the reason comes
// from the rules table and the status table the fake loads); Julgar gives
// the first one met, in the order an authorizer checks them.
//
// Ownership and threads: one Regras per fake process, shared by every
// connection thread; every member is thread-safe (one internal mutex).
#ifndef KORVANA_TESTS_FAKE_SEFAZ_REGRAS_H_
#define KORVANA_TESTS_FAKE_SEFAZ_REGRAS_H_

#include <libxml/tree.h>

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::fake_sefaz {

struct Rejeicao {
  std::string cstat;    // e.g. "629"
  std::string detalhe;  // what differs, for the fake's check-failure report
  std::string n_item;   // the item the reason names ("" when it names none)
};

class Regras {
 public:
  // The QR-code addresses of the web-service table (data/webservices.tsv
  // format: "qrcode UF TPAMB VERSAO URL" lines). Without a table the QR
  // code's address is not checked.
  void CarregarTabela(const std::string& texto);

  // The company's CSC, as its registration at SEFAZ would record it: the
  // QR-code hash of a document of `cnpj` in environment `tp_amb` ("1" or
  // "2") with identifier `id_token` is checked against it.
  void RegistrarCsc(const std::string& cnpj, const std::string& tp_amb,
                    const std::string& id_token, const std::string& csc);

  // The first rule `nfe` (an NFe element) breaks, received at `agora`: the
  // key, emission time, destination, item values, totals and QR code first,
  // then the table of regras_tabela.h.
  std::optional<Rejeicao> Julgar(xmlNodePtr nfe, std::time_t agora) const;

  // Numbers already authorized: the key authorized for the emitter, model,
  // series, number and environment of `nfe` when it is another than the
  // document's own, and its receipt number. Registrar records `nfe`.
  struct Autorizada {
    std::string chave, nrec;
  };
  std::optional<Autorizada> OutraChaveNoNumero(xmlNodePtr nfe) const;
  void Registrar(xmlNodePtr nfe, const std::string& nrec);
  void EsquecerNumeros();  // documents only; CSCs and the table stay

 private:
  std::optional<Rejeicao> JulgarChaveTotaisQrCode(xmlNodePtr nfe, std::time_t agora) const;

  mutable std::mutex mu_;
  struct QrCode {
    std::string versao, url;  // "200" / "300" and the consultation address
  };
  std::map<std::string, QrCode> qr_urls_;       // "UF|tpAmb"
  std::map<std::string, std::string> cscs_;     // "cnpj|tpAmb|idToken" -> CSC
  std::map<std::string, Autorizada> numeros_;   // "cnpj|mod|serie|nNF|tpAmb"
};

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_REGRAS_H_
