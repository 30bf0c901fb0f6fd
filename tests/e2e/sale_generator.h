// A seeded generator of realistic retail sales for the agent's emission
// route: NFC-e and NF-e, from a store under the Simples Nacional or the
// normal regime, with several items (whole or weighed, with or without a
// GTIN, of different CFOP and CST / CSOSN, some with FCP, discounts and
// other charges), discounts and charges on the whole sale and an NF-e's
// freight, a customer by CPF or CNPJ or none, and several payments (card
// data, a described "other") with change. Each sale comes with the vNF and
// vTroco it must get, computed apart from the agent.
//
// A sale is built by the rows of two tables in sale_generator.cc, one for
// the sale and one for each item; a new field of the request (a discount, a
// charge, FCP, card data...) is one more row there, which also moves the
// expected total when it changes it.
//
// One generator per thread; the same seed gives the same sales.
#ifndef KORVANA_TESTS_E2E_SALE_GENERATOR_H_
#define KORVANA_TESTS_E2E_SALE_GENERATOR_H_

#include <cstdint>
#include <random>
#include <string>

#include "core/config/json.h"

namespace korvana::e2e {

// The stores the sales come from: their companyIds, both in Curitiba (PR).
struct GeneratorStores {
  std::string simples;  // CRT 1
  std::string normal;   // CRT 3
};

struct GeneratedSale {
  Json request;            // the body of "POST /api/fiscal/emit"
  long long total_cents;   // the vNF it must get
  long long change_cents;  // the vTroco it must get
};

class SaleGenerator {
 public:
  SaleGenerator(std::uint32_t seed, GeneratorStores stores);

  // The next sale, numbered `number` (series 1, homologation).
  GeneratedSale Next(int number);

 private:
  std::mt19937 rng_;
  GeneratorStores stores_;
};

}  // namespace korvana::e2e

#endif  // KORVANA_TESTS_E2E_SALE_GENERATOR_H_
