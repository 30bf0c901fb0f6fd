/*
 * Builds the unsigned XML document of a fiscal event and wraps an event that is already signed in
 * a lot. SerializarEvento checks the values, writes the fields common to all events, then passes
 * the detEvento node to the event's own EscreverDetalhes, so the serializer needs no knowledge of
 * concrete event types. Exportar runs it over the data source and clears the source at the end.
 * The event date is stored without a zone, and its UTC offset is worked out only when the text is
 * written.
 */
#include "toolkit/evento.h"

#include <libxml/tree.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "toolkit/error.h"

namespace nfe {
namespace {

// The local broken-down time of `t` (the C library's time zone); false on failure.
bool HoraLocal(std::time_t t, std::tm* out) {
#ifdef _WIN32
  // The Windows call takes the output first and returns zero on success; the POSIX one below
  // reverses the arguments and returns null on failure.
  return localtime_s(out, &t) == 0;
#else
  return localtime_r(&t, out) != nullptr;
#endif
}

// Seconds east of UTC of the broken-down local time `local` of `t`.
long DeslocamentoUtc(std::time_t t, std::tm& local) {
#ifdef _WIN32
  // _mkgmtime reads the local fields as if they were UTC, so the difference from t is the offset:
  // 13:30 local for 16:30 UTC gives -10800.
  return static_cast<long>(_mkgmtime(&local) - t);
#else
  (void)t;
  return local.tm_gmtoff;
#endif
}

}  // namespace

// Adjacent literals join with nothing between them, so each piece must keep its trailing space.
const char kCondicaoUsoCCe[] =
    "A Carta de Correcao e disciplinada pelo paragrafo 1o-A do art. 7o do Convenio S/N, de 15 "
    "de dezembro de 1970 e pode ser utilizada para regularizacao de erro ocorrido na emissao de "
    "documento fiscal, desde que o erro nao esteja relacionado com: I - as variaveis que "
    "determinam o valor do imposto tais como: base de calculo, aliquota, diferenca de preco, "
    "quantidade, valor da operacao ou da prestacao; II - a correcao de dados cadastrais que "
    "implique mudanca do remetente ou do destinatario; III - a data de emissao ou de saida.";

DataHoraLocal DataHoraLocal::Agora() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  HoraLocal(now, &tm);
  DataHoraLocal d;
  // The C library counts years from 1900 and months from 0; ComFusoHorario undoes both shifts.
  d.ano = tm.tm_year + 1900;
  d.mes = tm.tm_mon + 1;
  d.dia = tm.tm_mday;
  d.hora = tm.tm_hour;
  d.minuto = tm.tm_min;
  d.segundo = tm.tm_sec;
  return d;
}

std::string DataHoraLocal::ComFusoHorario() const {
  std::tm tm{};
  tm.tm_year = ano - 1900;
  tm.tm_mon = mes - 1;
  tm.tm_mday = dia;
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  tm.tm_sec = segundo;
  tm.tm_isdst = -1;  // let the time zone say whether summer time applies
  long offset = 0;
  std::tm local{};
  const std::time_t t = std::mktime(&tm);
  if (t != static_cast<std::time_t>(-1) && HoraLocal(t, &local)) {
    offset = DeslocamentoUtc(t, local);
  }
  // The sign is split off first because division and remainder of a negative offset would both
  // come out negative. -10800 gives '-' and 180 minutes, printed as "-03:00"; 19800 gives
  // "+05:30".
  const char sign = offset < 0 ? '-' : '+';
  const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", ano, mes, dia, hora,
                minuto, segundo, sign, abs_minutes / 60, abs_minutes % 60);
  return buf;
}

void EventoCancelamento::EscreverDetalhes(xmlNodePtr det_evento) const {
  AddChildText(det_evento, "nProt", protocolo);
  AddChildText(det_evento, "xJust", justificativa);
}

void EventoCartaCorrecao::EscreverDetalhes(xmlNodePtr det_evento) const {
  AddChildText(det_evento, "xCorrecao", correcao);
  AddChildText(det_evento, "xCondUso", kCondicaoUsoCCe);
}

