// The XML archive: issued documents, authorized cancellations and authorized
// correction letters, one file each below storage/xmls/{companyId}/ in the
// working directory, holding the XML exactly as the fiscal service returned
// it (decoded from Base64).
//
// File names: {accessKey}.xml, {accessKey}-cancelamento.xml (event type
// "CANCELED"), {accessKey}-cce-{sequence}.xml or {accessKey}-cce.xml (event
// type "CCE" with or without a sequence). Each file is written atomically
// (temporary file in the company directory, then rename): a reader sees a
// file whole or not at all. salvar_xml_em_disco flushes the file to disk
// itself; an emission's file is written instead by the pending results store
// with the result's record, which makes it durable (see pending_store.h).
// Writing the same name again replaces the file, the last writer winning.
// Every file and directory goes through the Env the caller passes (the
// agent's: the one its pending results store writes through; an in-memory one
// in tests), which must outlive the call.
//
// Thread-safety: no lock; calls may run in parallel from any thread.
#ifndef KORVANA_CORE_STORE_XML_ARCHIVE_H_
#define KORVANA_CORE_STORE_XML_ARCHIVE_H_

#include <optional>
#include <string>

#include "port/env.h"
#include "port/status.h"
#include "port/status_or.h"

namespace korvana::store {

inline constexpr const char* kXmlArchiveRoot = "storage/xmls";

// Empty when `name` can be a file or directory name on every system the agent
// runs on (a company id names its archive directory); otherwise why not, in
// Portuguese: empty, "." or "..", longer than 255 bytes, a slash, backslash,
// colon or one of * ? " < > |, a control character (NUL included), a space or
// dot at the end, or a device name Windows reserves (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, with or without an extension, in any case).
std::string plain_file_name_problem(const std::string& name);

// Writes the decoded `xml_base64` to the archive through `env` and returns
// the written file's path, or nothing:
//  - an empty company id, access key or Base64 text, or a company id or file
//    name that is not a single plain file-name component (a slash, backslash,
//    colon or NUL, or "." / ".."): nothing is created, written or printed;
//  - Base64 text that does not decode, or a file that cannot be written: the
//    line "Erro ao salvar XML no disco: {error}" goes to standard output, the
//    company directory stays, no file is written.
// A company directory that cannot be created is the Status of the failure
// (the caller answers it).
StatusOr<std::optional<std::string>> salvar_xml_em_disco(Env* env, const std::string& company_id,
                                               const std::string& access_key,
                                               const std::string& xml_base64,
                                               std::optional<std::string> event_type = {},
                                               std::optional<std::string> sequence = {});

// One archive file ready to be written: its path and decoded content.
struct ArquivoXml {
  std::string path;
  std::string bytes;
};

// The steps of salvar_xml_em_disco before the write, with the same rules:
// nothing for names that are empty or not plain, the company directory
// created through `env` (the Status of the failure when it cannot be), and
// the line printed and nothing returned when the Base64 text does not decode.
StatusOr<std::optional<ArquivoXml>> preparar_xml_em_disco(Env* env, const std::string& company_id,
                                                const std::string& access_key,
                                                const std::string& xml_base64,
                                                std::optional<std::string> event_type = {},
                                                std::optional<std::string> sequence = {});

// Writes the file through `env`, flushed to disk when `duravel`.
Status gravar_xml(Env* env, const ArquivoXml& arquivo, bool duravel);

// Prints "Erro ao salvar XML no disco: {erro}" on standard output.
void avisar_falha_xml(const std::string& erro);

}  // namespace korvana::store

#endif  // KORVANA_CORE_STORE_XML_ARCHIVE_H_
