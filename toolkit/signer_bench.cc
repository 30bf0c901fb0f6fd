// Cost of the signing steps of an NFC-e emission for a document of 10 items,
// next to one bare RSA-2048 SHA-1 signature with the same key, measured in
// the same run: as text (the document written in canonical form, as the
// serializer writes it: sign and QR code without a tree), and through an
// element tree (parse, sign, QR code, serialize).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/qrcode.h"
#include "toolkit/signer.h"

namespace {

namespace kt = korvana::testing;

std::string Nfce10Itens() {
  std::string det;
  for (int i = 1; i <= 10; ++i) {
    std::string n = std::to_string(i);
    det += "<det nItem=\"" + n + "\"><prod><cProd>" + n +
           "</cProd><cEAN>SEM GTIN</cEAN><xProd>PRODUTO DE TESTE NUMERO " + n +
           "</xProd><NCM>22021000</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>2.0000</qCom>"
           "<vUnCom>5.0000000000</vUnCom><vProd>10.00</vProd><cEANTrib>SEM GTIN</cEANTrib>"
           "<uTrib>UN</uTrib><qTrib>2.0000</qTrib><vUnTrib>5.0000000000</vUnTrib>"
           "<indTot>1</indTot></prod><imposto><vTotTrib>1.50</vTotTrib><ICMS><ICMSSN102>"
           "<orig>0</orig><CSOSN>102</CSOSN></ICMSSN102></ICMS><PIS><PISNT><CST>07</CST></PISNT>"
           "</PIS><COFINS><COFINSNT><CST>07</CST></COFINSNT></COFINS></imposto></det>";
  }
  return "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe" + kt::kChaveNfceBa +
         "\" versao=\"4.00\"><ide><cUF>29</cUF><cNF>00000001</cNF>"
         "<natOp>VENDA</natOp><mod>65</mod><serie>1</serie><nNF>1</nNF>"
         "<dhEmi>2026-12-07T10:20:30-03:00</dhEmi><tpNF>1</tpNF><idDest>1</idDest>"
         "<cMunFG>2927408</cMunFG><tpImp>4</tpImp><tpEmis>1</tpEmis><cDV>9</cDV><tpAmb>2</tpAmb>"
         "<finNFe>1</finNFe><indFinal>1</indFinal><indPres>1</indPres><procEmi>0</procEmi>"
         "<verProc>Korvana 1.0</verProc></ide><emit><CNPJ>" + kt::kCnpj + "</CNPJ><xNome>" +
         kt::kCompanyName + "</xNome><enderEmit><xLgr>RUA A</xLgr><nro>1</nro><xBairro>CENTRO</xBairro>"
         "<cMun>2927408</cMun><xMun>Salvador</xMun><UF>BA</UF><CEP>40000000</CEP><cPais>1058"
         "</cPais><xPais>BRASIL</xPais></enderEmit><IE>123456789</IE><CRT>1</CRT></emit>" +
         det +
         "<total><ICMSTot><vBC>0.00</vBC><vICMS>0.00</vICMS><vProd>100.00</vProd><vNF>100.00</vNF>"
         "</ICMSTot></total><transp><modFrete>9</modFrete></transp><pag><detPag><tPag>01</tPag>"
         "<vPag>100.00</vPag></detPag></pag></infNFe></NFe>";
}

struct Setup {
  kt::TempDir dir;
  kt::TestCertificate cert = kt::MakeTestCertificate(dir.path());
  nfe::AssinaturaA1 signer{cert.pfx_path, cert.password};
  nfe::WebServices ws = nfe::WebServices::Load(kt::SourcePath("data/webservices.tsv"));
  std::string xml = Nfce10Itens();
  // The same document as the serializer writes it: infNFe declares the
  // namespace it inherits, so its bytes are its canonical form.
  std::string canonical = [this] {
    std::string c = xml;
    c.insert(c.find("<infNFe ") + 8, "xmlns=\"http://www.portalfiscal.inf.br/nfe\" ");
    return c;
  }();
};
Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

void BM_BareRsaSha1Signature(benchmark::State& state) {
  EVP_PKEY* key = S().signer.certificado().chave();
  const std::string data = S().xml;
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
      state.SkipWithError("RSA signature failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareRsaSha1Signature);

void BM_SignQrAsTextNfce10Itens(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = nfe::AdicionarQrCodeTexto(S().signer.AssinarTexto(S().canonical), "1",
                                                 "CSC-DE-TESTE-0123456789", true, S().ws);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SignQrAsTextNfce10Itens);

void BM_ParseSignQrSerializeNfce10Itens(benchmark::State& state) {
  for (auto _ : state) {
    nfe::XmlDoc doc = S().signer.Assinar(nfe::ParseXml(S().xml));
    doc = nfe::AdicionarQrCode(std::move(doc), "1", "CSC-DE-TESTE-0123456789", true, S().ws);
    std::string text = nfe::SerializeXml(doc);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ParseSignQrSerializeNfce10Itens);

// The steps apart: parsing alone, and parsing with the signature.
void BM_ParseNfce10Itens(benchmark::State& state) {
  for (auto _ : state) {
    nfe::XmlDoc doc = nfe::ParseXml(S().xml);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseNfce10Itens);

void BM_ParseSignNfce10Itens(benchmark::State& state) {
  for (auto _ : state) {
    nfe::XmlDoc doc = S().signer.Assinar(nfe::ParseXml(S().xml));
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseSignNfce10Itens);

// The XML handling alone (parse and serialize), for reference.
void BM_ParseSerializeNfce10Itens(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = nfe::SerializeXml(nfe::ParseXml(S().xml));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ParseSerializeNfce10Itens);

}  // namespace
