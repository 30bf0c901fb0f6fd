/*
 * Decodes Base64 XML and puts it into one directory per company under the archive root.
 * salvar_xml_em_disco joins two halves: preparar_xml_em_disco checks the names, creates the
 * directory and decodes, then gravar_xml writes. A directory that cannot be created comes back as
 * a Status, while refused input and failed decoding or writing come back as an empty optional.
 * plain_file_name_problem applies a stricter rule than the path check made before writing, and
 * explains its refusals.
 */
#include "core/store/xml_archive.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <iostream>

#include "port/env.h"
#include "toolkit/base64.h"

namespace korvana::store {
namespace {

// One plain file-name component: nothing that could make the path lead
// somewhere else.
bool plain_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the string would
  // end before it.
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// A device name Windows reserves, alone or before an extension ("nul.txt").
bool reserved_on_windows(const std::string& name) {
  // Cuts at the first dot, so "nul.tar.gz" is tested as "nul"; without a dot the whole name is the
  // stem.
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string plain_file_name_problem(const std::string& name) {
  if (name.empty()) return "está vazio";
  if (name == "." || name == "..") return "é \"" + name + "\"";
  if (name.size() > 255) return "tem mais de 255 bytes";
  // Unsigned, because with a signed char the bytes of accented UTF-8 letters would be negative and
  // pass for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "contém um caractere de controle";
    // strchr also matches the terminating NUL, but a NUL byte has already been reported as a
    // control character.
    if (std::strchr("/\\:*?\"<>|", c) != nullptr)
      return std::string("contém o caractere ") + static_cast<char>(c);
  }
  if (name.back() == ' ' || name.back() == '.') return "termina em espaço ou ponto";
  if (reserved_on_windows(name)) return "é um nome reservado pelo Windows";
  return {};
}

StatusOr<std::optional<ArquivoXml>> preparar_xml_em_disco(Env* env, const std::string& company_id,
                                                const std::string& access_key,
                                                const std::string& xml_base64,
                                                std::optional<std::string> event_type,
                                                std::optional<std::string> sequence) {
  if (xml_base64.empty() || access_key.empty() || company_id.empty()) return std::nullopt;
  // Checked before any directory is created, so a refused company id or key leaves no trace on
  // disk.
  if (!plain_component(company_id) || !plain_component(access_key)) return std::nullopt;

  std::string suffix;
  // An absent event type compares unequal to both literals, so it gets the bare name
  // {accessKey}.xml, as an unknown type does.
  if (event_type == "CANCELED") {
    suffix = "-cancelamento";
  } else if (event_type == "CCE") {
    suffix = sequence && !sequence->empty() ? "-cce-" + *sequence : "-cce";
  }
  const std::string file_name = access_key + suffix + ".xml";
  // The sequence comes from the request too: the name as a whole must stay
  // one component.
  if (!plain_component(file_name)) return std::nullopt;

  const std::string dir = std::string(kXmlArchiveRoot) + "/" + company_id;
  // Comes before the decoding, which is why undecodable text still leaves the company directory
  // behind.
  Status made = env->CreateDirs(dir);
  if (!made.ok()) return made;

  ArquivoXml arquivo;
  arquivo.path = dir + "/" + file_name;
  try {
    arquivo.bytes = nfe::Base64Decode(xml_base64);
  } catch (const std::exception& e) {
    // Base64Decode reports bad text by throwing; caught here, it becomes the printed line and an
    // empty result, not an exception for the caller.
    avisar_falha_xml(e.what());
    return std::nullopt;
  }
  return arquivo;
}

Status gravar_xml(Env* env, const ArquivoXml& arquivo, bool duravel) {
  return duravel ? env->WriteFileAtomic(arquivo.path, arquivo.bytes)
                 : env->ReplaceFile(arquivo.path, arquivo.bytes);
}

void avisar_falha_xml(const std::string& erro) {
  std::cout << "Erro ao salvar XML no disco: " << erro << std::endl;
}

StatusOr<std::optional<std::string>> salvar_xml_em_disco(Env* env, const std::string& company_id,
                                                         const std::string& access_key,
                                                         const std::string& xml_base64,
                                                         std::optional<std::string> event_type,
                                                         std::optional<std::string> sequence) {
  StatusOr<std::optional<ArquivoXml>> preparado =
      preparar_xml_em_disco(env, company_id, access_key, xml_base64, std::move(event_type),
                            std::move(sequence));
  // Only the directory failure travels on as a Status; an empty optional below means that the
  // preparation refused the input or already printed the error.
  if (!preparado.ok()) return preparado.status();
  const std::optional<ArquivoXml>& arquivo = *preparado;
  if (!arquivo) return std::nullopt;
  Status s = gravar_xml(env, *arquivo, true);
  if (!s.ok()) {
    avisar_falha_xml(s.message());
    return std::nullopt;
  }
  return std::optional<std::string>(arquivo->path);
}

}  // namespace korvana::store
