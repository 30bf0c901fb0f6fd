// The last three build steps: transport, payments and the technical
// responsible (with its CSRT hash).
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/config/request_values.h"
#include "core/nfe/builders/money.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_campos.h"
#include "toolkit/base64.h"
#include "toolkit/texto_nfe.h"

namespace korvana::builders {
namespace {

// A value handed over unchanged: its text, or nothing when absent or null.
std::optional<std::string> RawText(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return as_text(v);
}

std::optional<nfe::Decimal> RawDecimal(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return nfe::Decimal::Parse(decimal_text(v));
}

std::string TextOrEmpty(const Json& obj, std::string_view key) { return text_or(obj, key, ""); }

// The carrier's values and those of its address, handed over unchanged.
constexpr Campo<nfe::Transportadora, std::optional<std::string>> kTransportadora[] = {
    {&nfe::Transportadora::xNome, "name"}, {&nfe::Transportadora::ie, "ie"}};
constexpr Campo<nfe::Transportadora, std::optional<std::string>> kEnderecoTransportadora[] = {
    {&nfe::Transportadora::xEnder, "street"},
    {&nfe::Transportadora::uf, "state"},
    {&nfe::Transportadora::xMun, "city"}};

// The technical responsible's texts ("" when absent).
constexpr Campo<nfe::ResponsavelTecnico, std::string> kResponsavelTecnico[] = {
    {&nfe::ResponsavelTecnico::cnpj, "cnpj"},
    {&nfe::ResponsavelTecnico::xContato, "contato"},
    {&nfe::ResponsavelTecnico::email, "email"},
    {&nfe::ResponsavelTecnico::fone, "fone"}};

}  // namespace

void NFeBuilder::adicionar_transporte(nfe::NotaFiscal& nota) const {
  const Json& freight = object_or_empty(payload_, "freight");
  const int mod_frete = static_cast<int>(int_or(freight, "modFrete", 9));
  nota.set_modalidade_frete(mod_frete);
  const Json& carrier = get(freight, "carrier");
  if (mod_frete == 9 || is_unset(carrier)) return;
  static const Json kEmpty = Json::object();
  const Json& address = has_key(carrier, "address") ? get(carrier, "address") : kEmpty;
  nfe::Transportadora t;
  ler_campos(t, carrier, kTransportadora, RawText);
  t.cnpj = text_or(carrier, "document", "");
  ler_campos(t, address, kEnderecoTransportadora, RawText);
  nota.set_transportadora(std::move(t));
  const Json& volumes = get(freight, "volumes");
  for (const Json& v : volumes.is_array() ? volumes : Json::array()) {
    nfe::Volume vol;
    vol.qVol = has_key(v, "quantity") ? RawText(v, "quantity") : std::optional<std::string>("1");
    vol.esp = RawText(v, "species");
    vol.pesoL = RawDecimal(v, "netWeight");
    vol.pesoB = RawDecimal(v, "grossWeight");
    nota.adicionar_volume(std::move(vol));
  }
}

void NFeBuilder::adicionar_pagamentos(nfe::NotaFiscal& nota,
                                       const nfe::Decimal& total_nota) const {
  nfe::Decimal restante = total_nota;
  const Json& payments = get(payload_, "payments");
  if (!is_unset(payments) && payments.is_array()) {
    for (const Json& pay : payments) {
      nfe::Pagamento p;
      p.tPag = nfe::PreencherZeros(text_or(pay, "method", "01"), 2);
      p.vPag = D(get(pay, "value"));
      restante -= p.vPag;
      if (p.tPag == "03" || p.tPag == "04" || p.tPag == "17") {
        p.tpIntegra = text_or(pay, "integration", "2");
        p.tBand = nfe::PreencherZeros(text_or(pay, "brand", "99"), 2);
        if (*p.tpIntegra == "1" && !is_unset(get(pay, "cnpj"))) {
          p.cnpj = as_text(get(pay, "cnpj"));
          p.cAut = text_or(pay, "auth", "");
        }
      }
      nota.adicionar_pagamento(std::move(p));
    }
  }
  // The note total and every vPag have two places, so the remainder is
  // exact: a shortfall of at least one cent, or change of at least one.
  if (restante.Sign() > 0) {
    nfe::Pagamento p;
    p.tPag = "99";
    p.vPag = restante.Round(2);
    p.xPag = "Pagamento futuro";
    nota.adicionar_pagamento(std::move(p));
  }
  nota.set_troco(restante.Sign() < 0 ? (-restante).Round(2) : kZero);
}

void NFeBuilder::adicionar_responsavel_tecnico(nfe::NotaFiscal& nota) const {
  const Json& developer = object_or_empty(company_, "developer");
  nfe::ResponsavelTecnico r;
  ler_campos(r, developer, kResponsavelTecnico, TextOrEmpty);
  r.idCSRT = text_if_set(developer, "idCsrt");
  if (!is_unset(get(developer, "idCsrt")) && !is_unset(get(developer, "csrt"))) {
    std::string chave = nota.identificador();
    for (size_t at; (at = chave.find("NFe")) != std::string::npos;) chave.erase(at, 3);
    const std::string input = as_text(get(developer, "csrt")) + chave;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
    r.hashCSRT = nfe::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  }
  nota.adicionar_responsavel_tecnico(std::move(r));
}

}  // namespace korvana::builders
