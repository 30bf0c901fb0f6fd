// Cost of the emission pipeline for a 10-item NFC-e (build, A1 signature, QR
// code, the signed bytes) next to one bare RSA-2048 SHA-1 signature with the
// same key, measured in the same run; the same with the one parse and the
// local schema check the fiscal service adds before sending; and the same
// through element trees (post-processing, parse, libxml2's canonical form),
// for comparison.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/nfe/builders/nfe_builder.h"
#include "tests/testing.h"
#include "toolkit/qrcode.h"
#include "toolkit/schemas.h"
#include "toolkit/signer.h"
#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace {

namespace kt = korvana::testing;
using korvana::Json;

struct Fixture {
  kt::TempDir dir;
  kt::TestCertificate cert = kt::MakeTestCertificate(dir.path(), false, "1234");
  nfe::AssinaturaA1 signer{cert.pfx_path, cert.password};
  nfe::WebServices ws = nfe::WebServices::Load(kt::SourcePath("data/webservices.tsv"));
  nfe::SchemasNFe schemas = nfe::SchemasNFe::Carregar(kt::SourcePath("data/schemas/PL_010_V1.30"));
  korvana::registros::CompanyRecord company;
  Json sale;
  Fixture() {
    // The benchmark's emissions carry the technical responsible's CSRT hash.
    Json record = Json::parse(kt::kCompanyRecordJson);
    record["developer"]["idCsrt"] = 1;
    record["developer"]["csrt"] = "G8063VRTNDMO886SFNK5LDUDEI24XJ22";
    company = korvana::registros::ler_empresa(record);
    sale = Json::parse(R"({"documentId": "6f1c2e7a-1b2c-4d5e-8f90-123456789abc", "model": "65",
      "series": 1, "number": 1001, "payments": [{"method": "01", "value": 100}]})");
    for (int i = 0; i < 10; ++i) {
      sale["items"].push_back({{"gtin", "7891000100103"},
                               {"description", "Produto " + std::to_string(i)},
                               {"ncm", "22021000"},
                               {"quantity", 1.5},
                               {"unitPrice", 3.33},
                               {"cstIcms", "102"},
                               {"cstPis", "49"},
                               {"cstCofins", "49"},
                               {"pisValue", 0.08},
                               {"cofinsValue", 0.38}});
    }
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// Build, sign and QR code of the fixture's sale: the signed bytes.
std::string Pipeline(Fixture& f) {
  const korvana::registros::EmissionRequest pedido = korvana::registros::ler_pedido_emissao(f.sale);
  korvana::builders::NFeBuilder builder(f.company, pedido);
  return nfe::AdicionarQrCodeTexto(f.signer.AssinarTexto(builder.gerar_xml_final().xml), "000001",
                                   "CSC-DE-TESTE", true, f.ws);
}

// One bare RSA-2048 SHA-1 signature of `data` with the fixture's key.
void BareSignature(Fixture& f, const std::string& data) {
  EVP_PKEY* key = f.signer.certificado().chave();
  unsigned char sig[512];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(sig);
}

// The same content through element trees: post-processed, parsed, signed
// and given its QR code as trees, then serialized.
std::string PipelineWithTrees(Fixture& f) {
  const korvana::registros::EmissionRequest pedido = korvana::registros::ler_pedido_emissao(f.sale);
  korvana::builders::NFeBuilder builder(f.company, pedido);
  auto base = builder.gerar_xml_base();
  nfe::XmlDoc doc = nfe::ParseXml(builder.injetar_tags_reforma(base.xml));
  doc = f.signer.Assinar(std::move(doc));
  doc = nfe::AdicionarQrCode(std::move(doc), "000001", "CSC-DE-TESTE", true, f.ws);
  return nfe::SerializeXml(doc);
}

// Runs `pipeline` on the fixture's sale; the size of the signed bytes is the
// xml_bytes counter.
void MeasurePipeline(benchmark::State& state, std::string (*pipeline)(Fixture&)) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = pipeline(f);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["xml_bytes"] = static_cast<double>(bytes);
}

