// The company registry: every company the station issues documents for,
// pushed by the front end or back end through "POST /api/fiscal/init" and
// kept in memory only, for the life of the process.
//
// A CompanyRecord is the typed record of one company (registros::CompanyRecord,
// core/nfe/registros/empresa.h), built once here from the request. It holds
// secrets of the company (the certificate, its password, the CSC tokens, the
// CSRT) as Segredo: never log, answer or store any part of one.
//
// Ownership and lifetime: the registry owns its records through
// std::shared_ptr<const CompanyRecord>. A record is never changed once
// registered; a later initialisation of the same company id puts a new record
// in its place, so a caller that took a record keeps a valid, unchanged one
// for as long as it holds the pointer. Entries are only ever added or
// replaced, never removed.
//
// Limits: at most kMaxCompanies companies (the registry never shrinks, so a
// station that must issue for others is restarted) and a `certificateBase64`
// of at most kMaxCertificateBase64 characters (an A1 certificate is a few
// KiB); a `companyId` must be a plain file name (it names the company's
// archive directory). A request that breaks one of these registers nothing.
//
// Thread-safety: every method may be called from any thread. One mutex guards
// the map; it is held for a whole initialisation (so a lookup sees the
// registry as it was before the request or as the request left it) and for
// each lookup only while the record is found.
#ifndef KORVANA_CORE_STORE_COMPANY_REGISTRY_H_
#define KORVANA_CORE_STORE_COMPANY_REGISTRY_H_

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "core/nfe/registros/empresa.h"
#include "port/status.h"
#include "port/status_or.h"

namespace korvana::store {

// The value type of the registry, in one place.
using CompanyRecord = registros::CompanyRecord;

inline constexpr size_t kMaxCompanies = 64;
inline constexpr size_t kMaxCertificateBase64 = 256 * 1024;

// Builds the record of one element of the request's `companies` array, each
// field from its request key (document, certificateBase64,
// certificatePassword, address.state, name, nome_fantasia, ie, crt, the CSC
// keys, address, fiscalDefaults) with the default applied only when the key
// is missing ("", "Razao Social Omitida", "Fantasia Omitida", crt 1, empty
// objects); `developer` is the request's top-level block. InvalidArgument
// when the element is not an object or its `address` is present but not an
// object.
StatusOr<CompanyRecord> make_company_record(const Json& element, const Json& developer);

class CompanyRegistry {
 public:
  CompanyRegistry() = default;
  CompanyRegistry(const CompanyRegistry&) = delete;
  CompanyRegistry& operator=(const CompanyRegistry&) = delete;

  // Registers every element of body["companies"] in array order under one
  // hold of the mutex and returns the number of companies registered after
  // it. On a failure (an element without a text `companyId` above all, whose
  // message names the key) returns InvalidArgument: the elements before the
  // failing one stay registered, it and those after it are not. Before any
  // of that, a request with a `companyId` that is not a plain file name, a
  // certificate over kMaxCertificateBase64, or more new companies than
  // kMaxCompanies leaves room for, returns InvalidArgument with a message
  // naming the company and the limit, having registered nothing.
  StatusOr<size_t> initialise(const Json& body);

  // Registers one record under `company_id`, replacing any earlier one.
  void put(const std::string& company_id, CompanyRecord record);

  // The record registered under `company_id` (compared exactly), or null.
  std::shared_ptr<const CompanyRecord> find(const std::string& company_id) const;

  size_t size() const;

  // Every record with its company id, by id: a copy of the map taken under
  // the mutex (the records themselves are shared, never changed).
  std::vector<std::pair<std::string, std::shared_ptr<const CompanyRecord>>> all() const;

 private:
  // The limits above, checked under mu_.
  Status check_limits(const Json& companies) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CompanyRecord>> companies_;
};

}  // namespace korvana::store

#endif  // KORVANA_CORE_STORE_COMPANY_REGISTRY_H_
