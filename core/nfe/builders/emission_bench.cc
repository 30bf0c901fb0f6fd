// Cost of the emission pipeline for a 10-item NFC-e (build, post-processing,
// parse, A1 signature, QR code) next to one bare RSA-2048 SHA-1 signature
// with the same key, and the same pipeline with the local schema check of
// the finished document, measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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
  Json company = Json::parse(R"({
    "cnpj": "11111111000191", "ie": "1234567890", "crt": "1", "name": "EMPRESA TESTE LTDA",
    "nome_fantasia": "LOJA TESTE", "uf": "PR",
    "address": {"street": "Rua XV de Novembro", "number": "100", "district": "Centro",
                "city": "Curitiba", "state": "PR", "zipcode": "80020310", "ibgeCode": "4106902"},
    "developer": {"cnpj": "22222222000191", "contato": "Suporte", "email": "dev@example.com",
                  "fone": "4133334444", "idCsrt": 1, "csrt": "G8063VRTNDMO886SFNK5LDUDEI24XJ22"},
    "idCscHomologacao": "000001", "cscHomologacao": "CSC-DE-TESTE"})");
  Json sale;
  Fixture() {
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

void BM_EmissionPipeline(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : state) {
    korvana::builders::NFeBuilder builder(f.company, f.sale);
    auto base = builder.gerar_xml_base();
    nfe::XmlDoc doc = nfe::ParseXml(builder.injetar_tags_reforma(base.xml));
    doc = f.signer.Assinar(std::move(doc));
    doc = nfe::AdicionarQrCode(std::move(doc), "000001", "CSC-DE-TESTE", true, f.ws);
    std::string text = nfe::SerializeXml(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["xml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EmissionPipeline)->Unit(benchmark::kMicrosecond);

// The same, with the schema check the fiscal service runs before sending.
void BM_EmissionPipelineWithSchemaCheck(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    korvana::builders::NFeBuilder builder(f.company, f.sale);
    auto base = builder.gerar_xml_base();
    nfe::XmlDoc doc = nfe::ParseXml(builder.injetar_tags_reforma(base.xml));
    doc = f.signer.Assinar(std::move(doc));
    doc = nfe::AdicionarQrCode(std::move(doc), "000001", "CSC-DE-TESTE", true, f.ws);
    if (f.schemas.Validar(doc)) state.SkipWithError("the schema refuses the document");
    benchmark::DoNotOptimize(nfe::SerializeXml(doc));
  }
}
BENCHMARK(BM_EmissionPipelineWithSchemaCheck)->Unit(benchmark::kMicrosecond);

void BM_BareRsaSha1Signature(benchmark::State& state) {
  Fixture& f = F();
  korvana::builders::NFeBuilder builder(f.company, f.sale);
  const std::string data = builder.gerar_xml_base().xml;  // the same document's bytes
  EVP_PKEY* key = f.signer.certificado().chave();
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareRsaSha1Signature)->Unit(benchmark::kMicrosecond);

// The pipeline's stages on their own, to show where the time goes.
void BM_Stage(benchmark::State& state) {
  Fixture& f = F();
  korvana::builders::NFeBuilder builder(f.company, f.sale);
  const std::string base = builder.gerar_xml_base().xml;
  const std::string clean = builder.injetar_tags_reforma(base);
  const std::string signed_text = nfe::SerializeXml(f.signer.Assinar(nfe::ParseXml(clean)));
  const nfe::XmlDoc final_doc =
      nfe::AdicionarQrCode(nfe::ParseXml(signed_text), "000001", "CSC-DE-TESTE", true, f.ws);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(builder.gerar_xml_base());
        break;
      case 1:
        benchmark::DoNotOptimize(builder.injetar_tags_reforma(base));
        break;
      case 2:
        benchmark::DoNotOptimize(nfe::ParseXml(clean));
        break;
      case 3: {
        nfe::XmlDoc doc = nfe::ParseXml(clean);
        state.PauseTiming();  // the parse is stage 2
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.signer.Assinar(std::move(doc)));
        break;
      }
      case 4:
        benchmark::DoNotOptimize(
            nfe::AdicionarQrCode(nfe::ParseXml(signed_text), "000001", "CSC-DE-TESTE", true, f.ws));
        break;
      case 5:
        benchmark::DoNotOptimize(nfe::ParseXml(signed_text));
        break;
      case 6:
        benchmark::DoNotOptimize(f.schemas.Validar(final_doc));
        break;
    }
  }
}
BENCHMARK(BM_Stage)
    ->ArgName(
        "stage")  // 0 build, 1 post-process, 2 parse, 3 parse+sign, 4 parse+QR, 5 parse signed,
                  // 6 schema check of the finished document
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
