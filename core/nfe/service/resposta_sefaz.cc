#include "core/nfe/service/resposta_sefaz.h"

#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"

namespace korvana::service {

const std::map<std::string, std::string, std::less<>> DICIONARIO_TAGS_NFE = {
    {"ide", "Identificação da NF-e"},
    {"cUF", "Código da UF"},
    {"cNF", "Código Numérico"},
    {"natOp", "Natureza da Operação"},
    {"mod", "Modelo do Documento Fiscal"},
    {"serie", "Série do Documento"},
    {"nNF", "Número da NF-e"},
    {"dhEmi", "Data e Hora de Emissão"},
    {"tpNF", "Tipo de Operação (0-Entrada, 1-Saída)"},
    {"idDest", "Indicador de Destino da Operação"},
    {"cMunFG", "Código do Município do Fato Gerador"},
    {"tpImp", "Formato de Impressão do DANFE"},
    {"tpEmis", "Tipo de Emissão (Normal, Contingência, etc)"},
    {"tpAmb", "Ambiente (1-Produção, 2-Homologação)"},
    {"finNFe", "Finalidade de Emissão da NF-e"},
    {"indFinal", "Indicador de Consumidor Final"},
    {"indPres", "Indicador de Presença do Comprador"},
    {"CRT", "Código de Regime Tributário"},
    {"CNPJ", "CNPJ"},
    {"CPF", "CPF"},
    {"IE", "Inscrição Estadual"},
    {"xNome", "Razão Social ou Nome"},
    {"xLgr", "Logradouro (Rua, Avenida, etc)"},
    {"nro", "Número do Endereço"},
    {"cMun", "Código do Município (IBGE)"},
    {"UF", "Sigla da UF"},
    {"CEP", "CEP"},
    {"cProd", "Código do Produto"},
    {"cEAN", "Código de Barras EAN"},
    {"xProd", "Descrição do Produto"},
    {"NCM", "Código NCM"},
    {"CEST", "Código Especificador da Substituição Tributária"},
    {"CFOP", "Código Fiscal de Operações e Prestações"},
    {"uCom", "Unidade Comercial"},
    {"qCom", "Quantidade Comercial"},
    {"vUnCom", "Valor Unitário de Comercialização"},
    {"vProd", "Valor Total Bruto dos Produtos"},
    {"cEANTrib", "Código de Barras EAN Tributável"},
    {"vFrete", "Valor do Frete"},
    {"vDesc", "Valor do Desconto"},
    {"orig", "Origem da Mercadoria"},
    {"CST", "Código de Situação Tributária"},
    {"CSOSN", "Código de Situação da Operação - Simples Nacional"},
    {"vBC", "Valor da Base de Cálculo"},
    {"pICMS", "Alíquota do ICMS"},
    {"vICMS", "Valor do ICMS"},
    {"vNF", "Valor Total da NF-e"},
    {"modFrete", "Modalidade do Frete"},
    {"tPag", "Meio de Pagamento"},
    {"vPag", "Valor Pago"},
    {"infCpl", "Informações Complementares"},
};

std::string DocumentoEnviado::Texto() const {
  if (doc_ != nullptr) return nfe::SerializeXml(*doc_);
  return std::string(texto_);
}

namespace {

constexpr size_t kNpos = std::string_view::npos;

// ---------------------------------------------------------------------------
// Character classes and small scanners. Every scanner below moves forward
// only, so each costs time linear in the text it looks at.

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsAsciiDigit(c) || c == '_';
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// White space is what validators and SEFAZ may put between a keyword and its
// value (nfe::EspacoEm: ASCII blanks and controls, the Unicode spaces).
size_t SkipWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size()) {
    const size_t n = nfe::EspacoEm(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte index where character number `chars` (counted from 0) starts, or the
// text's size when it has no more characters than that.
size_t ByteIndexOfChar(std::string_view s, uint64_t chars) {
  uint64_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsContinuationByte(s[i])) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return s.size();
}

// Marks every start offset (overlapping ones too) of `pat` in `text`:
// result[i] is 1 when text.substr(i) begins with pat. Knuth-Morris-Pratt, so
// time is linear in text.size() + pat.size() whatever the two hold.
std::vector<uint8_t> MarkOccurrences(std::string_view text, std::string_view pat) {
  std::vector<uint8_t> marks(text.size() + 1, 0);
  const size_t m = pat.size();
  if (m == 0 || m > text.size()) return marks;
  std::vector<uint32_t> border(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pat[i] != pat[k]) k = border[k - 1];
    if (pat[i] == pat[k]) ++k;
    border[i] = static_cast<uint32_t>(k);
  }
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pat[k]) k = border[k - 1];
    if (text[i] == pat[k]) ++k;
    if (k == m) {
      marks[i + 1 - m] = 1;
      k = border[k - 1];
    }
  }
  return marks;
}

