/*
 * Turns Base64 text into a file below the archive root in two steps: preparing checks the name
 * parts, creates the company directory and decodes, and writing puts the bytes on disk. Both steps
 * can be called separately, and the saving function runs them in order with the durable write.
 * Refused input, undecodable text and a failed write all end as an empty result there, while a
 * directory that cannot be created throws through it.
 */
#include "api/fiscal_routes/xml_archive.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "port/env.h"
#include "toolkit/base64.h"

namespace korvana::fiscal_routes {
namespace {

// One plain file-name component: nothing that could make the path lead
// somewhere else.
bool PlainComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the search set; without it the string would end before
  // the NUL.
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

}  // namespace

std::optional<ArquivoXml> preparar_xml_em_disco(Env* env, const std::string& company_id,
                                                const std::string& access_key,
                                                const std::string& xml_base64,
                                                std::optional<std::string> event_type,
                                                std::optional<std::string> sequence) {
  if (xml_base64.empty() || access_key.empty() || company_id.empty()) return std::nullopt;
  if (!PlainComponent(company_id) || !PlainComponent(access_key)) return std::nullopt;

  std::string suffix;
  if (event_type == "CANCELED") {
    suffix = "-cancelamento";
  } else if (event_type == "CCE") {
    // Sequence "2" gives "-cce-2"; an empty sequence counts as absent. Any other event type leaves
    // the suffix empty, the same name as the issued document.
    suffix = sequence && !sequence->empty() ? "-cce-" + *sequence : "-cce";
  }
  const std::string file_name = access_key + suffix + ".xml";
  // The sequence comes from the request too: the name as a whole must stay
  // one component.
  if (!PlainComponent(file_name)) return std::nullopt;

  const std::string dir = std::string(kXmlArchiveRoot) + "/" + company_id;
  // Runs only after every name check, so refused names create no directory, but before decoding,
  // so the directory remains when the Base64 text is bad.
  Status made = env->CreateDirs(dir);
  if (!made.ok()) throw std::runtime_error(made.message());

  ArquivoXml arquivo;
  arquivo.path = dir + "/" + file_name;
  try {
    arquivo.bytes = nfe::Base64Decode(xml_base64);
  } catch (const std::exception& e) {
    avisar_falha_xml(e.what());
    return std::nullopt;
  }
  return arquivo;
}

Status gravar_xml(Env* env, const ArquivoXml& arquivo, bool duravel) {
  // The flag only selects the Env call; path and bytes are the same, and the Status goes back
  // unprinted.
  return duravel ? env->WriteFileAtomic(arquivo.path, arquivo.bytes)
                 : env->ReplaceFile(arquivo.path, arquivo.bytes);
}

void avisar_falha_xml(const std::string& erro) {
  std::cout << "Erro ao salvar XML no disco: " << erro << std::endl;
}

std::optional<std::string> salvar_xml_em_disco(Env* env, const std::string& company_id,
                                               const std::string& access_key,
                                               const std::string& xml_base64,
                                               std::optional<std::string> event_type,
                                               std::optional<std::string> sequence) {
  std::optional<ArquivoXml> arquivo =
      preparar_xml_em_disco(env, company_id, access_key, xml_base64, std::move(event_type),
                            std::move(sequence));
  if (!arquivo) return std::nullopt;
  Status s = gravar_xml(env, *arquivo, true);
  if (!s.ok()) {
    avisar_falha_xml(s.message());
    return std::nullopt;
  }
  return arquivo->path;
}

}  // namespace korvana::fiscal_routes
