// The calls of each SEFAZ service, one method a service, over the client's
// transport (sefaz_client.cc).
#include <libxml/tree.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "toolkit/evento.h"
#include "toolkit/ibge.h"
#include "toolkit/nfe_proc.h"
#include "toolkit/sefaz_client.h"

namespace nfe {

namespace {

// Accepts one to six digits only, so the stoi below cannot overflow or throw. "225" gives 225,
// while "", "-1" and "1234567" give the fallback.
int ToInt(const std::string& s, int fallback) {
  if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), ::isdigit)) return fallback;
  return std::stoi(s);
}

// Joins the last twelve digits of the clock in milliseconds with a three-digit counter, so the id
// stays below 10^15, at most 15 digits. With 1700000000123 ms and the counter at 7, the id is
// 700000000123007. The atomic counter keeps apart ids made in the same millisecond by different
// threads, up to 1000 of them.
std::string FreshLotId() {
  static std::atomic<unsigned> counter{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  unsigned long long id =
      static_cast<unsigned long long>(ms % 1000000000000LL) * 1000 + counter++ % 1000;
  return std::to_string(id);
}

// Stops a null document or one of the wrong kind before anything is sent.
void RequireRoot(const XmlDoc& doc, std::string_view name) {
  if (!doc || LocalName(doc.root()) != name)
    throw Error("Documento inválido para envio à SEFAZ: o elemento raiz deve ser " +
                std::string(name));
}

std::string TpAmb(bool homologacao) { return homologacao ? "2" : "1"; }

}  // namespace