namespace {

// Serves both to strip punctuation and as a test: a text is all digits when its length does not
// change.
std::string Digitos(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

}  // namespace

XmlDoc SerializacaoEvento::SerializarEvento(const Evento& evento, std::string_view tag_raiz) const {
  InitXml();
  // The upper bound also keeps the sequence within the two digits the Id reserves for it.
  if (evento.sequencia < 1 || evento.sequencia > 20) {
    throw Error("Sequência do evento inválida: " + std::to_string(evento.sequencia) +
                " (nSeqEvento deve estar entre 1 e 20).");
  }
  const std::string chave = evento.chave;
  // cOrgao is cut from these two characters; the event's uf field is not consulted.
  if (chave.size() < 2 || Digitos(chave.substr(0, 2)).size() != 2) {
    throw Error("Chave de acesso sem o código da UF: '" + chave + "'.");
  }
  char seq[8];
  std::snprintf(seq, sizeof seq, "%02d", evento.sequencia);
  const std::string tipo = evento.tipo_evento();
  // With a 44-digit key this makes 54 characters: 2 + 6 + 44 + 2. The sequence is padded here
  // ("01") but goes unpadded into nSeqEvento ("1").
  const std::string id = "ID" + tipo + chave + seq;
  const std::string raiz(tag_raiz);

  XmlDoc doc(xmlNewDoc(X("1.0")));
  if (!doc) throw Error("Falha ao criar o documento do evento.");
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, X(raiz.c_str()), nullptr);
  if (root == nullptr) throw Error("Falha ao criar o elemento raiz do evento.");
  // From here the document owns the root, so releasing the document releases the whole tree.
  xmlDocSetRootElement(doc.get(), root);
  xmlSetNs(root, xmlNewNs(root, X(kNfeNs), nullptr));
  xmlNewProp(root, X("versao"), X("1.00"));

  xmlNodePtr inf = AddChild(root, "infEvento");
  xmlNewProp(inf, X("Id"), X(id.c_str()));
  AddChildText(inf, "cOrgao", chave.substr(0, 2));
  AddChildText(inf, "tpAmb", homologacao_ ? "2" : "1");
  const std::string documento = Digitos(evento.cnpj);
  AddChildText(inf, documento.size() == 11 ? "CPF" : "CNPJ", documento);
  AddChildText(inf, "chNFe", chave);
  AddChildText(inf, "dhEvento", evento.data_emissao.ComFusoHorario());
  AddChildText(inf, "tpEvento", tipo);
  AddChildText(inf, "nSeqEvento", std::to_string(evento.sequencia));
  AddChildText(inf, "verEvento", "1.00");
  xmlNodePtr det = AddChild(inf, "detEvento");
  xmlNewProp(det, X("versao"), X("1.00"));
  AddChildText(det, "descEvento", evento.descricao());
  evento.EscreverDetalhes(det);
  return doc;
}

std::vector<XmlDoc> SerializacaoEvento::Exportar(std::string_view tag_raiz) {
  std::vector<XmlDoc> docs;
  for (const auto& entidade : fonte_.Listar("Evento")) {
    if (const auto* evento = dynamic_cast<const Evento*>(entidade.get())) {
      docs.push_back(SerializarEvento(*evento, tag_raiz));
    }
  }
  // Reached only when every event was serialized; if one throws, the source is not cleared and the
  // documents built so far are discarded.
  fonte_.Limpar();
  return docs;
}

std::string EnvelopeLoteEvento(std::string_view id_lote, std::string_view evento_assinado) {
  // The empty id needs its own test, since zero digits out of zero characters would pass the
  // length comparison.
  if (id_lote.empty() || id_lote.size() > 15 || Digitos(id_lote).size() != id_lote.size()) {
    throw Error("Identificador de lote inválido: '" + std::string(id_lote) +
                "' (de 1 a 15 dígitos).");
  }
  // Joined as text because parsing and writing the event again could alter the signed bytes. The
  // event must not bring its own XML declaration, which is only allowed at the start of a
  // document.
  return std::string("<envEvento xmlns=\"") + kNfeNs + "\" versao=\"1.00\"><idLote>" +
         std::string(id_lote) + "</idLote>" + std::string(evento_assinado) + "</envEvento>";
}

}  // namespace nfe
