/*
 * Turns the JSON a client sends about its companies into records and keeps them in memory by
 * company id. initialise() checks the body, builds each record with make_company_record() and
 * stores it; put() stores a record made elsewhere. Records are held as shared pointers to const,
 * so a reader goes on using the one it found while another thread replaces it. One mutex guards
 * the map in every method, and find_company() reads the process-wide instance.
 */
#include "api/fiscal_routes/company_registry.h"

#include <stdexcept>
#include <utility>

namespace korvana::fiscal_routes {
namespace {

// The element's value under `key`, or `fallback` when the key is missing.
Json field(const Json& element, const char* key, Json fallback) {
  // Only a missing key gives the fallback; a key present with null gives that null.
  auto it = element.find(key);
  return it == element.end() ? std::move(fallback) : *it;
}

}  // namespace

CompanyRegistry COMPANIES_MEMORY_STORE;

// Only the element and its address are checked to be objects. The other values are copied as they
// come, whatever their JSON type.
CompanyRecord make_company_record(const Json& element, const Json& developer) {
  if (!element.is_object())
    throw std::runtime_error("Cada empresa de 'companies' deve ser um objeto");
  Json address = field(element, "address", Json::object());
  if (!address.is_object())
    throw std::runtime_error("O campo 'address' da empresa deve ser um objeto");
  CompanyRecord r = Json::object();
  r["cnpj"] = field(element, "document", "");
  r["cert_base64"] = field(element, "certificateBase64", "");
  r["senha"] = field(element, "certificatePassword", "");
  r["uf"] = field(address, "state", "");
  r["name"] = field(element, "name", "Razao Social Omitida");
  r["nome_fantasia"] = field(element, "nome_fantasia", "Fantasia Omitida");
  r["ie"] = field(element, "ie", "");
  r["crt"] = field(element, "crt", 1);
  r["cscHomologacao"] = field(element, "cscHomologacao", "");
  r["idCscHomologacao"] = field(element, "idCscHomologacao", "");
  r["cscProducao"] = field(element, "cscProducao", "");
  r["idCscProducao"] = field(element, "idCscProducao", "");
  // Moved only here, because the state above is read from it.
  r["address"] = std::move(address);
  // Comes from the body, not the element, so all companies of one request carry the same
  // developer.
  r["developer"] = developer;
  r["fiscalDefaults"] = field(element, "fiscalDefaults", Json::object());
  return r;
}

// Adds to what is already registered and replaces equal ids; nothing is removed. The result is the
// registry's total: with a and b registered, a list of b and c returns 3.
size_t CompanyRegistry::initialise(const Json& body) {
  if (!body.is_object()) throw std::runtime_error("O corpo da requisição deve ser um objeto JSON");
  const Json companies = field(body, "companies", Json::array());
  if (!companies.is_array()) throw std::runtime_error("O campo 'companies' deve ser uma lista");
  const Json developer = field(body, "developer", Json::object());

  std::lock_guard<std::mutex> lock(mu_);
  for (const Json& element : companies) {
    CompanyRecord record = make_company_record(element, developer);
    auto id = element.find("companyId");
    if (id == element.end()) throw std::runtime_error("Campo obrigatório ausente: 'companyId'");
    if (!id->is_string()) throw std::runtime_error("O campo 'companyId' deve ser texto");
    companies_[id->get<std::string>()] = std::make_shared<const CompanyRecord>(std::move(record));
  }
  return companies_.size();
}

// The record is allocated before the lock is taken, which keeps the locked part to the map update.
void CompanyRegistry::put(const std::string& company_id, CompanyRecord record) {
  auto shared = std::make_shared<const CompanyRecord>(std::move(record));
  std::lock_guard<std::mutex> lock(mu_);
  companies_[company_id] = std::move(shared);
}

// Null for an unknown id. The returned pointer keeps its record alive even if the id is registered
// again meanwhile.
std::shared_ptr<const CompanyRecord> CompanyRegistry::find(const std::string& company_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = companies_.find(company_id);
  return it == companies_.end() ? nullptr : it->second;
}

size_t CompanyRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return companies_.size();
}

// A snapshot: the ids are copied and the records shared, so the caller can loop over it without
// holding the lock.
std::vector<std::pair<std::string, std::shared_ptr<const CompanyRecord>>> CompanyRegistry::all()
    const {
  std::lock_guard<std::mutex> lock(mu_);
  return {companies_.begin(), companies_.end()};
}

std::shared_ptr<const CompanyRecord> find_company(const std::string& id) {
  return COMPANIES_MEMORY_STORE.find(id);
}

}  // namespace korvana::fiscal_routes
