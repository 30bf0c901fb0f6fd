// The last three build steps: transport, payments and the technical
// responsible (with its CSRT hash).
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/request_values.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_campos.h"
#include "toolkit/base64.h"
#include "toolkit/texto_nfe.h"

namespace korvana::builders {
namespace {

// The technical responsible's texts ("" when absent).
constexpr std::pair<std::string nfe::ResponsavelTecnico::*,
                    std::string registros::ResponsavelTecnico::*>
    kResponsavelTecnico[] = {
        {&nfe::ResponsavelTecnico::cnpj, &registros::ResponsavelTecnico::cnpj},
        {&nfe::ResponsavelTecnico::xContato, &registros::ResponsavelTecnico::contato},
        {&nfe::ResponsavelTecnico::email, &registros::ResponsavelTecnico::email},
        {&nfe::ResponsavelTecnico::fone, &registros::ResponsavelTecnico::fone}};

}  // namespace

// Sets the modality before anything can return, so the note carries one even without freight. The
// carrier and the volumes go together: both are copied, or neither is.
void NFeBuilder::adicionar_transporte(nfe::NotaFiscal& nota) const {
  const registros::TransportePedido& frete = pedido_.transporte;
  const int mod_frete = static_cast<int>(frete.modalidade.exigir());
  nota.set_modalidade_frete(mod_frete);
  // A modality other than kSemFrete with volumes but no carrier ends here too, so those volumes
  // are left out of the note.
  if (mod_frete == registros::numero(registros::ModalidadeFrete::kSemFrete) ||
      !frete.transportadora) {
    return;
  }
  const registros::TransportadoraPedido& carrier = *frete.transportadora;
  nota.set_transportadora(nfe::Transportadora{.cnpj = carrier.cnpj, .xNome = carrier.nome,
                                               .ie = carrier.ie, .xEnder = carrier.logradouro,
                                               .uf = carrier.uf, .xMun = carrier.municipio});
  for (const registros::VolumePedido& v : frete.volumes) {
    nfe::Volume vol;
    vol.qVol = v.quantidade;
    vol.esp = v.especie;
    // An absent weight stays absent instead of turning into zero, and the volume is then written
    // without that element.
    vol.pesoL = v.peso_liquido.se_presente();
    vol.pesoB = v.peso_bruto.se_presente();
    nota.adicionar_volume(std::move(vol));
  }
}

// Copies the payments in request order while subtracting each from total_nota; the sign of what is
// left decides between an extra entry and change. The total must therefore be the one the document
// writes, as returned by adicionar_itens.
void NFeBuilder::adicionar_pagamentos(nfe::NotaFiscal& nota,
                                       const nfe::Decimal& total_nota) const {
  nfe::Decimal restante = total_nota;
  for (const registros::PagamentoPedido& pay : pedido_.pagamentos) {
    nfe::Pagamento p;
    p.tPag = nfe::PreencherZeros(pay.forma, 2);
    p.vPag = pay.valor.valor();
    p.xPag = pay.descricao;
    restante -= p.vPag;
    // The codes are compared after padding, so a method given as 3 still matches "03". For other
    // methods the card fields stay unset, even if the request filled them in.
    if (p.tPag == "03" || p.tPag == "04" || p.tPag == "17") {
      p.tpIntegra = pay.integracao;
      p.tBand = nfe::PreencherZeros(pay.bandeira, 2);
      // An integrated payment keeps its authorization code with or without
      // the acquirer's CNPJ.
      if (*p.tpIntegra == "1") {
        p.cnpj = pay.cnpj;
        p.cAut = pay.autorizacao;
      }
      p.CNPJReceb = pay.cnpj_recebedor;
      p.idTermPag = pay.terminal;
    }
    nota.adicionar_pagamento(std::move(p));
  }
  // The note total and every vPag have two places, so the remainder is
  // exact: a shortfall of at least one cent, or change of at least one.
  if (restante.Sign() > 0) {
    // Total 15.00 with payments of 10.00 and 2.00 leaves 3.00, which becomes one more entry. With
    // no payments at all, this entry carries the whole total.
    nfe::Pagamento p;
    p.tPag = std::string(registros::texto(registros::FormaPagamentoDefault::kOutro));
    p.vPag = restante.Round(2);
    p.xPag = "Pagamento futuro";
    nota.adicionar_pagamento(std::move(p));
  }
  // Total 42.30 paid with 50.00 leaves -7.70, so the change is 7.70. An exact or short payment
  // gives zero.
  nota.set_troco(restante.Sign() < 0 ? (-restante).Round(2) : kZero);
}

void NFeBuilder::adicionar_responsavel_tecnico(nfe::NotaFiscal& nota) const {
  const registros::ResponsavelTecnico& developer = company_.responsavel_tecnico;
  nfe::ResponsavelTecnico r;
  for (const auto& [membro, campo] : kResponsavelTecnico) r.*membro = developer.*campo;
  r.idCSRT = developer.id_csrt;
  // The hash needs both the id and the secret; an id alone is still copied above, without a hash.
  if (developer.id_csrt && developer.csrt) {
    std::string chave = nota.identificador();
    // The hash covers the bare access key, so the "NFe" prefix of the identifier has to go first.
    for (size_t at; (at = chave.find("NFe")) != std::string::npos;) chave.erase(at, 3);
    // The order matters: secret first, then key. Swapping them gives a different hash.
    const std::string input = developer.csrt->revelar() + chave;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
    // The digest is binary and may hold zero bytes, so its length is passed explicitly. The 20
    // bytes of SHA-1 become 28 Base64 characters.
    r.hashCSRT = nfe::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  }
  nota.adicionar_responsavel_tecnico(std::move(r));
}

}  // namespace korvana::builders