void BM_EmissionPipeline(benchmark::State& state) { MeasurePipeline(state, Pipeline); }
BENCHMARK(BM_EmissionPipeline)->Unit(benchmark::kMicrosecond);

void BM_EmissionPipelineWithTrees(benchmark::State& state) {
  MeasurePipeline(state, PipelineWithTrees);
}
BENCHMARK(BM_EmissionPipelineWithTrees)->Unit(benchmark::kMicrosecond);

// The pipeline with the one parse of the signed bytes and the schema check
// the fiscal service runs before sending.
void BM_EmissionPipelineWithSchemaCheck(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    nfe::XmlDoc doc = nfe::ParseXml(Pipeline(f));
    if (f.schemas.Validar(doc)) state.SkipWithError("the schema refuses the document");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_EmissionPipelineWithSchemaCheck)->Unit(benchmark::kMicrosecond);

void BM_BareRsaSha1Signature(benchmark::State& state) {
  Fixture& f = F();
  const korvana::registros::EmissionRequest pedido = korvana::registros::ler_pedido_emissao(f.sale);
  korvana::builders::NFeBuilder builder(f.company, pedido);
  const std::string data = builder.gerar_xml_base().xml;  // the same document's bytes
  for (auto _ : state) BareSignature(f, data);
}
BENCHMARK(BM_BareRsaSha1Signature)->Unit(benchmark::kMicrosecond);

// The pipeline and the bare signature in turns, eight of each per iteration,
// so that a machine whose load changes during the run weighs on both alike
// (in blocks, so that neither runs each time with caches the other has
// just filled): the ratio counter is the pipeline's time over the bare
// signature's.
void BM_PipelineOverBareSignature(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 8;
  Fixture& f = F();
  const korvana::registros::EmissionRequest pedido = korvana::registros::ler_pedido_emissao(f.sale);
  korvana::builders::NFeBuilder builder(f.company, pedido);
  const std::string data = builder.gerar_xml_base().xml;
  Clock::duration pipeline{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(Pipeline(f));
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) BareSignature(f, data);
    pipeline += t1 - t0;
    bare += Clock::now() - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["pipeline_us"] = std::chrono::duration<double, std::micro>(pipeline).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(pipeline).count() /
                            std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_PipelineOverBareSignature)->Unit(benchmark::kMicrosecond);

// The pipeline's stages on their own, to show where the time goes.
void BM_Stage(benchmark::State& state) {
  Fixture& f = F();
  const korvana::registros::EmissionRequest pedido = korvana::registros::ler_pedido_emissao(f.sale);
  korvana::builders::NFeBuilder builder(f.company, pedido);
  const std::string final_xml = builder.gerar_xml_final().xml;
  const std::string signed_text = f.signer.AssinarTexto(final_xml);
  const nfe::XmlDoc final_doc = nfe::ParseXml(
      nfe::AdicionarQrCodeTexto(signed_text, "000001", "CSC-DE-TESTE", true, f.ws));
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(builder.gerar_xml_final());
        break;
      case 1:
        benchmark::DoNotOptimize(f.signer.AssinarTexto(final_xml));
        break;
      case 2:
        benchmark::DoNotOptimize(
            nfe::AdicionarQrCodeTexto(signed_text, "000001", "CSC-DE-TESTE", true, f.ws));
        break;
      case 3:  // the one parse the emission flow makes before sending
        benchmark::DoNotOptimize(nfe::ParseXml(signed_text));
        break;
      case 4:
        benchmark::DoNotOptimize(f.schemas.Validar(final_doc));
        break;
    }
  }
}
BENCHMARK(BM_Stage)
    ->ArgName("stage")  // 0 build and write, 1 sign, 2 QR code, 3 parse signed,
                        // 4 schema check of the finished document
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
