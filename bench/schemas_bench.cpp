// Schema costs on the record path: compiling a realistic record schema, and
// validating valid and invalid records against it. The reference beside them
// is a hand-written check of the same rules on the same data (the floor a
// generic validator can approach); read the figures as ratios.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>

#include "platform/json/json.h"
#include "schemas/jsonschema/schema.h"

namespace {

namespace js = palimor::schemas::jsonschema;
namespace json = palimor::platform::json;

// handCheck repeats rules from this schema in code, and kValid and kInvalid are written against
// it. A change to a rule here has to be carried over to them, or the two sides stop measuring the
// same work. Unknown keys are forbidden at the top level only; owner and the items elements do not
// set additionalProperties.
constexpr std::string_view kSchema = R"({
  "type": "object",
  "required": ["id", "title", "status", "owner", "items"],
  "additionalProperties": false,
  "properties": {
    "id": {"type": "string", "pattern": "^[a-z0-9-]{8,40}$"},
    "title": {"type": "string", "minLength": 1, "maxLength": 200},
    "body": {"type": "string", "maxLength": 10000},
    "status": {"enum": ["open", "in-progress", "done", "archived"]},
    "priority": {"type": "integer", "minimum": 0, "maximum": 5},
    "score": {"type": "number", "minimum": 0},
    "done": {"type": "boolean"},
    "tags": {"type": "array", "items": {"type": "string", "maxLength": 32}, "uniqueItems": true, "maxItems": 20},
    "due": {"type": ["string", "null"], "format": "date"},
    "owner": {
      "type": "object",
      "required": ["name", "email"],
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "email": {"type": "string", "format": "email"},
        "age": {"type": "integer", "minimum": 0}
      }
    },
    "items": {
      "type": "array",
      "items": {
        "type": "object",
        "required": ["n", "text"],
        "properties": {"n": {"type": "integer", "minimum": 1}, "text": {"type": "string", "minLength": 1}}
      }
    },
    "version": {"type": "integer"}
  }
})";

// Uses all twelve properties of the schema, so no property rule is passed over because its key is
// absent. The id has 18 characters, within the 8 to 40 that the pattern allows.
constexpr std::string_view kValid = R"({"id":"3f1c2a9e-8b7d-4e6f","title":"Weekly planning","body":"Agenda and notes.",)"
                                    R"("status":"in-progress","priority":3,"score":0.5,"done":false,)"
                                    R"("tags":["work","planning","q3"],"due":"2024-05-31",)"
                                    R"("owner":{"name":"A. User","email":"a.user@example.com","age":41},)"
                                    R"("items":[{"n":1,"text":"first"},{"n":2,"text":"second"},{"n":3,"text":"third"}],)"
                                    R"("version":2})";

// Breaks many rules at once: capitals and a space in the id, an empty title, an unlisted status,
// priority 9 above 5, a repeated tag, a 30th of February, an email without an at sign, n = 0 below
// 1, an item without n, and an unknown key.
constexpr std::string_view kInvalid = R"({"id":"NOT VALID","title":"","status":"blocked","priority":9,)"
                                      R"("tags":["a","a"],"due":"2024-02-30",)"
                                      R"("owner":{"name":"A. User","email":"nope"},)"
                                      R"("items":[{"n":0,"text":"x"},{"text":""}],"extra":true})";

json::Value parse(std::string_view text) { return json::Parse(text).value(); }

