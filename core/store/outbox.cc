/*
 * Keeps each unfinished document as one JSON file and hands out in-memory reservations per
 * transaction id. Puts and lookups derive the same file name from an id or access key, and
 * listings pick files by name prefix. Files and reservations are independent: nothing here checks
 * that a caller holds one, so a caller must reserve the sale before working on its emission entry.
 * Single lookups keep a missing entry (an empty optional) apart from an unreadable one (an error).
 */
#include "core/store/outbox.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "toolkit/base64.h"
#include "toolkit/digest.h"

namespace korvana::store {
namespace {

constexpr const char kEmissao[] = "emissao-";
constexpr const char kContingencia[] = "contingencia-";
constexpr const char kSufixo[] = ".json";

std::string emission_file_name(const std::string& transacao_id) {
  // Hashing gives 64 hex characters whatever the id holds, so slashes, dots or an empty id still
  // yield one plain name of 8 + 64 + 5 = 77 characters.
  return kEmissao + nfe::Sha256Hex(transacao_id) + kSufixo;
}

bool chave_valida(const std::string& chave) {
  return chave.size() == 44 && std::all_of(chave.begin(), chave.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
}

Json entry_json(const EntradaOutbox& e) {
  Json j = Json::object();
  j["transactionId"] = e.transacao_id;
  j["companyId"] = e.company_id;
  j["accessKey"] = e.chave;
  j["model"] = e.modelo;
  j["environment"] = e.ambiente;
  j["digestValue"] = e.digest_value;
  // Base64 because JSON strings must be valid Unicode text, while the document has to come back
  // byte for byte.
  j["xmlBase64"] = nfe::Base64Encode(e.xml);
  j["totals"] = e.totais;
  if (!e.chave_online.empty()) j["onlineAccessKey"] = e.chave_online;
  if (!e.criado_em.empty()) j["createdAt"] = e.criado_em;
  return j;
}

// The entry a file's text holds, or why it holds none.
StatusOr<EntradaOutbox> entry_from_text(const std::string& path, const std::string& text) try {
  const Json j = Json::parse(text);
  EntradaOutbox e;
  // at() throws when a field is missing, which the catch turns into Corruption, whereas value()
  // fills in a default for the fields an entry may lack.
  e.transacao_id = j.at("transactionId").get<std::string>();
  e.company_id = j.at("companyId").get<std::string>();
  e.chave = j.at("accessKey").get<std::string>();
  e.modelo = j.at("model").get<std::string>();
  e.ambiente = j.at("environment").get<int>();
  e.digest_value = j.at("digestValue").get<std::string>();
  e.xml = nfe::Base64Decode(j.at("xmlBase64").get<std::string>());
  e.totais = j.value("totals", Json::object());
  e.chave_online = j.value("onlineAccessKey", "");
  e.criado_em = j.value("createdAt", "");
  return e;
} catch (const std::exception& e) {  // the JSON reader's and the Base64 decoder's failures
  return Status::Corruption("Entrada ilegível na fila de envio " + path + ": " + e.what());
}

}  // namespace

std::string nada_enviado(const std::string& motivo) {
  return "Nada foi enviado à SEFAZ: " + motivo;
}

Outbox::Outbox(Env* env, std::string dir) : env_(env), dir_(std::move(dir)) {}

Outbox::Reservation::~Reservation() {
  // A moved-from Reservation has a null outbox_; without this check it would release an id its new
  // owner still holds.
  if (!outbox_) return;
  {
    std::lock_guard<std::mutex> lock(outbox_->mu_);
    outbox_->reserved_.erase(id_);
  }
  // All waiters share one condition variable whatever id they want, so notify_one could wake only
  // a thread waiting for another id and leave the right one asleep.
  outbox_->released_.notify_all();
}

Outbox::Reservation Outbox::reserve(const std::string& transacao_id) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs again under the lock at each wake-up: of two threads waiting for one id,
  // the first inserts it and the second goes back to sleep. A thread already holding the id would
  // wait here forever.
  released_.wait(lock, [&] { return reserved_.count(transacao_id) == 0; });
  reserved_.insert(transacao_id);
  return Reservation(this, transacao_id);
}

std::optional<Outbox::Reservation> Outbox::try_reserve(const std::string& transacao_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reserved_.insert(transacao_id).second) return std::nullopt;
  return Reservation(this, transacao_id);
}

