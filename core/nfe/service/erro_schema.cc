#include "core/nfe/service/erro_schema.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/nfe/service/campo_suspeito.h"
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

std::string DocumentoEnviado::texto() const {
  if (doc_ != nullptr) return nfe::SerializeXml(*doc_);
  return std::string(texto_);
}

namespace {


// ---------------------------------------------------------------------------
// Character classes and small scanners. Every scanner below moves forward
// only, so each costs time linear in the text it looks at.

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// White space is what validators and SEFAZ may put between a keyword and its
// value (nfe::EspacoEm: ASCII blanks and controls, the Unicode spaces).
size_t skip_white_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    const size_t n = nfe::EspacoEm(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// ---------------------------------------------------------------------------
// Reading the validator's message.

// The whole number after the first "columnNumber:" that is followed by
// optional white space and at least one digit. Very long numbers saturate
// (they lie beyond any document anyway).
std::optional<uint64_t> FindColumn(std::string_view msg) {
  static constexpr std::string_view kKey = "columnNumber:";
  static constexpr uint64_t kCap = uint64_t{1} << 62;
  size_t pos = 0;
  while ((pos = msg.find(kKey, pos)) != std::string_view::npos) {
    const size_t start = skip_white_space(msg, pos + kKey.size());
    size_t end = start;
    uint64_t value = 0;
    while (end < msg.size() && is_ascii_digit(msg[end])) {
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
std::optional<std::string_view> quoted_after(std::string_view msg, size_t i, bool* exhausted) {
  i = skip_white_space(msg, i);
  if (i >= msg.size() || msg[i] != '\'') return std::nullopt;
  const size_t close = msg.find('\'', i + 1);
  if (close == std::string_view::npos) {
    *exhausted = true;
    return std::nullopt;
  }
  if (close == i + 1) return std::nullopt;
  return msg.substr(i + 1, close - i - 1);
}

// The value quoted after the first "Value" (exact case) that has one.
std::optional<std::string_view> find_quoted_value(std::string_view msg) {
  static constexpr std::string_view kKey = "Value";
  bool exhausted = false;
  size_t pos = 0;
  while (!exhausted && (pos = msg.find(kKey, pos)) != std::string_view::npos) {
    if (auto v = quoted_after(msg, pos + kKey.size(), &exhausted)) return v;
    ++pos;
  }
  return std::nullopt;
}

// The name quoted after the first "element" or "elemento" (any letter case)
// that has one.
std::optional<std::string_view> find_quoted_element(std::string_view msg) {
  static constexpr std::string_view kKey = "element";
  bool exhausted = false;
  for (size_t pos = 0; !exhausted && pos + kKey.size() <= msg.size(); ++pos) {
    bool match = true;
    for (size_t k = 0; k < kKey.size() && match; ++k) match = ascii_lower(msg[pos + k]) == kKey[k];
    if (!match) continue;
    size_t after = pos + kKey.size();
    if (after < msg.size() && ascii_lower(msg[after]) == 'o') ++after;
    if (auto v = quoted_after(msg, after, &exhausted)) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The explanation.

struct Suspeito {
  std::string tag;
  std::string valor = "...";
};
std::string explicar(std::string_view motivo, const DocumentoEnviado& enviado) {
  const std::optional<uint64_t> column = FindColumn(motivo);
  if (!column) return std::string(motivo);
  const std::string doc = enviado.texto();
  if (!nfe::Utf8Valido(doc)) return std::string(motivo);

  Suspeito suspeito;
  if (auto value = find_quoted_value(motivo)) {
    if (auto tag = tag_by_value(doc, *value, *column)) {
      suspeito.tag = *tag;
      suspeito.valor = std::string(*value);
    }
  }
  if (suspeito.tag.empty()) {
    if (auto name = find_quoted_element(motivo)) {
      const size_t colon = name->rfind(':');
      suspeito.tag = std::string(colon == std::string_view::npos ? *name : name->substr(colon + 1));
      if (!suspeito.tag.empty()) {
        if (auto content = content_of(doc, suspeito.tag)) suspeito.valor = *content;
      }
    }
  }
  if (suspeito.tag.empty()) {
    const uint64_t limit = *column > (uint64_t{1} << 62) ? *column : *column + 10;
    if (auto tag = last_opening_tag(doc, limit)) {
      suspeito.tag = *tag;
      if (auto content = content_of(doc, suspeito.tag)) suspeito.valor = *content;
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

}  // namespace

std::string decifrar_erro_schema(std::string_view motivo, const DocumentoEnviado& enviado) {
  try {
    return explicar(motivo, enviado);
  } catch (...) {
    try {
      return std::string(motivo);
    } catch (...) {
      return {};
    }
  }
}

}  // namespace korvana::service