void BM_Compile(benchmark::State& state) {
  // The schema text is parsed outside the loop, so the figure covers compiling alone, plus the
  // release of the compiled schema after each pass.
  const json::Value doc = parse(kSchema);
  for (auto _ : state) {
    auto s = js::Compile(doc);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Compile);

void validate(benchmark::State& state, std::string_view text, bool wantValid) {
  auto schema = js::Compile(parse(kSchema)).value();
  const json::Value data = parse(text);
  // One untimed run confirms the outcome first. The outer value() unwraps the call's result, and
  // what it holds is empty when the record conforms. For kInvalid it is not empty, so empty() is
  // false, equals wantValid, and the timing goes ahead.
  if (schema->Validate(data.as_object()).value().empty() != wantValid) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) {
    auto r = schema->Validate(data.as_object());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateValid(benchmark::State& state) { validate(state, kValid, true); }
void BM_ValidateInvalid(benchmark::State& state) { validate(state, kInvalid, false); }
BENCHMARK(BM_ValidateValid);
BENCHMARK(BM_ValidateInvalid);

// The same rules written out by hand (formats reduced to cheap checks), as
// the reference for the valid record.
bool handCheck(const json::Object& o, const RE2& idPattern) {
  // Stands for additionalProperties: false, and must list the same names as the top-level
  // properties in kSchema. A key missing here would make the check turn down a record that the
  // schema accepts.
  static constexpr std::string_view kKnown[] = {"id",   "title", "body", "status", "priority", "score",
                                                "done", "tags",  "due",  "owner",  "items",    "version"};
  for (const auto& kv : o) {
    bool known = false;
    for (auto k : kKnown) known = known || kv.key() == k;
    if (!known) return false;
  }
  // This has to come before the at() calls below, which throw on a missing key.
  for (auto k : {"id", "title", "status", "owner", "items"}) {
    if (!o.contains(k)) return false;
  }
  const auto* id = o.at("id").if_string();
  // PartialMatch looks for the pattern anywhere in the text, but the ^ and $ in idPattern make it
  // cover the whole id.
  if (id == nullptr || !RE2::PartialMatch(std::string_view(*id), idPattern)) return false;
  const auto* title = o.at("title").if_string();
  if (title == nullptr || title->empty() || title->size() > 200) return false;
  const auto* status = o.at("status").if_string();
  if (status == nullptr || (*status != "open" && *status != "in-progress" && *status != "done" && *status != "archived")) {
    return false;
  }
  if (const auto* p = o.if_contains("priority")) {
    // Accepts a number only if it is held as a double, so the 3 in kValid must leave json::Parse
    // as one. Boost's own parser stores 3 as an integer, and a tree from it would be refused here.
    if (!p->is_double() || p->get_double() < 0 || p->get_double() > 5) return false;
  }
  if (const auto* tags = o.if_contains("tags")) {
    const auto& a = tags->as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!a[i].is_string()) return false;
      // Compares each tag with those before it, which takes 0 + 1 + 2 = 3 comparisons for the
      // three tags of kValid. The work grows with the square of the count, which stays small at
      // the schema's limit of 20.
      for (std::size_t j = 0; j < i; ++j) {
        if (a[j] == a[i]) return false;
      }
    }
  }
  const auto& owner = o.at("owner").as_object();
  const auto* email = owner.if_contains("email");
  if (!owner.contains("name") || email == nullptr || !email->is_string() ||
      email->get_string().find('@') == boost::json::string::npos) {
    return false;
  }
  for (const auto& item : o.at("items").as_array()) {
    // if_object gives null for an element of another type, so the test for null must stay ahead of
    // the key lookups.
    const auto* io = item.if_object();
    if (io == nullptr || !io->contains("n") || !io->contains("text")) return false;
    if (io->at("n").as_double() < 1 || io->at("text").as_string().empty()) return false;
  }
  return true;
}

void BM_ValidateValidHandWritten(benchmark::State& state) {
  // Compiled once, outside the loop, just as validate() compiles its schema before timing. The
  // pattern must stay equal to the one for id in kSchema.
  RE2 idPattern("^[a-z0-9-]{8,40}$");
  const json::Value data = parse(kValid);
  // Ensures that the loop times a full pass through the rules; a record refused early would make
  // the reference look faster than it is.
  if (!handCheck(data.as_object(), idPattern)) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) {
    bool ok = handCheck(data.as_object(), idPattern);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateValidHandWritten);

}  // namespace

BENCHMARK_MAIN();
