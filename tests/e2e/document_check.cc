/*
 * Judges one XML document by its root element and returns the problems as text, empty when there
 * are none. The root's name selects the element whose signature xmlsec1 must verify and the schema
 * to apply. Failures are collected, so a bad signature and a schema error can be reported
 * together, while an exception ends the check and becomes the result. The schema set is built on
 * first use and shared by later calls.
 */
#include "tests/e2e/document_check.h"

#include <optional>

#include "tests/testing.h"
#include "toolkit/nfe_proc.h"
#include "toolkit/schemas.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

// The schemas of the documents and lots checked here, parsed once.
const nfe::SchemasNFe& Schemas() {
  // The language runs this initialization once even with concurrent callers. The object is never
  // deleted, so it stays usable until the process ends.
  static const nfe::SchemasNFe* schemas = new nfe::SchemasNFe(nfe::SchemasNFe::CarregarArquivos(
      testing::ReferencePath("nfe-schemas/PL_010_V1.30"),
      {"nfe_v4.00.xsd", "procNFe_v4.00.xsd", "inutNFe_v4.00.xsd", "envEventoCancNFe_v1.00.xsd",
       "envCCe_v1.00.xsd", "envEvento_v1.00.xsd"}));
  return *schemas;
}

std::string Validate(const std::string& text, const std::string& xsd) {
  const std::optional<nfe::ErroSchema> erro = Schemas().ValidarCom(nfe::ParseXml(text), xsd);
  return erro ? "schema " + xsd + ": " + erro->mensagem : "";
}

std::string Verify(const std::string& xml, const std::string& id_element,
                   const std::vector<std::string>& trusted_pems) {
  testing::TempDir dir;
  testing::WriteFile(dir / "doc.xml", xml);
  // Without --id-attr xmlsec1 does not know that Id is an XML ID, and the signature's "#..."
  // reference would not resolve.
  std::vector<std::string> argv = {"xmlsec1", "--verify", "--id-attr:Id", id_element};
  for (const std::string& pem : trusted_pems) {
    argv.push_back("--trusted-pem");
    argv.push_back(pem);
  }
  argv.push_back(dir / "doc.xml");
  testing::CommandResult r = testing::RunCommand(argv);
  return r.exit_code == 0 ? "" : "xmlsec1 --verify: " + r.err;
}

}  // namespace

std::string DocumentProblems(const std::string& xml, const std::vector<std::string>& trusted_pems) {
  try {
    nfe::XmlDoc doc = nfe::ParseXml(xml);
    const std::string root(nfe::LocalName(doc.root()));
    std::string problems;
    auto add = [&](const std::string& p) {
      if (!p.empty()) problems += (problems.empty() ? "" : "; ") + p;
    };
    if (root == "NFe" || root == "nfeProc") {
      add(Verify(xml, "infNFe", trusted_pems));
      add(Validate(xml, root == "NFe" ? "nfe_v4.00.xsd" : "procNFe_v4.00.xsd"));
      if (root == "nfeProc") {
        const std::string digest = nfe::DigestValueDaNFe(nfe::FindChild(doc.root(), "NFe", nfe::kNfeNs));
        const std::string digval = nfe::DigValDoProtocolo(nfe::FindChild(doc.root(), "protNFe", nfe::kNfeNs));
        // The empty test matters: two missing digests would otherwise compare as equal.
        if (digest.empty() || digest != digval)
          add("protNFe digVal " + digval + " is not the NFe's DigestValue " + digest);
      }
    } else if (root == "inutNFe") {
      add(Verify(xml, "infInut", trusted_pems));
      add(Validate(xml, "inutNFe_v4.00.xsd"));
    } else if (root == "evento") {
      add(Verify(xml, "infEvento", trusted_pems));
      const std::string tipo = nfe::TextAt(doc.root(), "//nfe:tpEvento").value_or("");
      // The event is pasted in as text, so it must not start with an XML declaration. Its
      // signature was verified above on the bare event.
      const std::string lot = "<envEvento xmlns=\"" + std::string(nfe::kNfeNs) +
                              "\" versao=\"1.00\"><idLote>1</idLote>" + xml + "</envEvento>";
      add(Validate(lot, tipo == "110111"   ? "envEventoCancNFe_v1.00.xsd"
                        : tipo == "110110" ? "envCCe_v1.00.xsd"
                                           : "envEvento_v1.00.xsd"));
    } else {
      add("unexpected document " + root);
    }
    return problems;
  } catch (const std::exception& e) {
    return std::string("not a readable document: ") + e.what();
  }
}

}  // namespace korvana::e2e
