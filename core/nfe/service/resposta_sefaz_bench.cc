// Time of the schema-error explanation on large inputs: a reason and a sent
// document of the same size, from 64 KiB to 1 MiB, in three shapes.
//
//   Realista:   an NF-e with many items; a validator message quoting a value
//               that is the content of thousands of elements.
//   ValorLongo: a quoted value half the reason long, made of the character
//               the document is full of (the worst case for naive search).
//   PorColuna:  no value and no element name: the column rule over the
//               whole document, full of "<" that open no qualifying tag.
#include <benchmark/benchmark.h>

#include <string>

#include "core/nfe/service/resposta_sefaz.h"

namespace {

using korvana::service::decifrar_erro_schema;

std::string Nota(size_t size) {
  std::string doc =
      "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe4126\" versao=\"4.00\">"
      "<ide><cUF>41</cUF><nNF>1</nNF></ide>";
  for (int n = 1; doc.size() < size; ++n) {
    doc += "<det nItem=\"" + std::to_string(n) +
           "\"><prod><cProd>SEM GTIN</cProd><xProd>PRODUTO</xProd><NCM>1</NCM>"
           "<qCom>1.0000</qCom><vUnCom>1</vUnCom></prod></det>";
  }
  return doc + "</infNFe></NFe>";
}

std::string Pad(std::string text, size_t size, char fill) {
  if (text.size() < size) text.append(size - text.size(), fill);
  return text;
}

void BM_Realista(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string doc = Nota(n);
  std::string motivo = "Rejeicao: Falha no Schema XML da NFe [lineNumber: 1; columnNumber: " +
                       std::to_string(doc.size() / 2) +
                       "; cvc-pattern-valid: Value '1' is not facet-valid with respect to pattern "
                       "'[0-9]{8}' for type 'TNCM'.] ";
  while (motivo.size() < n)
    motivo += "cvc-type.3.1.3: The value '1' of element 'NCM' is not valid. ";
  for (auto _ : state) benchmark::DoNotOptimize(decifrar_erro_schema(motivo, doc));
  state.SetComplexityN(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * n));
}

void BM_ValorLongo(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string doc;
  while (doc.size() < n) doc += "<x>" + std::string(61, 'a') + "</x>";
  const std::string motivo = Pad(
      "columnNumber: 7; cvc-maxLength-valid: Value '" + std::string(n / 2, 'a') + "b' ", n, ' ');
  for (auto _ : state) benchmark::DoNotOptimize(decifrar_erro_schema(motivo, doc));
  state.SetComplexityN(static_cast<int64_t>(n));
}

void BM_PorColuna(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string doc = "<a xmlns=\"u/v\">";
  while (doc.size() < n) doc += "<b <c <d /";
  const std::string motivo = Pad("columnNumber: 999999999; cvc-complex-type.2.4.d ", n, 'V');
  for (auto _ : state) benchmark::DoNotOptimize(decifrar_erro_schema(motivo, doc));
  state.SetComplexityN(static_cast<int64_t>(n));
}

constexpr int64_t kMin = 64 << 10;
constexpr int64_t kMax = 1 << 20;

BENCHMARK(BM_Realista)
    ->RangeMultiplier(2)
    ->Range(kMin, kMax)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ValorLongo)
    ->RangeMultiplier(2)
    ->Range(kMin, kMax)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PorColuna)
    ->RangeMultiplier(2)
    ->Range(kMin, kMax)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
