/*
 * Keeps each emission tied to one outbox entry, so that a retry or a recovery works from the
 * document that was prepared first. A sale's entry is read before anything is prepared again and
 * written before the document goes out; a later query to SEFAZ is then judged against the kept
 * digest. A contingency entry also carries the key of the online attempt it replaced, which is
 * looked up before the contingency document is transmitted and closed once that transmission ends
 * authorized. The functions share no state except the outbox handed to them, and a Remessa without
 * an outbox means that nothing is kept.
 */
#include "core/nfe/service/envio_unico.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "core/nfe/service/resposta_sefaz.h"
#include "core/nfe/service/resultado_fiscal.h"
#include "toolkit/base64.h"
#include "toolkit/data_hora.h"
#include "toolkit/nfe_proc.h"

namespace korvana::service {
namespace {

// The Id is "NFe" followed by the 44-character access key, hence the length of 47; dropping three
// characters leaves the key. A missing attribute becomes "" and fails the same test. Only prefix
// and length are checked, not that the rest is digits.
std::string chave_de(const nfe::XmlDoc& doc) {
  std::string id = nfe::Attribute(nfe::FindFirst(doc, "//nfe:infNFe"), "Id").value_or("");
  if (id.rfind("NFe", 0) != 0 || id.size() != 47)
    throw std::runtime_error("O documento não tem o atributo Id em infNFe.");
  return id.substr(3);
}

// The outbox entry of the sale `remessa` for the document `doc`: its key and
// DigestValue, with the model and environment it is sent in.
EntradaOutbox entrada_de(const Remessa& remessa, const nfe::XmlDoc& doc, const std::string& modelo,
                        int ambiente) {
  EntradaOutbox e;
  e.transacao_id = remessa.transacao_id;
  e.company_id = remessa.company_id;
  e.chave = chave_de(doc);
  e.modelo = modelo;
  e.ambiente = ambiente;
  // This digest identifies one version of the document: two versions can share an access key, and
  // resgatar tells them apart by comparing such a value with the protocol's digVal.
  e.digest_value = nfe::DigestValueDaNFe(doc.root());
  return e;
}

// Both codes count as authorized; an absent status arrives here as "" and does not.
bool autoriza(const std::string& status) { return status == "100" || status == "150"; }

// Turns a status into a number without throwing: at most nine digits always fit a 32-bit int, so
// std::stoi cannot overflow. "204" gives 204, while "", "20a" and a ten-digit text give 0.
int codigo(const std::string& status) {
  const bool digitos = !status.empty() && status.size() <= 9 &&
                       status.find_first_not_of("0123456789") == std::string::npos;
  return digitos ? std::stoi(status) : 0;
}

Json rejeitado(const std::string& chave, int cstat, const std::string& mensagem) {
  return resultado_emissao("rejected", chave, "", "", Json::object(), sefaz_status(cstat, mensagem));
}

}  // namespace

std::optional<EntradaOutbox> documento_guardado(const Remessa* remessa) {
  // A missing remessa or outbox reads the same as a sale with nothing kept.
  if (remessa == nullptr || remessa->outbox == nullptr) return std::nullopt;
  StatusOr<std::optional<EntradaOutbox>> e = remessa->outbox->emission(remessa->transacao_id);
  // A read failure must not pass for "nothing kept": the caller would then prepare and send a
  // second document for the sale.
  if (!e.ok())
    throw std::runtime_error(nada_enviado("não foi possível ler a fila de envio (" +
                                          e.status().message() + ")."));
  return std::move(e).value();
}

void guardar_antes_de_enviar(const Remessa& remessa, const nfe::XmlDoc& preparado,
                             const std::string& xml, const std::string& modelo, int ambiente,
                             const Json& totais) {
  if (remessa.outbox == nullptr) return;
  EntradaOutbox e = entrada_de(remessa, preparado, modelo, ambiente);
  // The caller's bytes are stored as given rather than serialized again from `preparado`, because
  // resgatar joins such bytes to the protocol and they have to be the ones that were sent.
  e.xml = xml;
  e.totais = totais;
  Status s = remessa.outbox->put_emission(e);
  if (!s.ok())
    throw std::runtime_error(
        nada_enviado("não foi possível guardar o documento antes do envio (" + s.message() + ")."));
}

void guardar_contingencia(const Remessa& remessa, const std::string& chave_online,
                          const nfe::XmlDoc& contingencia, const std::string& modelo,
                          int ambiente) {
  if (remessa.outbox == nullptr) return;
  EntradaOutbox e = entrada_de(remessa, contingencia, modelo, ambiente);
  // The entry's own key is the contingency document's; this second key is what
  // consultar_tentativa_online asks SEFAZ about. Left empty, it makes that lookup answer nullopt
  // without a query.
  e.chave_online = chave_online;
  e.criado_em = nfe::Agora().Iso();
  Status s = remessa.outbox->put_contingency(e);
  if (!s.ok())
    throw std::runtime_error("Não foi possível guardar a chave da tentativa on-line (" +
                             s.message() + ").");
}

Resgate resgatar(nfe::ComunicacaoSefaz& comunicacao, const std::string& chave,
                 const std::string& enviado_xml, const std::string& digest_value,
                 const std::string& modelo_label, const Json& totais) {
  Resgate out;
  // Every step from the query to the building of the nfeProc runs inside this try, so a network,
  // parsing or encoding error ends as `falha` and not as a refusal.
  try {
    nfe::RespostaHttp resposta = comunicacao.ConsultarNota(modelo_label, chave);
    SefazReply reply = parse_sefaz_response(resposta);
    const std::string status = reply.cStat.value_or("");
    const std::string motivo = reply.xMotivo.value_or("");
    // Without an authorization there is no protocol to join, so the result is a refusal with
    // SEFAZ's code, or 0 when the status is missing or not numeric.
    if (!autoriza(status)) {
      out.situacao = SituacaoResgate::nao_autorizado;
      out.resultado =
          rejeitado(chave, codigo(status), "Não foi possível recuperar a nota: " + motivo);
      return out;
    }
    // The body is parsed again because the protNFe node itself is needed, not just the fields in
    // `reply`. `prot` points into `corpo`, which must stay alive until MontarNfeProc has used it.
    nfe::XmlDoc corpo = nfe::ParseXml(resposta.body);
    xmlNodePtr prot = nfe::FindFirst(corpo, "//nfe:protNFe");
    if (!prot) throw std::runtime_error("A SEFAZ retornou autorizado, mas ocultou a tag protNFe.");
    const std::string protocolo = reply.nProt.value_or("");
    // Only the version SEFAZ authorized may carry its protocol.
    if (digest_value.empty() || nfe::DigValDoProtocolo(prot) != digest_value) {
      // An empty digest_value also ends here, since without it nothing shows that the protocol
      // belongs to the document sent.
      out.situacao = SituacaoResgate::outra_versao;
      out.resultado = rejeitado(chave, 204,
                                "A SEFAZ tem outra versão desta nota (chave " + chave +
                                    ", protocolo " + protocolo +
                                    "): o documento enviado não é o que ela autorizou. Sefaz: " +
                                    motivo);
      out.resultado["otherAccessKey"] = chave;
      out.resultado["otherProtocol"] = protocolo;
      return out;
    }
    // std::stoi needs no check at this point: autoriza let only "100" and "150" through.
    out.resultado = resultado_emissao(
        "authorized", chave, protocolo, nfe::Base64Encode(nfe::MontarNfeProc(enviado_xml, prot)),
        totais,
        sefaz_status(std::stoi(status), "Nota recuperada com sucesso (Sefaz: " + motivo + ")"));
    out.situacao = SituacaoResgate::autorizado;
  } catch (const std::exception& e) {
    // The outcome is unknown here, not negative: SEFAZ may hold the note even though the query or
    // the joining failed.
    out.situacao = SituacaoResgate::falha;
    out.resultado = {
        {"status", "error"},
        {"sefaz", sefaz_status(0, std::string("Falha ao tentar resgatar a nota: ") + e.what())}};
  }
  return out;
}

std::optional<TentativaOnline> consultar_tentativa_online(Outbox& outbox,
                                                          nfe::ComunicacaoSefaz& comunicacao,
                                                          const std::string& modelo_label,
                                                          const std::string& chave_contingencia) {
  StatusOr<std::optional<EntradaOutbox>> guardada = outbox.contingency(chave_contingencia);
  if (!guardada.ok()) throw std::runtime_error(guardada.status().message());
  // A reference into `guardada`, valid while that local lives.
  const std::optional<EntradaOutbox>& e = *guardada;
  if (!e || e->chave_online.empty()) return std::nullopt;
  SefazReply reply = parse_sefaz_response(comunicacao.ConsultarNota(modelo_label, e->chave_online));
  const std::string status = reply.cStat.value_or("");
  // An empty status or "999" is taken as no usable answer and throws. Any other status is an
  // answer, and one other than 100 or 150 yields an attempt with autorizada false, which is
  // different from the nullopt for "no attempt kept".
  if (status == "999" || status.empty())
    throw std::runtime_error("Não foi possível consultar a tentativa on-line " + e->chave_online +
                             ": " + reply.xMotivo.value_or(""));
  TentativaOnline t;
  t.chave = e->chave_online;
  t.autorizada = autoriza(status);
  t.protocolo = t.autorizada ? reply.nProt.value_or("") : "";
  return t;
}

Json tentativa_online_autorizada(const TentativaOnline& online,
                                 const std::string& chave_contingencia,
                                 const std::string& xml_base64) {
  spdlog::warn("Venda com dois documentos: a tentativa on-line {} foi autorizada; a contingência "
               "{} não foi transmitida",
               online.chave, chave_contingencia);
  Json r = resultado_envio(
      "rejected", "", xml_base64,
      sefaz_status(539, "A SEFAZ já autorizou a tentativa on-line desta venda (chave " +
                            online.chave + ", protocolo " + online.protocolo +
                            "): a NFC-e em contingência (chave " + chave_contingencia +
                            ") não foi transmitida, para que a venda não tenha dois documentos. "
                            "Uma das duas precisa ser cancelada."));
  // The same key and protocol are already in the message, but these fields let a caller read them
  // without parsing prose.
  r["otherAccessKey"] = online.chave;
  r["otherProtocol"] = online.protocolo;
  return r;
}

void encerrar_contingencia(Outbox& outbox, const std::string& chave_contingencia,
                           const Json& resultado) {
  // A result without a status counts as not authorized, so the entry stays open.
  if (resultado.value("status", "") != "authorized") return;
  Status s = outbox.end_contingency(chave_contingencia);
  // A failure is only logged: the document is already authorized by now, and throwing would hide
  // that result from the caller. The entry may then remain in the outbox.
  if (!s.ok()) spdlog::warn("Fila de envio: {}", s.message());
}

}  // namespace korvana::service
