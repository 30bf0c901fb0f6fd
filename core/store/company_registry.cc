/*
 * Turns the body of an initialisation request into immutable company records held in a map by
 * company id, and hands them out as shared pointers. A request passes two stages under one lock: a
 * read-only pass over the whole array that checks ids, certificate sizes and room, then a loop
 * that builds and stores each record. Refusals in the first pass leave the map untouched, while an
 * error in the loop keeps what was already stored. Lookups take the same mutex and copy pointers,
 * not records.
 */
#include "core/store/company_registry.h"

#include <set>
#include <utility>

#include "core/store/xml_archive.h"

namespace korvana::store {
namespace {

// The element's value under `key`, or `fallback` when the key is missing.
Json field(const Json& element, const char* key, Json fallback) {
  // A key that is present with a null value counts as found, so null is returned and not the
  // fallback.
  auto it = element.find(key);
  return it == element.end() ? std::move(fallback) : *it;
}

// The company id as the message shows it: a JSON string (control characters
// escaped, so no id can forge a log line), at most about 80 characters.
std::string shown_id(const std::string& id) {
  std::string text = id.size() > 80 ? id.substr(0, 80) : id;
  // The cut above counts bytes and may split a UTF-8 character; the replace handler substitutes
  // the broken bytes where the default one would throw.
  std::string shown = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (id.size() > 80) shown += "…";
  return shown;
}

// Rounds up, so a size just over a limit never reads as the limit itself: 262145 bytes gives "257
// KiB", not "256 KiB".
std::string kib(size_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

}  // namespace

StatusOr<CompanyRecord> make_company_record(const Json& element, const Json& developer) {
  if (!element.is_object())
    return Status::InvalidArgument("Cada empresa de 'companies' deve ser um objeto");
  Json address = field(element, "address", Json::object());
  if (!address.is_object())
    return Status::InvalidArgument("O campo 'address' da empresa deve ser um objeto");
  // The registry's JSON form of the record, read once into the typed record.
  Json r = Json::object();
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
  // The move empties the local address, so it has to come after the state is read from it for
  // "uf".
  r["address"] = std::move(address);
  r["developer"] = developer;
  r["fiscalDefaults"] = field(element, "fiscalDefaults", Json::object());
  return registros::ler_empresa(r);
}

StatusOr<size_t> CompanyRegistry::initialise(const Json& body) {
  if (!body.is_object())
    return Status::InvalidArgument("O corpo da requisição deve ser um objeto JSON");
  // A missing list becomes an empty one: the request succeeds, registers nothing and returns the
  // current count. An explicit null is not an array and is refused.
  const Json companies = field(body, "companies", Json::array());
  if (!companies.is_array())
    return Status::InvalidArgument("O campo 'companies' deve ser uma lista");
  const Json developer = field(body, "developer", Json::object());

  std::lock_guard<std::mutex> lock(mu_);
  // Runs under the same hold of the mutex as the loop below, so no other thread can use up the
  // room between the check and the inserts.
  if (Status limits = check_limits(companies); !limits.ok()) return limits;
  for (const Json& element : companies) {
    StatusOr<CompanyRecord> record = make_company_record(element, developer);
    if (!record.ok()) return record.status();
    auto id = element.find("companyId");
    if (id == element.end()) return Status::InvalidArgument("Campo obrigatório ausente: 'companyId'");
    if (!id->is_string()) return Status::InvalidArgument("O campo 'companyId' deve ser texto");
    // When an id appears twice in one request, the later element wins.
    companies_[id->get<std::string>()] =
        std::make_shared<const CompanyRecord>(std::move(record).value());
  }
  // Counts the whole registry, not this request: with 3 companies held, a request with one of them
  // and 2 new ones returns 5.
  return companies_.size();
}

Status CompanyRegistry::check_limits(const Json& companies) const {
  // Ids of this request that are not yet in the registry. Being a set, it counts a repeated id
  // once.
  std::set<std::string> added;
  for (const Json& element : companies) {
    // Elements without a text companyId fail in the registration loop.
    if (!element.is_object()) continue;
    auto id = element.find("companyId");
    if (id == element.end() || !id->is_string()) continue;
    const std::string& name = id->get_ref<const std::string&>();
    const std::string problem = plain_file_name_problem(name);
    if (!problem.empty())
      return Status::InvalidArgument("O companyId " + shown_id(name) + " não é um nome de arquivo simples (" +
                               problem +
                               "): ele dá nome à pasta da empresa em storage/xmls. Use letras, "
                               "números, '-' ou '_'. Nenhuma empresa desta requisição foi "
                               "registrada.");
    if (auto cert = element.find("certificateBase64"); cert != element.end()) {
      // A value that is not a string is measured by its serialised JSON, so a large object or
      // array meets the limit too.
      const size_t size = cert->is_string() ? cert->get_ref<const std::string&>().size()
                                            : cert->dump().size();
      if (size > kMaxCertificateBase64)
        return Status::InvalidArgument("O certificado da empresa " + shown_id(name) + " tem " + kib(size) +
                                 " em Base64; o limite é " + kib(kMaxCertificateBase64) +
                                 " (um certificado A1 tem poucos KiB). Nenhuma empresa desta "
                                 "requisição foi registrada.");
    }
    // A replacement takes no new room, so a full registry still accepts companies it already
    // holds. Their id and certificate have been checked above all the same.
    if (companies_.count(name) || added.count(name)) continue;
    // Tested before the id is added: with 62 registered and 2 already added, 62 + 2 reaches 64 and
    // a third new id is refused.
    if (companies_.size() + added.size() >= kMaxCompanies)
      return Status::InvalidArgument(
          "Limite de " + std::to_string(kMaxCompanies) + " empresas por estação atingido: a "
          "empresa " + shown_id(name) + " não cabe no registro, que já tem " +
          std::to_string(companies_.size()) + " empresas" +
          (added.empty() ? std::string() : " e receberia " + std::to_string(added.size()) +
                                               " novas desta requisição") +
          ". Nenhuma empresa desta requisição foi registrada; para usar outras empresas, "
          "reinicie o agente e registre só as desta estação.");
    added.insert(name);
  }
  return Status::OK();
}

void CompanyRegistry::put(const std::string& company_id, CompanyRecord record) {
  // Allocated before the lock is taken, so other threads wait only for the map update.
  auto shared = std::make_shared<const CompanyRecord>(std::move(record));
  std::lock_guard<std::mutex> lock(mu_);
  companies_[company_id] = std::move(shared);
}

std::shared_ptr<const CompanyRecord> CompanyRegistry::find(const std::string& company_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = companies_.find(company_id);
  // The pointer is copied while the lock is held, so a concurrent replacement cannot release the
  // record first.
  return it == companies_.end() ? nullptr : it->second;
}

size_t CompanyRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return companies_.size();
}

std::vector<std::pair<std::string, std::shared_ptr<const CompanyRecord>>> CompanyRegistry::all()
    const {
  std::lock_guard<std::mutex> lock(mu_);
  // The vector is filled before the lock is released, and the map's ordering gives the order by
  // id.
  return {companies_.begin(), companies_.end()};
}

}  // namespace korvana::store