// The first position >= `from` where `pred` holds, for bounds that never
// decrease from one call to the next: the scan resumes where it stopped, so
// all calls together cost one pass over the text.
template <class Pred>
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, Pred pred) : text_(text), pred_(pred) {}
  size_t Next(size_t from) {
    if (pos_ < from || !started_) {
      pos_ = std::max(pos_, from);
      started_ = true;
      while (pos_ < text_.size() && !pred_(pos_)) ++pos_;
    }
    return pos_ < text_.size() ? pos_ : kNpos;
  }

 private:
  std::string_view text_;
  Pred pred_;
  size_t pos_ = 0;
  bool started_ = false;
};

// ---------------------------------------------------------------------------
// Reading the validator's message.

// The whole number after the first "columnNumber:" that is followed by
// optional white space and at least one digit. Very long numbers saturate
// (they lie beyond any document anyway).
std::optional<uint64_t> FindColumn(std::string_view msg) {
  static constexpr std::string_view kKey = "columnNumber:";
  static constexpr uint64_t kCap = uint64_t{1} << 62;
  size_t pos = 0;
  while ((pos = msg.find(kKey, pos)) != kNpos) {
    const size_t start = SkipWhiteSpace(msg, pos + kKey.size());
    size_t end = start;
    uint64_t value = 0;
    while (end < msg.size() && IsAsciiDigit(msg[end])) {
      value = std::min(kCap, value * 10 + static_cast<uint64_t>(msg[end] - '0'));
      ++end;
    }
    if (end > start) return value;
    pos = start;  // the white space holds no further key
  }
  return std::nullopt;
}

// After a keyword that ends at `i`: optional white space, then "'", one or
// more characters other than "'", and "'". Sets *exhausted when the opening
// quote has no closing one: then no later keyword can succeed either.
std::optional<std::string_view> QuotedAfter(std::string_view msg, size_t i, bool* exhausted) {
  i = SkipWhiteSpace(msg, i);
  if (i >= msg.size() || msg[i] != '\'') return std::nullopt;
  const size_t close = msg.find('\'', i + 1);
  if (close == kNpos) {
    *exhausted = true;
    return std::nullopt;
  }
  if (close == i + 1) return std::nullopt;
  return msg.substr(i + 1, close - i - 1);
}

// The value quoted after the first "Value" (exact case) that has one.
std::optional<std::string_view> FindQuotedValue(std::string_view msg) {
  static constexpr std::string_view kKey = "Value";
  bool exhausted = false;
  size_t pos = 0;
  while (!exhausted && (pos = msg.find(kKey, pos)) != kNpos) {
    if (auto v = QuotedAfter(msg, pos + kKey.size(), &exhausted)) return v;
    ++pos;
  }
  return std::nullopt;
}

