/*
 * Keeps documents on disk, one JSON file each, until a caller removes them, so they can be read
 * back after a restart. Emissions are named by a hash of the transaction id and contingency
 * entries by access key; both go through _gravar and _ler, and listings pick files by name prefix.
 * Reservations are separate: ids held in memory under mu_, unknown to other processes. The file
 * methods neither take mu_ nor check a reservation, so work on one transaction is serialized only
 * when each caller reserves its id first and holds the Reserva until done.
 */
#include "core/nfe/service/outbox.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "toolkit/base64.h"
#include "toolkit/digest.h"

namespace korvana::service {
namespace {

constexpr const char kEmissao[] = "emissao-";
constexpr const char kContingencia[] = "contingencia-";
constexpr const char kSufixo[] = ".json";

// Hashing gives a name of fixed length in hex digits, whatever the id contains. The id cannot be
// recovered from the name, so it is read from the JSON.
std::string NomeEmissao(const std::string& transacao_id) {
  return kEmissao + nfe::Sha256Hex(transacao_id) + kSufixo;
}

// Checks length and ASCII digits only; the check digit is not verified.
bool ChaveValida(const std::string& chave) {
  return chave.size() == 44 && std::all_of(chave.begin(), chave.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
}

Json ParaJson(const EntradaOutbox& e) {
  Json j = Json::object();
  j["transactionId"] = e.transacao_id;
  j["companyId"] = e.company_id;
  j["accessKey"] = e.chave;
  j["model"] = e.modelo;
  j["environment"] = e.ambiente;
  j["digestValue"] = e.digest_value;
  j["xmlBase64"] = nfe::Base64Encode(e.xml);
  j["totals"] = e.totais;
  // Empty optional texts are left out, and DeJson turns a missing key back into empty text, so
  // both survive a round trip.
  if (!e.chave_online.empty()) j["onlineAccessKey"] = e.chave_online;
  if (!e.criado_em.empty()) j["createdAt"] = e.criado_em;
  return j;
}

EntradaOutbox DeJson(const Json& j) {
  EntradaOutbox e;
  // at() throws when a key is missing, and _ler reports that as an unreadable entry; the keys read
  // with value() further down may be absent.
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
}

}  // namespace

std::string nada_enviado(const std::string& motivo) {
  return "Nada foi enviado à SEFAZ: " + motivo;
}

Outbox::Outbox(Env* env, std::string dir) : env_(env), dir_(std::move(dir)) {}

Outbox::Reserva::~Reserva() {
  if (!outbox_) return;
  {
    std::lock_guard<std::mutex> lock(outbox_->mu_);
    outbox_->reservados_.erase(id_);
  }
  // One condition variable serves waiters for different ids, so all are woken; a single wake-up
  // could reach a thread waiting for another id and be lost.
  outbox_->livre_.notify_all();
}

Outbox::Reserva Outbox::reservar(const std::string& transacao_id) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait has no time limit, so a thread that already holds this id would block forever here.
  // The test and the insert below happen under one lock, so two waiters cannot both take the id.
  livre_.wait(lock, [&] { return reservados_.count(transacao_id) == 0; });
  reservados_.insert(transacao_id);
  return Reserva(this, transacao_id);
}

std::optional<Outbox::Reserva> Outbox::tentar_reservar(const std::string& transacao_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // insert reports false when the id is already held, so the test and the claim are a single step.
  if (!reservados_.insert(transacao_id).second) return std::nullopt;
  return Reserva(this, transacao_id);
}

Status Outbox::_gravar(const std::string& nome, const EntradaOutbox& entrada) {
  Status s = env_->CreateDirs(dir_);
  if (!s.ok()) return s;
  return env_->WriteFileAtomic(dir_ + "/" + nome, dumps_ascii(ParaJson(entrada)), "", 0600);
}

std::optional<EntradaOutbox> Outbox::_ler(const std::string& nome) {
  const std::string path = dir_ + "/" + nome;
  std::string text;
  Status s = env_->ReadFile(path, &text);
  // Only an absent file means "no entry"; other read failures throw, so that a disk error is not
  // taken for a missing document.
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) throw std::runtime_error(s.message());
  try {
    return DeJson(Json::parse(text));
  } catch (const std::exception& e) {
    throw std::runtime_error("Entrada ilegível na fila de envio " + path + ": " + e.what());
  }
}

