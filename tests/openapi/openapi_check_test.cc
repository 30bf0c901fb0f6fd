// The answer checker over the agent's own document: the answers the agent
// gives pass, answers that drift from it are caught at the right JSON path.
#include "tests/openapi/openapi_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace korvana::openapi {
namespace {

// Passes as it stands, so each failing case built from it differs from a valid answer only by its
// patch.
const char* kAuthorized =
    R"({"status":"authorized","accessKey":"41261212345678000195650010000010011123456780",)"
    R"("protocol":"141260000012345","xmlBase64":"PHg+",)"
    R"("totals":{"totalProducts":12.25,"totalDocument":12.25},)"
    R"("sefaz":{"cStat":100,"message":"Autorizado o uso da NF-e"},"warnings":[]})";

// The authorized emission answer with `patch` merged in (null removes a key).
std::string Edited(const char* patch) {
  Json answer = Json::parse(kAuthorized);
  // Objects merge key by key while arrays and scalars are replaced whole:
  // {"sefaz":{"message":null}} removes message and keeps cStat, and an empty object in the patch
  // changes nothing in an object it meets.
  answer.merge_patch(Json::parse(patch));
  return answer.dump();
}

// Sends each body through AnswerProblem for one fixed route, so method, path, status and media
// type are right and only the body decides. The failing cases quote the mismatch of the first
// oneOf schema, because Check joins the alternatives' problems in document order; reordering those
// schemas would change the expected texts.
TEST(OpenApiCheckTest, EmissionAnswersAgainstTheDocument) {
  const OpenApiDocument& doc = OpenApiDocument::Agent();
  struct Case {
    std::string body;
    const char* problem;  // "" when the answer must pass; else the start of the problem
  } cases[] = {
      {kAuthorized, ""},
      {Edited(R"({"status":"rejected","accessKey":"","xmlBase64":"","totals":{},)"
              R"("sefaz":{"cStat":225,"message":"Verifique"},"sentToSefaz":false})"),
       ""},
      {Edited(R"({"warnings":["Item 1: cClassTrib ausente"]})"), ""},
      {R"({"status":"error","message":"Verifique os seguintes dados"})", ""},
      // Missing required, at the top and inside.
      {Edited(R"({"sefaz":null})"),
       "$: matches none of the oneOf schemas ($: required property \"sefaz\""},
      {Edited(R"({"sefaz":{"message":null}})"),
       "$: matches none of the oneOf schemas ($.sefaz: required property \"message\""},
      {Edited(R"({"warnings":null})"),
       "$: matches none of the oneOf schemas ($: required property \"warnings\""},
      // Wrong type.
      {Edited(R"({"sefaz":{"cStat":"100"}})"),
       "$: matches none of the oneOf schemas ($.sefaz.cStat: expected \"integer\", got string"},
      // An unknown status value.
      {Edited(R"({"status":"aprovado"})"),
       "$: matches none of the oneOf schemas ($.status: \"aprovado\" is not one of"},
      // A property the record does not have.
      {Edited(R"({"chave":"x"})"),
       "$: matches none of the oneOf schemas ($.chave: property not allowed here"},
      // A totals object half there, an access key of another length.
      {Edited(R"({"totals":{"totalDocument":null}})"),
       "$: matches none of the oneOf schemas ($.totals: matches none"},
      {Edited(R"({"accessKey":"4126"})"),
       "$: matches none of the oneOf schemas ($.accessKey: \"4126\" does not match"},
      {Edited(R"({"sentToSefaz":true})"),
       "$: matches none of the oneOf schemas ($.sentToSefaz: expected false"},
  };
  for (const Case& c : cases) {
    // Adds the body to any failure message, which is what tells the cases of the loop apart.
    SCOPED_TRACE(c.body);
    const std::string problem =
        doc.AnswerProblem("POST", "/api/fiscal/emit", 200, "application/json", c.body);
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
      // message, such as the other alternatives' problems, may vary.
      EXPECT_EQ(problem.rfind(std::string("POST /api/fiscal/emit 200: ") + c.problem, 0), 0u)
          << problem;
    }
  }
}

