#include "tests/e2e/sale_generator.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace korvana::e2e {

namespace {

// The sale being drawn: the request, the store's regime, and the total the
// rows have added up so far.
struct Draft {
  std::mt19937& rng;
  Json sale;
  int crt = 1;
  bool nfce = true;
  long long total_cents = 0;
  long long change_cents = 0;

  long long Between(long long lo, long long hi) {
    return std::uniform_int_distribution<long long>(lo, hi)(rng);
  }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Between(0, static_cast<long long>(v.size()) - 1))];
  }
  std::string Digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + Between(0, 9));
    return s;
  }
};

std::string Decimal(long long units, int places) {
  long long scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  char b[48];
  if (places == 0) {
    std::snprintf(b, sizeof b, "%lld", units);
  } else {
    std::snprintf(b, sizeof b, "%lld.%0*lld", units / scale, places, units % scale);
  }
  return b;
}

// Modulo-11 check digit, weights 2..max from the right (CPF: 11; CNPJ: 9).
char Mod11(const std::string& digits, int max) {
  int sum = 0, w = 2;
  for (size_t i = digits.size(); i-- > 0; w = w == max ? 2 : w + 1) sum += (digits[i] - '0') * w;
  return static_cast<char>('0' + (sum % 11 < 2 ? 0 : 11 - sum % 11));
}

std::string Cpf(Draft& d) {
  std::string s = d.Digits(9);
  if (s == std::string(9, s[0])) s[0] = s[0] == '9' ? '1' : static_cast<char>(s[0] + 1);
  s += Mod11(s, 11);
  return s + Mod11(s, 11);
}

std::string Cnpj(Draft& d) {
  std::string s = "1" + d.Digits(7) + "0001";
  s += Mod11(s, 9);
  return s + Mod11(s, 9);
}