Status Outbox::write_entry(const std::string& nome, const EntradaOutbox& entrada) {
  Status s = env_->CreateDirs(dir_);
  if (!s.ok()) return s;
  return env_->WriteFileAtomic(dir_ + "/" + nome, dumps_ascii(entry_json(entrada)), "", 0600);
}

StatusOr<std::optional<EntradaOutbox>> Outbox::read_entry(const std::string& nome) {
  const std::string path = dir_ + "/" + nome;
  std::string text;
  Status s = env_->ReadFile(path, &text);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) return s;
  StatusOr<EntradaOutbox> e = entry_from_text(path, text);
  if (!e.ok()) return e.status();
  return std::optional<EntradaOutbox>(std::move(e).value());
}

Status Outbox::put_emission(const EntradaOutbox& entrada) {
  return write_entry(emission_file_name(entrada.transacao_id), entrada);
}

StatusOr<std::optional<EntradaOutbox>> Outbox::emission(const std::string& transacao_id) {
  return read_entry(emission_file_name(transacao_id));
}

Status Outbox::end_emission(const std::string& transacao_id) {
  return env_->RemoveFile(dir_ + "/" + emission_file_name(transacao_id));
}

std::vector<EntradaOutbox> Outbox::entries(const char* prefixo,
                                             std::vector<std::string>* ilegiveis) {
  std::vector<std::string> nomes;
  std::vector<EntradaOutbox> out;
  Status s = env_->GetChildren(dir_, &nomes);
  if (s.IsNotFound()) return out;  // no entry was ever kept
  if (!s.ok()) {
    if (ilegiveis) ilegiveis->push_back(dir_ + ": " + s.message());
    return out;
  }
  std::sort(nomes.begin(), nomes.end());
  const std::string sufixo = kSufixo;
  for (const std::string& nome : nomes) {
    // The suffix test drops names such as emissao-x.json.tmp-1; the size check keeps the
    // subtraction from wrapping below zero.
    if (nome.rfind(prefixo, 0) != 0 || nome.size() < sufixo.size() ||
        nome.compare(nome.size() - sufixo.size(), sufixo.size(), sufixo) != 0)
      continue;  // temporary files of a write cut short, other kinds
    // A file removed between the listing and this read yields an empty optional and is skipped
    // without a report.
    StatusOr<std::optional<EntradaOutbox>> e = read_entry(nome);
    if (!e.ok()) {
      if (ilegiveis) ilegiveis->push_back(e.status().message());
    } else if (*e) {
      out.push_back(std::move(**e));
    }
  }
  return out;
}

std::vector<EntradaOutbox> Outbox::company_emissions(const std::string& company_id,
                                                       std::vector<std::string>* ilegiveis) {
  // The company is known only from inside a file, so all emission files are read first, and
  // ilegiveis may name files of other companies.
  std::vector<EntradaOutbox> out = entries(kEmissao, ilegiveis);
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const EntradaOutbox& e) { return e.company_id != company_id; }),
            out.end());
  return out;
}

std::vector<EntradaOutbox> Outbox::contingencies(std::vector<std::string>* ilegiveis) {
  return entries(kContingencia, ilegiveis);
}

Status Outbox::put_contingency(const EntradaOutbox& entrada) {
  // The key becomes part of the file name, so letting only 44 digits through keeps path separators
  // out.
  if (!chave_valida(entrada.chave))
    return Status::InvalidArgument("Chave de acesso inválida para a fila de envio: " + entrada.chave);
  return write_entry(kContingencia + entrada.chave + kSufixo, entrada);
}

StatusOr<std::optional<EntradaOutbox>> Outbox::contingency(const std::string& chave) {
  // put_contingency refuses such a key, so it has no entry to look up.
  if (!chave_valida(chave)) return std::nullopt;
  return read_entry(kContingencia + chave + kSufixo);
}

Status Outbox::end_contingency(const std::string& chave) {
  if (!chave_valida(chave)) return Status::OK();
  return env_->RemoveFile(dir_ + "/" + kContingencia + chave + kSufixo);
}

}  // namespace korvana::store
