// Checks the agent's answers against its OpenAPI 3.1 document
// (docs/openapi.json): SchemaProblem validates a JSON value against a JSON
// Schema 2020-12 schema of that document, AnswerProblem finds the response
// an answer must match (path, method, HTTP status, content type) and
// validates its body.
//
// The schema keywords understood are the subset the document uses: type
// (a name or a list of names; "integer" is a number without a fraction),
// properties, required, additionalProperties (false or a schema), items,
// enum, const, $ref within the document ("#/..."), oneOf, anyOf, allOf,
// minimum, maximum, minLength, maxLength, pattern (std::regex, ECMAScript,
// searched), and the annotations description, title, example, examples,
// format and default, which are ignored. Any other keyword is itself a
// problem, so the document cannot lean on something left unchecked.
//
// A problem is one line: the JSON path of the first mismatch ("$" is the
// whole value, "$.sefaz.cStat", "$.items[2]") and what is wrong there; ""
// when the value matches.
//
// OpenApiDocument is immutable once built; its methods may be called from
// any number of threads.
#ifndef KORVANA_TESTS_OPENAPI_OPENAPI_CHECK_H_
#define KORVANA_TESTS_OPENAPI_OPENAPI_CHECK_H_

#include <string>

#include "core/config/json.h"

namespace korvana::openapi {

class OpenApiDocument {
 public:
  explicit OpenApiDocument(Json document) : document_(std::move(document)) {}
  // The document in `path` (throws std::runtime_error when it cannot be read
  // or parsed).
  static OpenApiDocument Load(const std::string& path);
  // docs/openapi.json of the source tree the tests were built from.
  static const OpenApiDocument& Agent();

  const Json& json() const { return document_; }

  // `value` against `schema` (which may hold $refs into this document).
  std::string SchemaProblem(const Json& schema, const Json& value) const;

  // An answer of the agent: `status` to `method` `path` (the query, if any,
  // is left out) with `content_type` and `body`. A JSON answer is validated
  // against its response's schema; an answer of another media type must be
  // one the response lists. A path, method or status the document does not
  // list is a problem too.
  std::string AnswerProblem(const std::string& method, const std::string& path, int status,
                            const std::string& content_type, const std::string& body) const;

  // The response object of `method` `path` `status` ($ref resolved), or null.
  const Json* Response(const std::string& method, const std::string& path, int status) const;

 private:
  const Json& Resolve(const Json& schema) const;
  std::string Check(const Json& schema, const Json& value, const std::string& where,
                    int depth) const;

  Json document_;
};

}  // namespace korvana::openapi

#endif  // KORVANA_TESTS_OPENAPI_OPENAPI_CHECK_H_