std::string Gtin13(Draft& d) {
  std::string s = "789" + d.Digits(9);
  int sum = 0;
  for (size_t i = 0; i < s.size(); ++i) sum += (s[i] - '0') * (i % 2 ? 3 : 1);
  return s + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// ---- the item's rows ---------------------------------------------------------

struct Product {
  const char* description;
  const char* ncm;
  const char* unit;
  bool weighed;
};
const std::vector<Product> kProducts = {
    {"Arroz tipo 1 5kg", "10063021", "UN", false},
    {"Feijao carioca 1kg", "07133319", "UN", false},
    {"Refrigerante lata 350ml", "22021000", "UN", false},
    {"Cafe torrado 500g", "09012100", "UN", false},
    {"Sabao em po 1kg", "34022000", "UN", false},
    {"Banana prata", "08039000", "KG", true},
    {"Queijo mussarela", "04061010", "KG", true},
    {"Carne bovina patinho", "02013000", "KG", true},
    {"Pao frances", "19059090", "KG", true},
};

void ProductRow(Draft& d, Json& item) {
  const Product& p = d.Pick(kProducts);
  item["description"] = p.description;
  item["ncm"] = p.ncm;
  item["unit"] = p.unit;
  item["gtin"] = !p.weighed && d.Chance(70) ? Gtin13(d) : "SEM GTIN";
  // Whole units, or kilograms with three places; prices with two to four.
  const long long q = p.weighed ? d.Between(100, 5000) : d.Between(1, 12) * 1000;
  const int places = static_cast<int>(d.Between(2, 4));
  long long scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  const long long price = d.Between(scale / 10, 150 * scale);  // 0.10 .. 150.00
  item["quantity"] = p.weighed ? Json(Decimal(q, 3)) : Json(q / 1000);
  item["unitPrice"] = Decimal(price, places);
  // Cents of q (thousandths) x price, half away from zero.
  const long long divisor = 1000 * scale / 100;
  item["_cents"] = (q * price + divisor / 2) / divisor;
}

struct TaxCode {
  int crt;
  const char* code;
  const char* cfop;
  bool st;   // withheld tax substitution: a CEST and the withheld values
  int rate;  // ICMS rate (percent) of the item's own value, 0 for none
};
const std::vector<TaxCode> kTaxCodes = {
    {1, "102", "5102", false, 0}, {1, "102", "5101", false, 0}, {1, "103", "5102", false, 0},
    {1, "300", "5102", false, 0}, {1, "400", "5103", false, 0}, {1, "500", "5405", true, 0},
    {3, "00", "5102", false, 18}, {3, "00", "5101", false, 12}, {3, "40", "5102", false, 0},
    {3, "41", "5102", false, 0},  {3, "60", "5405", true, 0},
};

void TaxRow(Draft& d, Json& item) {
  std::vector<TaxCode> codes;
  for (const TaxCode& t : kTaxCodes)
    if (t.crt == d.crt) codes.push_back(t);
  const TaxCode& t = d.Pick(codes);
  item["cstIcms"] = t.code;
  item["cfop"] = t.cfop;
  item["cstPis"] = d.Chance(50) ? "49" : "99";
  item["cstCofins"] = item["cstPis"];
  const long long cents = item["_cents"];
  if (t.rate) {
    item["icmsBase"] = Decimal(cents, 2);
    item["icmsRate"] = t.rate;
    item["icmsValue"] = Decimal((cents * t.rate + 50) / 100, 2);
  }
  if (t.st) {
    item["cest"] = "0300700";
    item["icmsStRetBase"] = Decimal(cents, 2);
    item["icmsStRetRate"] = 18;
    item["icmsStRetValue"] = Decimal((cents * 18 + 50) / 100, 2);
  }
}

// FCP on some items with ICMS of their own (the fund's share of the ICMS,
// which leaves vNF as it is).
void FcpRow(Draft& d, Json& item) {
  if (!item.contains("icmsRate") || !d.Chance(30)) return;
  item["fcpRate"] = 2;
}

// The item's own discount (up to a tenth of it) and other charges; what they
// move the total by goes in "_delta".
void ChargesRow(Draft& d, Json& item) {
  const long long cents = item["_cents"];
  long long delta = 0;
  if (cents >= 10 && d.Chance(25)) {
    const long long discount = d.Between(1, cents / 10);
    item["discount"] = Decimal(discount, 2);
    delta -= discount;
  }
  if (d.Chance(10)) {
    const long long other = d.Between(1, 200);
    item["otherCharges"] = Decimal(other, 2);
    delta += other;
  }
  item["_delta"] = delta;
}

// The item's rows, in order: a new field of the item is one row more.
using ItemRow = void (*)(Draft&, Json&);
const ItemRow kItemRows[] = {
    ProductRow,  // description, NCM, unit, GTIN or "SEM GTIN", quantity and price
    TaxRow,      // CFOP and CST / CSOSN of the store's regime, ICMS values
    FcpRow,      // FCP on some items with ICMS
    ChargesRow,  // the item's discount and other charges
};

// ---- the sale's rows -----------------------------------------------------------

void StoreRow(Draft& d, const GeneratorStores& stores) {
  d.nfce = d.Chance(70);
  d.crt = d.Chance(60) ? 1 : 3;
  d.sale["model"] = d.nfce ? "65" : "55";
  d.sale["companyId"] = d.crt == 1 ? stores.simples : stores.normal;
}

void ItemsRow(Draft& d, const GeneratorStores&) {
  d.sale["items"] = Json::array();
  for (long long n = d.Between(1, 6); n > 0; --n) {
    Json item = Json::object();
    for (ItemRow row : kItemRows) row(d, item);
    d.total_cents += item["_cents"].get<long long>() + item["_delta"].get<long long>();
    item.erase("_cents");
    item.erase("_delta");
    d.sale["items"].push_back(std::move(item));
  }
}

void CustomerRow(Draft& d, const GeneratorStores&) {
  const int who = static_cast<int>(d.Between(0, 2));  // none, CPF, CNPJ
  if (d.nfce && who == 0) return;
  // isFinalConsumer is sent by some front ends only: an NFC-e, and a
  // recipient who pays no ICMS, are final consumers either way.
  Json customer = {{"document", who == 2 ? Cnpj(d) : Cpf(d)},
                   {"name", who == 2 ? "Mercearia Cliente Ltda" : "Maria da Silva"}};
  if (d.Chance(50)) customer["isFinalConsumer"] = true;
  if (!d.nfce) {
    customer["indIEDest"] = 9;
    customer["address"] = {{"street", "Rua das Flores"},
                           {"number", std::to_string(d.Between(1, 999))},
                           {"district", "Centro"},
                           {"city", "Curitiba"},
                           {"state", "PR"},
                           {"zipcode", "80020000"},
                           {"ibgeCode", "4106902"}};
  }
  d.sale["customer"] = customer;
}

// A discount on the whole sale (up to a twentieth of it), insurance and
// other charges on it, and on an NF-e the freight it is delivered for: the
// agent apportions them over the items.
void SaleChargesRow(Draft& d, const GeneratorStores&) {
  if (d.total_cents >= 20 && d.Chance(20)) {
    const long long discount = d.Between(1, d.total_cents / 20);
    d.sale["discount"] = Decimal(discount, 2);
    d.total_cents -= discount;
  }
  if (d.Chance(10)) {
    const long long insurance = d.Between(1, 500);
    d.sale["insurance"] = Decimal(insurance, 2);
    d.total_cents += insurance;
  }
  if (d.Chance(10)) {
    const long long other = d.Between(1, 300);
    d.sale["otherCharges"] = Decimal(other, 2);
    d.total_cents += other;
  }
  if (!d.nfce && d.Chance(25)) {
    const long long freight = d.Between(500, 3000);
    d.sale["freight"] = {{"modFrete", 0}, {"value", Decimal(freight, 2)}};
    d.total_cents += freight;
  }
}

// A payment of `cents` by `method`, with the details its method carries.
Json Payment(Draft& d, const std::string& method, long long cents) {
  Json p = {{"method", method}, {"value", Decimal(cents, 2)}};
  if (method == "99") p["description"] = "Vale-presente da loja";
  if ((method == "03" || method == "04" || method == "17") && d.Chance(50)) {
    p["card"] = {{"integrationType", 1},
                 {"cnpj", Cnpj(d)},
                 {"brand", method == "17" ? "99" : "01"},
                 {"authorization", d.Digits(6)}};
  }
  return p;
}

// One to three payments covering the total; cash last may leave change.
void PaymentsRow(Draft& d, const GeneratorStores&) {
  static const std::vector<std::string> kMethods = {"01", "17", "03", "04", "05", "10", "99"};
  d.sale["payments"] = Json::array();
  long long left = d.total_cents;
  for (long long n = d.Between(1, 3); n > 1 && left > 1; --n) {
    const long long part = d.Between(1, left - 1);
    d.sale["payments"].push_back(Payment(d, d.Pick(kMethods), part));
    left -= part;
  }
  const bool cash = d.Chance(50);
  if (cash && d.Chance(70)) {
    // Rounded up to the next ten reais.
    const long long paid = (left / 1000 + 1) * 1000;
    d.change_cents = paid - left;
    left = paid;
  }
  d.sale["payments"].push_back(Payment(d, cash ? std::string("01") : d.Pick(kMethods), left));
}

// The sale's rows, in order: a new field of the sale is one row more.
using SaleRow = void (*)(Draft&, const GeneratorStores&);
const SaleRow kSaleRows[] = {
    StoreRow,        // model, store and its regime
    ItemsRow,        // one to six items, by the item rows
    SaleChargesRow,  // the sale's discount, insurance, other charges, an NF-e's freight
    CustomerRow,     // none (NFC-e only), a CPF or a CNPJ; the NF-e's address
    PaymentsRow,     // last: the payments of the total (card data, a described "99"), change in cash
};

}  // namespace

SaleGenerator::SaleGenerator(std::uint32_t seed, GeneratorStores stores)
    : rng_(seed), stores_(std::move(stores)) {}

GeneratedSale SaleGenerator::Next(int number) {
  Draft d{rng_, Json::object()};
  d.sale = {{"series", 1},
            {"number", number},
            {"environment", 2},
            {"naturezaOperacao", "VENDA"},
            {"documentId", "lote-" + std::to_string(number) + "-" + d.Digits(12)}};
  for (SaleRow row : kSaleRows) row(d, stores_);
  return {std::move(d.sale), d.total_cents, d.change_cents};
}

}  // namespace korvana::e2e
