/*
 * Splits a sale's discount and charges over its items in integer cents, so that nothing is lost to
 * fractions. encargos_dos_itens collects each item's own values and its product value as weight,
 * then calls ratear for each sale value that is set and adds the parts by position.
 */
#include "core/nfe/builders/rateio.h"

#include <cstddef>
#include <string>
#include <utility>

#include "core/nfe/builders/nfe_builder_campos.h"

namespace korvana::builders {
std::vector<nfe::Decimal> ratear(const nfe::Decimal& total,
                                 const std::vector<nfe::Decimal>& pesos) {
  std::vector<nfe::Decimal> partes(pesos.size(), kZero);
  if (pesos.empty()) return partes;
  const __int128 alvo = total.Unidades(2);
  __int128 soma_pesos = 0;
  size_t maior = 0;
  std::vector<__int128> p(pesos.size());
  for (size_t i = 0; i < pesos.size(); ++i) {
    p[i] = pesos[i].Unidades(2);
    soma_pesos += p[i];
    // The strict comparison keeps the first of equal weights, and index 0 when all are zero.
    if (p[i] > p[maior]) maior = i;
  }
  __int128 distribuido = 0;
  std::vector<__int128> c(pesos.size(), 0);
  if (soma_pesos > 0) {
    for (size_t i = 0; i < pesos.size(); ++i) {
      // Multiplying first keeps the precision, and 128 bits leave room for the product of two
      // amounts in cents.
      c[i] = alvo * p[i] / soma_pesos;  // cut toward zero
      distribuido += c[i];
    }
  }
  // 10.00 over three equal weights gives 333 cents each, 999 in all; the missing cent makes the
  // first share 3.34.
  c[maior] += alvo - distribuido;
  for (size_t i = 0; i < pesos.size(); ++i) partes[i] = nfe::Decimal::DeUnidades(c[i], 2);
  return partes;
}

std::vector<EncargosItem> encargos_dos_itens(const registros::EmissionRequest& pedido) {
  std::vector<EncargosItem> itens;
  itens.reserve(pedido.itens.size());
  std::vector<nfe::Decimal> pesos;
  pesos.reserve(pedido.itens.size());
  for (const registros::ItemPedido& item : pedido.itens) {
    EncargosItem e;
    e.vProd = (item.quantidade.valor() * item.preco_unitario.valor()).Round(2);
    e.vDesc = item.encargos.desconto.valor();
    e.vFrete = item.encargos.frete.valor();
    e.vSeg = item.encargos.seguro.valor();
    e.vOutro = item.encargos.outras.valor();
    pesos.push_back(e.vProd);
    itens.push_back(e);
  }
  const registros::Encargos& venda = pedido.encargos;
  if (!venda.algum() || itens.empty()) return itens;
  using Membro = nfe::Decimal EncargosItem::*;
  const std::pair<const registros::Montante*, Membro> da_venda[] = {
      {&venda.desconto, &EncargosItem::vDesc},
      {&venda.frete, &EncargosItem::vFrete},
      {&venda.seguro, &EncargosItem::vSeg},
      {&venda.outras, &EncargosItem::vOutro}};
  for (const auto& [valor, membro] : da_venda) {
    // The null test comes first, so an absent value is never read.
    if (valor->nulo() || valor->valor().IsZero()) continue;
    const std::vector<nfe::Decimal> partes = ratear(valor->valor(), pesos);
    for (size_t i = 0; i < itens.size(); ++i) itens[i].*membro += partes[i];
  }
  return itens;
}

}  // namespace korvana::builders
