/*
 * Validates JSON values against schemas held in one parsed document, and HTTP answers against the
 * responses that document lists. AnswerProblem picks the response with Response, parses the body
 * and passes it with the schema to SchemaProblem, which starts the recursive Check at path "$".
 * Check stops at the first mismatch and returns "" for a match, so each level hands a non-empty
 * result straight up. Exceptions raised by an unusable schema become problem text in
 * SchemaProblem. The only state that changes between calls is the regex cache, which sits behind a
 * mutex.
 */
#include "tests/openapi/openapi_check.h"

#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace korvana::openapi {
namespace {

// Whether `s` matches the ECMAScript `pattern`. One check at a time: libstdc++
// compiles and matches a regex through the locale's ctype cache, which it
// fills with unsynchronised stores, and answers are checked from several
// threads at once.
// Each pattern is compiled once.
bool Matches(const std::string& s, const std::string& pattern) {
  static std::mutex mu;
  // Allocated once and never deleted, so the cache outlives static destruction at program exit.
  static std::map<std::string, std::regex>* compiled = new std::map<std::string, std::regex>;
  std::lock_guard<std::mutex> lock(mu);
  auto it = compiled->find(pattern);
  // A malformed pattern throws in the std::regex constructor before anything is inserted, so the
  // map holds only usable entries.
  if (it == compiled->end()) it = compiled->emplace(pattern, std::regex(pattern)).first;
  // A search, not a full match: "[0-9]+" accepts "a1", and only the anchors in "^[0-9]+$" make it
  // refuse.
  return std::regex_search(s, it->second);
}

// Keywords that only describe.
const std::set<std::string>& Annotations() {
  // These keys pass the keyword scan in Check and have no other effect, so text that breaks its
  // "format" still matches.
  static const std::set<std::string> keys = {"description", "title",   "example", "examples",
                                             "format",      "default", "$comment"};
  return keys;
}

// The keywords Check acts on. Adding a name here without code for it in Check would let schemas
// use it with nothing enforced.
const std::set<std::string>& Understood() {
  static const std::set<std::string> keys = {
      "type",    "properties", "required",  "additionalProperties",
      "items",   "enum",       "const",     "$ref",
      "oneOf",   "anyOf",      "allOf",     "minimum",
      "maximum", "minLength",  "maxLength", "pattern"};
  return keys;
}

// The integer test must come before is_number(), which is true for integers as well.
std::string TypeOf(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool HasType(const Json& v, const std::string& type) {
  const std::string actual = TypeOf(v);
  if (type == actual) return true;
  if (type == "number") return actual == "integer";
  // 2.0 is an integer to JSON Schema.
  if (type == "integer" && v.is_number_float()) {
    // Truncate and compare: 2.0 becomes 2 and matches, 1.5 becomes 1 and does not.
    const double d = v.get<double>();
    return d == static_cast<double>(static_cast<long long>(d));
  }
  return false;
}

// The length of UTF-8 text in code points, as JSON Schema counts it.
size_t CodePoints(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a character and are skipped, so "ção" is 5 bytes but
  // counts as 3.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Short(const Json& v) {
  std::string text = v.dump();
  // 77 bytes plus the three dots keep the result within 80.
  return text.size() > 80 ? text.substr(0, 77) + "..." : text;
}

std::string Media(const std::string& content_type) {
  // "text/html; charset=utf-8" gives "text/html"; without a ';' find returns npos and the whole
  // text is kept.
  std::string m = content_type.substr(0, content_type.find(';'));
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

}  // namespace

OpenApiDocument OpenApiDocument::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a syntax error yields a discarded value, which lets the error
  // below name the file.
  Json doc = Json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error(path + " is not JSON");
  return OpenApiDocument(std::move(doc));
}

const OpenApiDocument& OpenApiDocument::Agent() {
  // Initialised once even when several threads arrive together; if Load throws, the next call
  // tries again.
  static const OpenApiDocument* doc =
      new OpenApiDocument(Load(std::string(KORVANA_SOURCE_ROOT) + "/docs/openapi.json"));
  return *doc;
}

// Follows a chain of $refs to its end. The result refers into document_ or, without a $ref, to the
// argument itself, so the argument must outlive it.
const Json& OpenApiDocument::Resolve(const Json& schema) const {
  const Json* s = &schema;
  for (int hops = 0; s->is_object() && s->contains("$ref"); ++hops) {
    const Json& ref = (*s)["$ref"];
    // The hop limit ends a $ref chain that leads back to itself; hops 0 to 32 are followed and the
    // next one throws.
    if (!ref.is_string() || ref.get<std::string>().rfind("#/", 0) != 0 || hops > 32)
      throw std::runtime_error("unsupported $ref " + ref.dump());
    // Dropping the "#" leaves a JSON pointer: "#/components/schemas/N" becomes
    // "/components/schemas/N".
    const Json::json_pointer pointer(ref.get<std::string>().substr(1));
    if (!document_.contains(pointer)) throw std::runtime_error("$ref to nothing: " + ref.dump());
    s = &document_.at(pointer);
  }
  return *s;
}

std::string OpenApiDocument::SchemaProblem(const Json& schema, const Json& value) const {
  try {
    return Check(schema, value, "$", 0);
  } catch (const std::exception& e) {
    return std::string("$: the schema cannot be used: ") + e.what();
  }
}

std::string OpenApiDocument::Check(const Json& schema_in, const Json& v, const std::string& at,
                                   int depth) const {
  // A schema that reaches itself through allOf never moves deeper into the value, so only this
  // count ends the recursion.
  if (depth > 64) return at + ": schema nested too deep (a $ref loop?)";
  if (schema_in.is_boolean()) return schema_in.get<bool>() ? "" : at + ": nothing is allowed here";
  if (!schema_in.is_object()) return at + ": the schema is not an object";
  // Resolve swaps the whole object for its target, so keywords beside $ref would be dropped
  // unchecked.
  if (schema_in.contains("$ref") && schema_in.size() > 1)
    return at + ": $ref beside other keywords is not supported";
  const Json& schema = Resolve(schema_in);
  // Runs before the value is looked at, so an unknown keyword is reported even where it would not
  // apply to this value.
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!Understood().count(it.key()) && !Annotations().count(it.key()))
      return at + ": schema keyword \"" + it.key() + "\" is not supported by this checker";
  }
  if (schema.contains("type")) {
    const Json& t = schema["type"];
    bool ok = false;
    if (t.is_string()) ok = HasType(v, t.get<std::string>());
    // For a single type name this loops over an empty array and leaves `ok` as set above.
    for (const Json& one : t.is_array() ? t : Json::array())
      ok = ok || HasType(v, one.get<std::string>());
    if (!ok) return at + ": expected " + t.dump() + ", got " + TypeOf(v) + " " + Short(v);
  }
  if (schema.contains("const") && schema["const"] != v)
    return at + ": expected " + schema["const"].dump() + ", got " + Short(v);
  if (schema.contains("enum")) {
    bool found = false;
    for (const Json& e : schema["enum"]) found = found || e == v;
    if (!found) return at + ": " + Short(v) + " is not one of " + schema["enum"].dump();
  }
  // Bounds concern numbers only: with type ["integer","null"] and minimum 1, null passes. Both
  // bounds are inclusive.
  if (v.is_number()) {
    const double d = v.get<double>();
    if (schema.contains("minimum") && d < schema["minimum"].get<double>())
      return at + ": " + Short(v) + " is below the minimum " + schema["minimum"].dump();
    if (schema.contains("maximum") && d > schema["maximum"].get<double>())
      return at + ": " + Short(v) + " is above the maximum " + schema["maximum"].dump();
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (schema.contains("minLength") && CodePoints(s) < schema["minLength"].get<size_t>())
      return at + ": text shorter than " + schema["minLength"].dump();
    if (schema.contains("maxLength") && CodePoints(s) > schema["maxLength"].get<size_t>())
      return at + ": text longer than " + schema["maxLength"].dump();
    if (schema.contains("pattern") && !Matches(s, schema["pattern"].get<std::string>()))
      return at + ": " + Short(v) + " does not match " + schema["pattern"].dump();
  }
  if (v.is_object()) {
    // Only presence counts here; a property holding null still satisfies "required".
    for (const Json& key : schema.value("required", Json::array())) {
      if (!v.contains(key.get<std::string>()))
        return at + ": required property " + key.dump() + " is missing";
    }
    const Json properties = schema.value("properties", Json::object());
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string where = at + "." + it.key();
      if (properties.contains(it.key())) {
        std::string p = Check(properties[it.key()], it.value(), where, depth + 1);
        if (!p.empty()) return p;
      } else if (schema.contains("additionalProperties")) {
        // Reached only for names not in "properties". Without this keyword such extra properties
        // are accepted.
        const Json& extra = schema["additionalProperties"];
        if (extra.is_boolean() && !extra.get<bool>()) return where + ": property not allowed here";
        std::string p = Check(extra, it.value(), where, depth + 1);
        if (!p.empty()) return p;
      }
    }
  }
  if (v.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < v.size(); ++i) {
      std::string p = Check(schema["items"], v[i], at + "[" + std::to_string(i) + "]", depth + 1);
      if (!p.empty()) return p;
    }
  }
  for (const Json& sub : schema.value("allOf", Json::array())) {
    std::string p = Check(sub, v, at, depth + 1);
    if (!p.empty()) return p;
  }
  if (schema.contains("anyOf") || schema.contains("oneOf")) {
    const bool one = schema.contains("oneOf");
    const Json& subs = one ? schema["oneOf"] : schema["anyOf"];
    // Every alternative is tried even after a match, because oneOf must notice a second one; the
    // failures are kept for the message.
    int matched = 0;
    std::string problems;
    for (const Json& sub : subs) {
      std::string p = Check(sub, v, at, depth + 1);
      if (p.empty()) {
        ++matched;
      } else {
        problems += (problems.empty() ? "" : "; ") + p;
      }
    }
    if (matched == 0)
      return at + ": matches none of the " + (one ? "oneOf" : "anyOf") + " schemas (" + problems +
             ")";
    if (one && matched > 1) return at + ": matches more than one of the oneOf schemas";
  }
  return "";
}

