#include "core/nfe/builders/rateio.h"

#include <cstddef>
#include <string>
#include <utility>

#include "core/nfe/builders/nfe_builder_campos.h"

namespace korvana::builders {
namespace {

// A two-place value as a whole number of cents.
__int128 centavos(const nfe::Decimal& v) {
  const std::string text = v.Round(2).ToString(2);
  __int128 n = 0;
  bool negativo = false;
  for (const char c : text) {
    if (c == '-') negativo = true;
    if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
  }
  return negativo ? -n : n;
}

nfe::Decimal de_centavos(__int128 c) {
  const bool negativo = c < 0;
  if (negativo) c = -c;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(c % 10)));
    c /= 10;
  } while (c > 0);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  digits.insert(digits.size() - 2, ".");
  return nfe::Decimal::Parse((negativo ? "-" : "") + digits);
}

}  // namespace

std::vector<nfe::Decimal> ratear(const nfe::Decimal& total,
                                 const std::vector<nfe::Decimal>& pesos) {
  std::vector<nfe::Decimal> partes(pesos.size(), kZero);
  if (pesos.empty()) return partes;
  const __int128 alvo = centavos(total);
  __int128 soma_pesos = 0;
  size_t maior = 0;
  std::vector<__int128> p(pesos.size());
  for (size_t i = 0; i < pesos.size(); ++i) {
    p[i] = centavos(pesos[i]);
    soma_pesos += p[i];
    if (p[i] > p[maior]) maior = i;
  }
  __int128 distribuido = 0;
  std::vector<__int128> c(pesos.size(), 0);
  if (soma_pesos > 0) {
    for (size_t i = 0; i < pesos.size(); ++i) {
      c[i] = alvo * p[i] / soma_pesos;  // cut toward zero
      distribuido += c[i];
    }
  }
  c[maior] += alvo - distribuido;
  for (size_t i = 0; i < pesos.size(); ++i) partes[i] = de_centavos(c[i]);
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
    if (valor->nulo() || valor->valor().IsZero()) continue;
    const std::vector<nfe::Decimal> partes = ratear(valor->valor(), pesos);
    for (size_t i = 0; i < itens.size(); ++i) itens[i].*membro += partes[i];
  }
  return itens;
}

}  // namespace korvana::builders
