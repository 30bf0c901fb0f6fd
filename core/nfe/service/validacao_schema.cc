/*
 * Validates an XML document against the NF-e schemas and, on failure, builds the local refusal in
 * JSON. The schemas live in one process-wide object, loaded by carregar_schemas or by the first
 * validation. A fault's element, occurrence and value are recast as a SEFAZ-style rejection text,
 * which decifrar_erro_schema explains; that explanation and the validator's own message then go
 * under a heading picked by Envio.
 */
#include "core/nfe/service/validacao_schema.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/config/config.h"
#include "core/nfe/registros/resultado.h"
#include "core/nfe/service/resposta_sefaz.h"
#include "toolkit/schemas.h"

namespace korvana::service {

namespace {

// Separates the explanation from the raw reply in the text decifrar_erro_schema returns;
// validar_schema cuts there.
constexpr std::string_view kRetornoOriginal = "\n\n--- Retorno Original SEFAZ ---\n";

// Initialised once even when threads race. If loading throws, the static stays uninitialised and
// the next call tries again.
const nfe::SchemasNFe& Schemas() {
  static const nfe::SchemasNFe schemas = [] {
    const std::string dir = config::resource_path("data/schemas/PL_010_V1.30").string();
    try {
      return nfe::SchemasNFe::Carregar(dir);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Schemas oficiais da NF-e indisponíveis: ") + e.what());
    }
  }();
  return schemas;
}

const char* cabecalho(Envio envio) {
  switch (envio) {
    case Envio::kEmissao:
      return "Verifique os seguintes dados antes de emitir:";
    case Envio::kTransmissao:
      return "Verifique os seguintes dados antes de transmitir:";
    case Envio::kEvento:
      break;
  }
  return "Verifique os seguintes dados antes de enviar o evento:";
}

// Character offset (code points) of the `ocorrencia`-th opening tag of
// `elemento` in `texto`, the column a validator would report for it.
size_t Coluna(const std::string& texto, const std::string& elemento, size_t ocorrencia) {
  if (elemento.empty()) return 0;
  const std::string abre = "<" + elemento;
  size_t pos = 0, achadas = 0;
  for (size_t p = texto.find(abre); p != std::string::npos; p = texto.find(abre, p + 1)) {
    // The tag name must end here, or a search for det would also count detPag.
    const char depois = p + abre.size() < texto.size() ? texto[p + abre.size()] : '\0';
    if (depois != '>' && depois != ' ' && depois != '/') continue;
    // Updated at each match, so with fewer tags than ocorrencia asks for, the last one found
    // stands. ocorrencia counts from 0: 1 stops at the second tag.
    pos = p;
    if (achadas++ == ocorrencia) break;
  }
  // UTF-8 continuation bytes (10xxxxxx) are not counted, so an accented letter such as ã takes one
  // column, not two.
  size_t coluna = 0;
  for (size_t i = 0; i < pos; ++i)
    if ((static_cast<unsigned char>(texto[i]) & 0xC0) != 0x80) ++coluna;
  return coluna;
}

}  // namespace

void carregar_schemas() { Schemas(); }

std::optional<Json> validar_schema(const nfe::XmlDoc& doc, Envio envio) {
  auto erro = Schemas().Validar(doc);
  if (!erro) return std::nullopt;

  // The fault in the form a SEFAZ schema rejection gives it (column of the
  // element, the value quoted), so that its explanation names the field.
  const std::string texto = nfe::SerializeXml(doc);
  std::string motivo = "lineNumber: 1; columnNumber: " +
                       std::to_string(Coluna(texto, erro->elemento, erro->ocorrencia)) + "; " +
                       erro->mensagem;
  if (erro->valor && !erro->valor->empty()) motivo += " Value '" + *erro->valor + "'";
  std::string explicado = decifrar_erro_schema(motivo, texto);
  // Without the separator the explanation is left out and the list holds the validator's message
  // alone.
  const size_t fim = explicado.find(kRetornoOriginal);
  std::string message = std::string(cabecalho(envio)) + "\n- ";
  if (fim != std::string::npos) message += explicado.substr(0, fim) + "\n- ";
  message += "O documento não atende ao schema oficial da NF-e: " + erro->mensagem;
  return registros::para_json(registros::recusa_local(envio == Envio::kEmissao
                                                          ? registros::FiscalResult::Forma::kEmissao
                                                          : registros::FiscalResult::Forma::kEnvio,
                                                      std::move(message)));
}

}  // namespace korvana::service
