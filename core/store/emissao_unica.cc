#include "core/store/emissao_unica.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

#include "core/config/request_values.h"
#include "core/store/xml_archive.h"

namespace korvana::store {
namespace {

// A failure of the operation with `message`, of the kind of its `cause`.
Status failure(const Status& cause, std::string message) {
  return cause.IsCorruption() ? Status::Corruption(std::move(message))
                              : Status::IOError(std::move(message));
}

bool already_issued(const Json& guardado) {
  if (!guardado.is_object()) return false;
  const std::string status = guardado.value("status", "");
  return status == "authorized" || status == "contingency";
}

}  // namespace

StatusOr<Json> emitir_uma_vez(Outbox& outbox, PendingStore& pendencias,
                              const std::string& transacao_id, const std::string& company_id,
                              const EmitirNota& emitir) {
  // One request at a time works on a sale (and on its outbox entry).
  Outbox::Reservation reserva = outbox.reserve(transacao_id);
  // The result must have a place to go before anything is sent.
  StatusOr<std::optional<Json>> guardado = pendencias.ler_pendencia(transacao_id);
  if (!guardado.ok())
    return failure(guardado.status(),
                   nada_enviado("o arquivo de pendências não pode receber o resultado (" +
                                guardado.status().message() + ")."));
  // A sale already issued whose result the front end has not acknowledged
  // is answered from the store, not issued again.
  if (*guardado && already_issued(**guardado)) {
    (void)outbox.end_emission(transacao_id);
    return std::move(**guardado);
  }

  Json result = emitir(Remessa{&outbox, transacao_id, company_id});

  std::optional<ArquivoXml> arquivo;
  Status sem_diretorio;  // the archive directory could not be made
  if (result.is_object() && result.contains("accessKey")) {
    StatusOr<std::optional<ArquivoXml>> preparado = preparar_xml_em_disco(
        pendencias.env(), company_id, as_text(result["accessKey"]), text_or(result, "xmlBase64", ""));
    if (preparado.ok()) {
      arquivo = std::move(preparado).value();
    } else {
      sem_diretorio = preparado.status();
    }
  }
  const Status salvo = arquivo ? pendencias.salvar_pendencia(transacao_id, result, *arquivo)
                               : pendencias.salvar_pendencia(transacao_id, result);
  if (!salvo.ok())
    return failure(salvo, "Falha ao guardar o resultado da emissão: " + salvo.message() +
                              ". O documento enviado continua guardado: a próxima tentativa "
                              "desta venda recupera o resultado.");
  // The result is stored: the outbox entry ends.
  if (Status fim = outbox.end_emission(transacao_id); !fim.ok())
    spdlog::warn("Fila de envio: {}", fim.message());
  // The result is stored: the answer is the failure all the same.
  if (!sem_diretorio.ok()) return failure(sem_diretorio, sem_diretorio.message());
  return result;
}

}  // namespace korvana::store