// Varies the route, status and media type as well as the body. The cases with status 418, with GET
// on cancel and with the unknown path fail in the response lookup, before their body is parsed,
// while "<html>" sent as JSON gets as far as the parser.
TEST(OpenApiCheckTest, RoutesStatusesAndMediaTypes) {
  const OpenApiDocument& doc = OpenApiDocument::Agent();
  // One refusal body shared by passing and failing cases, so in the failing ones the route or
  // status is what is wrong.
  const std::string refusal = R"({"status":"error","message":"Empresa não carregada."})";
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;
    std::string body;
    const char* problem;
  } cases[] = {
      {"POST", "/api/fiscal/cancel", 400, "application/json", refusal, ""},
      {"POST", "/api/fiscal/cancel", 400, "text/html; charset=utf-8", "<html></html>", ""},
      {"POST", "/api/fiscal/cancel", 415, "text/html", "<html></html>", ""},
      {"GET", "/api/fiscal/pending?x=1", 200, "application/json", "{}", ""},
      {"POST", "/api/fiscal/cancel", 418, "application/json", refusal, "not in the document"},
      {"GET", "/api/fiscal/cancel", 200, "application/json", refusal, "not in the document"},
      {"POST", "/api/fiscal/nothing", 200, "application/json", refusal, "not in the document"},
      {"POST", "/api/fiscal/emit", 200, "text/plain", "x", "media type \"text/plain\""},
      {"POST", "/api/fiscal/emit", 200, "application/json", "<html>", "the body is not JSON"},
      // A cancellation answered with the emission's keys.
      {"POST", "/api/fiscal/cancel", 200, "application/json",
       R"({"status":"canceled","protocol":"1","xmlBase64":"","sefaz":{"cStat":135,"message":"ok"}})",
       "$: required property \"cancelProtocol\" is missing"},
      {"GET", "/api/fiscal/pending", 200, "application/json",
       R"({"id-1":{"status":"error","message":"m"},"id-2":{"status":"error"}})",
       "$.id-2: matches none of the oneOf schemas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const std::string problem = doc.AnswerProblem(c.method, c.path, c.status, c.type, c.body);
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // Searches anywhere in the text, since each problem begins with the method, path and status,
      // which these expectations leave out.
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

// Every example of the document passes this checker too: it understands
// every keyword the document uses, and agrees with the document's own test.
TEST(OpenApiCheckTest, EveryExampleOfTheDocumentPasses) {
  const OpenApiDocument& doc = OpenApiDocument::Agent();
  int checked = 0;
  // Held as const references, so operator[] reads the document and cannot insert keys; a key read
  // this way must exist.
  const Json& paths = doc.json()["paths"];
  for (auto p = paths.begin(); p != paths.end(); ++p) {
    for (auto op = p.value().begin(); op != p.value().end(); ++op) {
      std::string method = op.key();
      // Upper case only shapes the messages; Response lowers the method again before its lookup.
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const Json& responses = op.value()["responses"];
      for (auto r = responses.begin(); r != responses.end(); ++r) {
        // The status key must begin with digits: std::stoi throws on a key such as "default".
        const Json* response = doc.Response(method, p.key(), std::stoi(r.key()));
        // ASSERT rather than EXPECT, because the loop below dereferences the pointer.
        ASSERT_NE(response, nullptr) << method << " " << p.key() << " " << r.key();
        for (auto m = (*response)["content"].begin(); m != (*response)["content"].end(); ++m) {
          const Json& example = m.value()["example"];
          // A text example of another media type is the raw body itself. Under application/json
          // even a string has to be dumped, so that it keeps its quotes and parses as JSON.
          const std::string body = example.is_string() && m.key() != "application/json"
                                       ? example.get<std::string>()
                                       : example.dump();
          EXPECT_EQ(doc.AnswerProblem(method, p.key(), std::stoi(r.key()), m.key(), body), "");
          ++checked;
        }
      }
      // AnswerProblem covers responses only, so a request example is checked directly against its
      // schema.
      if (op.value().contains("requestBody")) {
        const Json& media = op.value()["requestBody"]["content"]["application/json"];
        EXPECT_EQ(doc.SchemaProblem(media["schema"], media["example"]), "")
            << method << " " << p.key() << " request";
      }
    }
  }
  // Keeps the test from passing when the loops found no example at all.
  EXPECT_GT(checked, 0);
}

// Runs small schemas of its own through SchemaProblem, so the results do not depend on the agent's
// document. L reaches N through a $ref inside items, which covers references met during the
// recursion as well as at the top.
TEST(OpenApiCheckTest, KeywordsOfTheSubset) {
  const OpenApiDocument doc(Json::parse(R"({"components":{"schemas":{
      "N": {"type":["integer","null"],"minimum":1,"maximum":9},
      "L": {"type":"array","items":{"$ref":"#/components/schemas/N"}},
      "A": {"anyOf":[{"type":"string","pattern":"^[0-9]+$"},{"const":true}]},
      "T": {"type":"string","minLength":2,"maxLength":3,"format":"ignored"},
      "O": {"type":"object","additionalProperties":{"type":"string"}}}}})"));
  // Wraps a name as {"$ref":"#/components/schemas/L"}, so each case goes through Resolve. The name
  // X has no schema, which makes Resolve throw and shows that SchemaProblem turns this into text.
  const auto ref = [](const char* name) {
    return Json{{"$ref", std::string("#/components/schemas/") + name}};
  };
  // Some passing values sit on an edge: 2.0 counts as an integer, null skips the bounds of N, 9
  // equals its maximum, and "ção" has 3 code points in 5 bytes, just within maxLength 3.
  struct Case {
    const char* schema;
    const char* value;
    const char* problem;
  } cases[] = {
      {"L", "[1, null, 9, 2.0]", ""},
      {"L", "[1, 10]", "$[1]: 10 is above the maximum 9"},
      {"L", "[0]", "$[0]: 0 is below the minimum 1"},
      {"L", "[1.5]", "$[0]: expected [\"integer\",\"null\"], got number"},
      {"A", "\"123\"", ""},
      {"A", "true", ""},
      {"A", "\"12a\"", "$: matches none of the anyOf schemas"},
      {"T", "\"ção\"", ""},
      {"T", "\"c\"", "$: text shorter than 2"},
      {"T", "\"abcd\"", "$: text longer than 3"},
      {"O", R"({"a":"x","b":1})", "$.b: expected \"string\", got integer"},
      {"X", "1", "$: the schema cannot be used: $ref to nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    const std::string problem = doc.SchemaProblem(ref(c.schema), Json::parse(c.value));
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
  }
  // A keyword the checker does not know is a problem, not a silent pass.
  EXPECT_EQ(
      doc.SchemaProblem(Json::parse(R"({"type":"object","minProperties":1})"), Json::object()),
      "$: schema keyword \"minProperties\" is not supported by this checker");
}

}  // namespace
}  // namespace korvana::openapi