// Sends one signed NFe and follows it to a final answer. codigo is 0 only when the protocol
// authorizes the note; otherwise it holds the status SEFAZ gave, or 999 when that cannot be read
// as a number.
ResultadoAutorizacao ComunicacaoSefaz::Autorizar(std::string_view modelo, const XmlDoc& nfe,
                                                 Timeout timeout) {
  RequireRoot(nfe, "NFe");
  using Clock = std::chrono::steady_clock;
  // One deadline covers the submission and every receipt query, so each Post gets only the time
  // still left. The steady clock keeps it unaffected by changes to the system time.
  const auto deadline = Clock::now() + (timeout ? *timeout : kDefaultTimeout);
  auto remaining = [&]() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  std::string chave = Attribute(FindChild(nfe.root(), "infNFe"), "Id").value_or("");
  // The Id is the access key after the prefix "NFe". Without that prefix the key becomes empty,
  // which turns off the comparison with the protocol's key further down.
  chave = chave.rfind("NFe", 0) == 0 ? chave.substr(3) : "";

  // indSinc 1 asks for the result in the same answer, but the reply may still be a receipt,
  // handled under status 103.
  std::string lot = "<enviNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><idLote>" +
                    FreshLotId() + "</idLote><indSinc>1</indSinc>" + SerializeXml(nfe) +
                    "</enviNFe>";
  ResultadoAutorizacao out;
  out.resposta =
      Post(Url(modelo, "NFeAutorizacao4"), EnvelopeSoap("NFeAutorizacao4", lot), remaining());
  // Keeps the whole answer, because a refused note later has resposta.body replaced by its
  // protocol alone.
  out.resposta_completa = out.resposta.body;

  XmlDoc answer;
  try {
    answer = ParseXml(out.resposta.body);
  } catch (const Error&) {
    out.codigo = 999;  // a SOAP body whose message cannot be read
    return out;
  }
  xmlNodePtr ret = FindDescendant(answer.root(), "retEnviNFe");
  std::string status = NodeText(FindChild(ret, "cStat"));

  if (status == "103") {  // received for asynchronous processing: poll the receipt
    const std::string nrec = NodeText(FindDescendant(ret, "nRec"));
    const std::string cons = "<consReciNFe xmlns=\"" + std::string(kNfeNs) +
                             "\" versao=\"4.00\"><tpAmb>" + TpAmb(homologacao_) + "</tpAmb><nRec>" + nrec +
                             "</nRec></consReciNFe>";
    const std::string url = Url(modelo, "NFeRetAutorizacao4");
    // The wait before each query doubles up to a ceiling: 250, 500, 1000, then 2000 ms.
    auto pause = std::chrono::milliseconds(250);
    for (;;) {
      auto left = remaining();
      // Gives up before sleeping when the pause would use all the time left, since the query after
      // it would have none. With 250 ms left and a 250 ms pause it throws at once.
      if (left <= pause) {
        spdlog::warn("SEFAZ não processou o lote {} dentro do tempo limite", nrec);
        throw SefazUnreachable("Tempo esgotado aguardando o processamento do lote (recibo " + nrec +
                               ")");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
      out.resposta = Post(url, EnvelopeSoap("NFeRetAutorizacao4", cons), remaining());
      out.resposta_completa = out.resposta.body;
      try {
        answer = ParseXml(out.resposta.body);
      } catch (const Error&) {
        out.codigo = 999;
        return out;
      }
      // The earlier node belonged to the tree that answer has just replaced, so it must be looked
      // up again.
      ret = FindDescendant(answer.root(), "retConsReciNFe");
      status = NodeText(FindChild(ret, "cStat"));
      // 105 means the lot is still being processed. Any other status, errors included, ends the
      // polling and is judged below.
      if (status != "105") break;
    }
  }

  // Searches from the root, so the same code serves the direct answer and the receipt answer.
  xmlNodePtr prot = FindDescendant(answer.root(), "protNFe", kNfeNs);
  if (!prot) {  // the lot itself was refused (or the answer is not one SEFAZ gives)
    out.codigo = ToInt(status, 999);
    return out;
  }
  xmlNodePtr inf = FindChild(prot, "infProt");
  const std::string prot_status = NodeText(FindChild(inf, "cStat"));
  const std::string prot_key = NodeText(FindChild(inf, "chNFe"));
  // Keeps another note's protocol from being attached to this one. The check needs both keys, so
  // it is skipped when either is empty.
  if (!chave.empty() && !prot_key.empty() && prot_key != chave)
    throw Error("A SEFAZ devolveu o protocolo de outra chave de acesso (" + prot_key +
                ") para a NF-e " + chave);
  out.codigo = ToInt(prot_status, 999);
  // 100 is a normal authorization and 150 one granted late; both become 0. A protocol status of
  // 110, for example, stays 110 and takes the other branch.
  if (prot_status == "100" || prot_status == "150") {
    out.codigo = 0;
    // Built as text, so the NFe stays byte for byte as it was signed and sent.
    out.nfe_proc_xml = MontarNfeProc(SerializeXml(nfe), prot);
    out.nfe_proc = ParseXml(out.nfe_proc_xml);
  } else {
    // Narrows the body to the protocol that explains the refusal; the full answer remains in
    // resposta_completa.
    out.resposta.body = SerializeNode(prot);
  }
  return out;
}

RespostaHttp ComunicacaoSefaz::ConsultarNota(std::string_view modelo, std::string_view chave,
                                              Timeout timeout) {
  std::string msg = "<consSitNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" +
                    TpAmb(homologacao_) + "</tpAmb><xServ>CONSULTAR</xServ><chNFe>" +
                    std::string(chave) + "</chNFe></consSitNFe>";
  return Post(Url(modelo, "NFeConsultaProtocolo4"), EnvelopeSoap("NFeConsultaProtocolo4", msg),
              timeout);
}

RespostaHttp ComunicacaoSefaz::ConsultarStatusServico(std::string_view modelo, Timeout timeout) {
  std::string msg = "<consStatServ xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" +
                    TpAmb(homologacao_) + "</tpAmb><cUF>" + CodigoUf(uf_) +
                    "</cUF><xServ>STATUS</xServ></consStatServ>";
  return Post(Url(modelo, "NFeStatusServico4"), EnvelopeSoap("NFeStatusServico4", msg), timeout);
}

// The event must arrive already signed. It is serialized into a lot of one with a fresh id.
RespostaHttp ComunicacaoSefaz::EnviarEvento(std::string_view modelo, const XmlDoc& evento_assinado,
                                             Timeout timeout) {
  RequireRoot(evento_assinado, "evento");
  const std::string lote = EnvelopeLoteEvento(FreshLotId(), SerializeXml(evento_assinado));
  return Post(Url(modelo, "NFeRecepcaoEvento4"), EnvelopeSoap("NFeRecepcaoEvento4", lote), timeout);
}

// Unlike an event, this request has no lot around it: the signed document itself goes into the
// envelope.
RespostaHttp ComunicacaoSefaz::Inutilizar(std::string_view modelo, const XmlDoc& inut_assinado,
                                           Timeout timeout) {
  RequireRoot(inut_assinado, "inutNFe");
  return Post(Url(modelo, "NFeInutilizacao4"), EnvelopeSoap("NFeInutilizacao4", inut_assinado),
              timeout);
}

}  // namespace nfe
