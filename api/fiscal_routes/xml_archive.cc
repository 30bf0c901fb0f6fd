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
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

}  // namespace

std::optional<std::string> salvar_xml_em_disco(const std::string& company_id,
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
    suffix = sequence && !sequence->empty() ? "-cce-" + *sequence : "-cce";
  }
  const std::string file_name = access_key + suffix + ".xml";
  // The sequence comes from the request too: the name as a whole must stay
  // one component.
  if (!PlainComponent(file_name)) return std::nullopt;

  Env* env = Env::Default();
  const std::string dir = std::string(kXmlArchiveRoot) + "/" + company_id;
  Status made = env->CreateDirs(dir);
  if (!made.ok()) throw std::runtime_error(made.message());

  const std::string path = dir + "/" + file_name;
  try {
    std::string xml = nfe::Base64Decode(xml_base64);
    Status s = env->WriteFileAtomic(path, xml);
    if (!s.ok()) throw std::runtime_error(s.message());
  } catch (const std::exception& e) {
    std::cout << "Erro ao salvar XML no disco: " << e.what() << std::endl;
    return std::nullopt;
  }
  return path;
}

}  // namespace korvana::fiscal_routes