const Json* OpenApiDocument::Response(const std::string& method, const std::string& path,
                                      int status) const {
  const Json& paths = document_["paths"];
  const std::string bare = path.substr(0, path.find('?'));
  if (!paths.contains(bare)) return nullptr;
  std::string m = method;
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // HEAD is looked up as GET.
  if (m == "head") m = "get";
  const Json& item = paths[bare];
  if (!item.contains(m) || !item[m].contains("responses")) return nullptr;
  const Json& responses = item[m]["responses"];
  const std::string code = std::to_string(status);
  const std::string xx = code.substr(0, 1) + "XX";
  // From the most specific key to the least: status 415 tries "415", then "4XX", then "default".
  for (const std::string& key : {code, xx, std::string("default")}) {
    if (responses.contains(key)) return &Resolve(responses[key]);
  }
  return nullptr;
}

std::string OpenApiDocument::AnswerProblem(const std::string& method, const std::string& path,
                                           int status, const std::string& content_type,
                                           const std::string& body) const {
  const std::string what = method + " " + path + " " + std::to_string(status);
  try {
    const Json* response = Response(method, path, status);
    if (!response) return what + ": not in the document";
    const Json content = response->value("content", Json::object());
    const std::string media = Media(content_type);
    // A response that lists no content requires an empty body, whatever content type came with it.
    if (content.empty())
      return body.empty() ? "" : what + ": an answer without content was expected";
    if (!content.contains(media))
      return what + ": media type \"" + media + "\" not in the document";
    // For other media types, being listed is enough; the body is not examined.
    if (media != "application/json") return "";
    const Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return what + ": the body is not JSON";
    if (!content[media].contains("schema")) return "";
    const std::string problem = SchemaProblem(content[media]["schema"], value);
    return problem.empty() ? "" : what + ": " + problem;
  } catch (const std::exception& e) {
    return what + ": " + e.what();
  }
}

}  // namespace korvana::openapi