// The name quoted after the first "element" or "elemento" (any letter case)
// that has one.
std::optional<std::string_view> FindQuotedElement(std::string_view msg) {
  static constexpr std::string_view kKey = "element";
  bool exhausted = false;
  for (size_t pos = 0; !exhausted && pos + kKey.size() <= msg.size(); ++pos) {
    bool match = true;
    for (size_t k = 0; k < kKey.size() && match; ++k) match = AsciiLower(msg[pos + k]) == kKey[k];
    if (!match) continue;
    size_t after = pos + kKey.size();
    if (after < msg.size() && AsciiLower(msg[after]) == 'o') ++after;
    if (auto v = QuotedAfter(msg, after, &exhausted)) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Looking for the suspect in the document text.

struct Suspeito {
  std::string tag;
  std::string valor = "...";
};

// Rule "by value": among the elements whose whole content is `value`
// ("<" name, anything but ">", ">", value, "</" name ">"; matches taken left
// to right without overlap), the one whose "<" lies nearest to the column;
// the first of equally near ones.
std::optional<std::string> TagByValue(std::string_view doc, std::string_view value,
                                      uint64_t column) {
  const std::vector<uint8_t> starts = MarkOccurrences(doc, value);
  ForwardFinder next_gt(doc, [&](size_t i) { return doc[i] == '>'; });
  std::optional<std::string> best;
  uint64_t best_distance = 0;
  size_t counted_bytes = 0;  // characters are counted up to this byte
  uint64_t chars = 0;
  size_t pos = 0;
  size_t s;
  while ((s = doc.find('<', pos)) != kNpos) {
    pos = s + 1;
    if (s + 1 >= doc.size() || !IsWordChar(doc[s + 1])) continue;
    size_t w = s + 1;
    while (w < doc.size() && IsWordChar(doc[w])) ++w;
    const size_t name_len = w - (s + 1);
    const size_t gt = next_gt.Next(w);
    if (gt == kNpos || !starts[gt + 1]) continue;
    const size_t close = gt + 1 + value.size();
    if (close + 1 >= doc.size() || doc[close] != '<' || doc[close + 1] != '/') continue;
    // The closing name is a prefix of the opening tag's word run followed by
    // ">": at most one length fits, since ">" is not a word character.
    size_t k = 0;
    while (k < name_len && close + 2 + k < doc.size() && doc[close + 2 + k] == doc[s + 1 + k]) ++k;
    if (k == 0 || close + 2 + k >= doc.size() || doc[close + 2 + k] != '>') continue;
    for (; counted_bytes < s; ++counted_bytes) {
      if (!IsContinuationByte(doc[counted_bytes])) ++chars;
    }
    const uint64_t distance = chars > column ? chars - column : column - chars;
    if (!best || distance < best_distance) {
      best = std::string(doc.substr(s + 1, k));
      best_distance = distance;
    }
    pos = close + 3 + k;
  }
  return best;
}

// Rule "by column": the last opening tag ("<" name, anything but ">" and "/",
// ">"; matches taken left to right without overlap) that lies wholly within
// `piece`.
std::optional<std::string> LastOpeningTag(std::string_view piece) {
  ForwardFinder next_end(piece, [&](size_t i) { return piece[i] == '>' || piece[i] == '/'; });
  std::optional<std::string> last;
  size_t pos = 0;
  size_t s;
  while ((s = piece.find('<', pos)) != kNpos) {
    pos = s + 1;
    if (s + 1 >= piece.size() || !IsWordChar(piece[s + 1])) continue;
    size_t w = s + 1;
    while (w < piece.size() && IsWordChar(piece[w])) ++w;
    const size_t end = next_end.Next(w);
    if (end == kNpos || piece[end] != '>') continue;
    last = std::string(piece.substr(s + 1, w - (s + 1)));
    pos = end + 1;
  }
  return last;
}

// Content rule: at the first "<" tag (anything but ">") ">" that is followed,
// on the same line, by "</" tag ">", the shortest text between the two.
std::optional<std::string> ContentOf(std::string_view doc, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  const std::vector<uint8_t> opens = MarkOccurrences(doc, open);
  const std::vector<uint8_t> closes = MarkOccurrences(doc, close);
  ForwardFinder next_gt(doc, [&](size_t i) { return doc[i] == '>'; });
  ForwardFinder next_close(doc, [&](size_t i) { return closes[i] != 0; });
  ForwardFinder next_lf(doc, [&](size_t i) { return doc[i] == '\n'; });
  for (size_t s = 0; s + open.size() <= doc.size(); ++s) {
    if (!opens[s]) continue;
    const size_t gt = next_gt.Next(s + open.size());
    if (gt == kNpos) return std::nullopt;  // no later opening can end either
    const size_t c = next_close.Next(gt + 1);
    if (c == kNpos) return std::nullopt;  // no closing tag after any later opening
    const size_t lf = next_lf.Next(gt + 1);
    if (lf == kNpos || lf >= c) return std::string(doc.substr(gt + 1, c - gt - 1));
  }
  return std::nullopt;
}

std::string Explicar(std::string_view motivo, const DocumentoEnviado& enviado) {
  const std::optional<uint64_t> column = FindColumn(motivo);
  if (!column) return std::string(motivo);
  const std::string doc = enviado.Texto();
  if (!nfe::Utf8Valido(doc)) return std::string(motivo);

  Suspeito suspeito;
  if (auto value = FindQuotedValue(motivo)) {
    if (auto tag = TagByValue(doc, *value, *column)) {
      suspeito.tag = *tag;
      suspeito.valor = std::string(*value);
    }
  }
  if (suspeito.tag.empty()) {
    if (auto name = FindQuotedElement(motivo)) {
      const size_t colon = name->rfind(':');
      suspeito.tag = std::string(colon == kNpos ? *name : name->substr(colon + 1));
      if (!suspeito.tag.empty()) {
        if (auto content = ContentOf(doc, suspeito.tag)) suspeito.valor = *content;
      }
    }
  }
  if (suspeito.tag.empty()) {
    const uint64_t limit = *column > (uint64_t{1} << 62) ? *column : *column + 10;
    const std::string_view piece = std::string_view(doc).substr(0, ByteIndexOfChar(doc, limit));
    if (auto tag = LastOpeningTag(piece)) {
      suspeito.tag = *tag;
      if (auto content = ContentOf(doc, suspeito.tag)) suspeito.valor = *content;
    }
  }
  if (suspeito.tag.empty()) return std::string(motivo);

  const std::string snippet = "<" + suspeito.tag + ">" + suspeito.valor + "</" + suspeito.tag + ">";
  std::string alerta;
  const auto label = DICIONARIO_TAGS_NFE.find(suspeito.tag);
  if (label != DICIONARIO_TAGS_NFE.end()) {
    alerta = "\u26A0\uFE0F Falha de Preenchimento: Verifique o campo '" + label->second + "' (" +
             snippet + "). O valor informado é inválido ou incompatível.";
  } else {
    alerta = "\u26A0\uFE0F Falha de Preenchimento: Verifique a tag (" + snippet +
             "). O valor informado é inválido ou incompatível.";
  }
  alerta += "\n\n--- Retorno Original SEFAZ ---\n";
  alerta += motivo;
  return alerta;
}

// ---------------------------------------------------------------------------
// Reading the reply.

// All text below an element, or nullopt when there is none.
std::optional<std::string> ElementText(const xmlNode* element) {
  std::string text = nfe::NodeText(element);
  if (text.empty()) return std::nullopt;
  return text;
}

SefazReply FailureForm(const std::string& error_text) {
  SefazReply reply;
  reply.cStat = "999";
  reply.xMotivo = "Erro no parser da resposta SEFAZ: " + error_text;
  reply.chNFe = "";
  reply.nProt = "";
  return reply;
}

SefazReply ReadReply(std::string_view text, const std::optional<DocumentoEnviado>& enviado) {
  const std::string cleaned = nfe::RemoverCaracteresControle(text);
  const nfe::XmlDoc doc = nfe::ParseXml(cleaned);

  // The first element of each name in document order, in one iterative walk.
  static constexpr std::array<std::string_view, 4> kNames = {"cStat", "xMotivo", "chNFe", "nProt"};
  std::array<const xmlNode*, 4> found = {nullptr, nullptr, nullptr, nullptr};
  size_t missing = found.size();
  const xmlNode* node = doc.root();
  while (node != nullptr && missing > 0) {
    if (node->type == XML_ELEMENT_NODE) {
      const std::string_view name = nfe::LocalName(node);
      for (size_t i = 0; i < kNames.size(); ++i) {
        if (found[i] == nullptr && name == kNames[i]) {
          found[i] = node;
          --missing;
        }
      }
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == reinterpret_cast<const xmlNode*>(doc.get())) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
  const auto field = [&](size_t i) -> std::optional<std::string> {
    return found[i] == nullptr ? std::optional<std::string>("") : ElementText(found[i]);
  };

  SefazReply reply;
  reply.cStat = field(0);
  reply.xMotivo = field(1);
  if (reply.cStat == "225" && enviado && reply.xMotivo) {
    reply.xMotivo = decifrar_erro_schema(*reply.xMotivo, *enviado);
  }
  reply.chNFe = field(2);
  reply.nProt = field(3);
  reply.raw_xml = std::string(text);
  return reply;
}

SefazReply ReadReplyNoThrow(std::string_view text, const std::optional<DocumentoEnviado>& enviado) {
  try {
    return ReadReply(text, enviado);
  } catch (const std::exception& e) {
    return FailureForm(e.what());
  } catch (...) {
    return FailureForm("falha desconhecida");
  }
}

}  // namespace

std::string decifrar_erro_schema(std::string_view motivo, const DocumentoEnviado& enviado) {
  try {
    return Explicar(motivo, enviado);
  } catch (...) {
    try {
      return std::string(motivo);
    } catch (...) {
      return {};
    }
  }
}

SefazReply parse_sefaz_response(std::string_view resposta,
                                std::optional<DocumentoEnviado> enviado) {
  return ReadReplyNoThrow(resposta, enviado);
}

SefazReply parse_sefaz_response(const nfe::RespostaSefaz& resposta,
                                std::optional<DocumentoEnviado> enviado) {
  return ReadReplyNoThrow(resposta.body, enviado);
}

SefazReply parse_sefaz_response(const nfe::XmlDoc& resposta,
                                std::optional<DocumentoEnviado> enviado) {
  std::string text;
  try {
    text = nfe::SerializeXml(resposta);
  } catch (const std::exception& e) {
    return FailureForm(e.what());
  } catch (...) {
    return FailureForm("falha desconhecida");
  }
  return ReadReplyNoThrow(text, enviado);
}

SefazReply parse_sefaz_response(const nfe::ResultadoAutorizacao& resultado,
                                std::optional<DocumentoEnviado> enviado) {
  return parse_sefaz_response(resultado.resposta, std::move(enviado));
}

}  // namespace korvana::service
