/*
 * Keeps the latest operations in a mutex-guarded ring and turns an entry into JSON with readable
 * names. Entries are appended until the ring is full; from then on each new one overwrites the
 * oldest, and reading starts at that same slot to restore the order.
 */
#include "core/activity/activity_log.h"

#include <ctime>
#include <utility>

#include "port/clock.h"

namespace korvana::activity {

const char* nome_operacao(Operacao op) {
  switch (op) {
    case Operacao::kEmissao: return "emissão";
    case Operacao::kTransmissao: return "transmissão";
    case Operacao::kCancelamento: return "cancelamento";
    case Operacao::kCartaCorrecao: return "carta de correção";
    case Operacao::kInutilizacao: return "inutilização";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new one has no case.
  return "";
}

const char* nome_desfecho(Desfecho d) {
  switch (d) {
    case Desfecho::kAutorizado: return "autorizado";
    case Desfecho::kContingencia: return "contingência";
    case Desfecho::kRejeitado: return "rejeitado";
    case Desfecho::kErro: return "erro";
  }
  return "";
}

// Leaves out sefaz_respondeu, which the chart uses.
Json to_json(const ActivityEntry& e) {
  Json j = Json::object();
  j["time"] = port::UtcIso8601(e.fim);
  j["companyId"] = e.company_id;
  j["state"] = e.uf;
  j["model"] = e.modelo;
  j["operation"] = nome_operacao(e.operacao);
  j["accessKey"] = e.chave;
  j["outcome"] = nome_desfecho(e.desfecho);
  j["cStat"] = e.cstat;
  j["message"] = e.mensagem;
  j["durationMs"] = e.duracao.count();
  return j;
}

// A capacity of 0 becomes 1, because record() indexes a slot and divides by the capacity.
ActivityLog::ActivityLog(size_t capacidade) : capacidade_(capacidade == 0 ? 1 : capacidade) {
  anel_.reserve(capacidade_);
}

void ActivityLog::record(ActivityEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (anel_.size() < capacidade_) {
    anel_.push_back(std::move(entry));
    return;
  }
  anel_[proximo_] = std::move(entry);
  // With capacity 3, the fourth record replaces slot 0 and leaves proximo_ at 1; entries() then
  // reads slots 1, 2, 0.
  proximo_ = (proximo_ + 1) % capacidade_;
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ActivityEntry> out;
  out.reserve(anel_.size());
  // Once full, the oldest entry is the one the next record replaces.
  for (size_t i = 0; i < anel_.size(); ++i) out.push_back(anel_[(proximo_ + i) % anel_.size()]);
  return out;
}

size_t ActivityLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return anel_.size();
}

}  // namespace korvana::activity
