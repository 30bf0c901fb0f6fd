// The XML archive: issued documents, authorized cancellations and authorized
// correction letters, one file each below storage/xmls/{companyId}/ in the
// working directory, holding the XML exactly as the fiscal service returned
// it (decoded from Base64).
//
// File names: {accessKey}.xml, {accessKey}-cancelamento.xml (event type
// "CANCELED"), {accessKey}-cce-{sequence}.xml or {accessKey}-cce.xml (event
// type "CCE" with or without a sequence). Each file is written atomically
// (temporary file in the company directory, fsync, rename); writing the same
// name again replaces the file, the last writer winning.
//
// Thread-safety: no lock; calls may run in parallel from any thread.
#ifndef KORVANA_API_FISCAL_ROUTES_XML_ARCHIVE_H_
#define KORVANA_API_FISCAL_ROUTES_XML_ARCHIVE_H_

#include <optional>
#include <string>

namespace korvana::fiscal_routes {

inline constexpr const char* kXmlArchiveRoot = "storage/xmls";

// Writes the decoded `xml_base64` to the archive and returns the written
// file's path, or nothing:
//  - an empty company id, access key or Base64 text, or a company id or file
//    name that is not a single plain file-name component (a slash, backslash,
//    colon or NUL, or "." / ".."): nothing is created, written or printed;
//  - Base64 text that does not decode, or a file that cannot be written: the
//    line "Erro ao salvar XML no disco: {error}" goes to standard output, the
//    company directory stays, no file is written.
// A company directory that cannot be created throws std::runtime_error.
std::optional<std::string> salvar_xml_em_disco(const std::string& company_id,
                                               const std::string& access_key,
                                               const std::string& xml_base64,
                                               std::optional<std::string> event_type = {},
                                               std::optional<std::string> sequence = {});

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_XML_ARCHIVE_H_