Status Outbox::guardar(const EntradaOutbox& entrada) {
  return _gravar(NomeEmissao(entrada.transacao_id), entrada);
}

std::optional<EntradaOutbox> Outbox::emissao(const std::string& transacao_id) {
  return _ler(NomeEmissao(transacao_id));
}

Status Outbox::concluir(const std::string& transacao_id) {
  return env_->RemoveFile(dir_ + "/" + NomeEmissao(transacao_id));
}

std::vector<EntradaOutbox> Outbox::_entradas(const char* prefixo,
                                             std::vector<std::string>* ilegiveis) {
  std::vector<std::string> nomes;
  std::vector<EntradaOutbox> out;
  Status s = env_->GetChildren(dir_, &nomes);
  if (s.IsNotFound()) return out;  // no entry was ever kept
  if (!s.ok()) {
    if (ilegiveis) ilegiveis->push_back(dir_ + ": " + s.message());
    return out;
  }
  // Order is by file name: contingencies come out by access key, emissions by hash, which says
  // nothing about their age.
  std::sort(nomes.begin(), nomes.end());
  const std::string sufixo = kSufixo;
  for (const std::string& nome : nomes) {
    // The size test comes before the subtraction, which would wrap on a shorter name. For
    // "emissao-ab.json", 15 characters, the suffix is compared from position 10.
    if (nome.rfind(prefixo, 0) != 0 || nome.size() < sufixo.size() ||
        nome.compare(nome.size() - sufixo.size(), sufixo.size(), sufixo) != 0)
      continue;  // temporary files of a write cut short, other kinds
    try {
      std::optional<EntradaOutbox> e = _ler(nome);
      // A file removed since the listing gives nullopt and is skipped.
      if (e) out.push_back(std::move(*e));
    } catch (const std::exception& e) {
      if (ilegiveis) ilegiveis->push_back(e.what());
    }
  }
  return out;
}

std::vector<EntradaOutbox> Outbox::emissoes_da_empresa(const std::string& company_id,
                                                       std::vector<std::string>* ilegiveis) {
  // The company is known only from the content, so every emission is read, and unreadable ones are
  // reported whichever company they belong to.
  std::vector<EntradaOutbox> out = _entradas(kEmissao, ilegiveis);
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const EntradaOutbox& e) { return e.company_id != company_id; }),
            out.end());
  return out;
}

std::vector<EntradaOutbox> Outbox::contingencias(std::vector<std::string>* ilegiveis) {
  return _entradas(kContingencia, ilegiveis);
}

Status Outbox::guardar_contingencia(const EntradaOutbox& entrada) {
  // The key becomes part of the path, so a "/" or any other non-digit must not get through.
  if (!ChaveValida(entrada.chave))
    return Status::InvalidArgument("Chave de acesso inválida para a fila de envio: " + entrada.chave);
  return _gravar(kContingencia + entrada.chave + kSufixo, entrada);
}

std::optional<EntradaOutbox> Outbox::contingencia(const std::string& chave) {
  if (!ChaveValida(chave)) return std::nullopt;
  return _ler(kContingencia + chave + kSufixo);
}

Status Outbox::concluir_contingencia(const std::string& chave) {
  // guardar_contingencia refuses such a key, so there is nothing to remove.
  if (!ChaveValida(chave)) return Status::OK();
  return env_->RemoveFile(dir_ + "/" + kContingencia + chave + kSufixo);
}

Outbox& outbox() {
  // The directory is fixed at the first call; a later change of working directory matters only if
  // current_path failed and the relative "logs" was kept.
  static Outbox* o = [] {
    std::filesystem::path dir = "logs";
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) dir = cwd / "logs";
    return new Outbox(Env::Default(), (dir / "outbox").string());  // lives for the process
  }();
  return *o;
}

}  // namespace korvana::service
