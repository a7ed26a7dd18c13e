// Our validator against a widely used third-party one on the same record
// schema and data as schemas_bench (benchmark-only dependency; the product
// never links it). Read the figures as ratios of validations per second.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "platform/json/json.h"
#include "schemas/jsonschema/schema.h"

namespace {

namespace js = palimor::schemas::jsonschema;
namespace json = palimor::platform::json;

// 12 properties, a nested object, an array of objects, a pattern, an enum, required.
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

// Meets the whole schema, and has to keep doing so: both validators check it once before timing
// and skip the benchmark if they refuse it. For example, the id has 18 characters (8+1+4+1+4),
// inside the pattern's 8 to 40, and the three tags differ, as uniqueItems demands.
constexpr std::string_view kValid = R"({"id":"3f1c2a9e-8b7d-4e6f","title":"Weekly planning","body":"Agenda and notes.",)"
                                    R"("status":"in-progress","priority":3,"score":0.5,"done":false,)"
                                    R"("tags":["work","planning","q3"],"due":"2024-05-31",)"
                                    R"("owner":{"name":"A. User","email":"a.user@example.com","age":41},)"
                                    R"("items":[{"n":1,"text":"first"},{"n":2,"text":"second"},{"n":3,"text":"third"}],)"
                                    R"("version":2})";

// Breaks many rules at once, so that collecting errors is a real part of the work: capitals and a
// space in the id, an empty title, a status outside the enum, priority 9 above 5, a repeated tag,
// 30 February, an item with n 0, one without n, and an undeclared property. Leaving out body,
// score, done and version is no error, since none is required.
constexpr std::string_view kInvalid = R"({"id":"NOT VALID","title":"","status":"blocked","priority":9,)"
                                      R"("tags":["a","a"],"due":"2024-02-30",)"
                                      R"("owner":{"name":"A. User","email":"nope"},)"
                                      R"("items":[{"n":0,"text":"x"},{"text":""}],"extra":true})";

// Parses and compiles before the loop, so the timing covers validation alone.
void ours(benchmark::State& state, std::string_view text, bool wantValid) {
  auto schema = js::Compile(json::Parse(kSchema).value()).value();
  const json::Value data = json::Parse(text).value();
  // An empty error list means the data is valid. For kInvalid the list has entries, empty() is
  // false and equals wantValid, so the run goes on; a wrong verdict would make the figures
  // meaningless.
  if (schema->Validate(data.as_object()).value().empty() != wantValid) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) {
    auto r = schema->Validate(data.as_object());
    // Without this the compiler could drop a result that nothing reads, and the validation with
    // it.
    benchmark::DoNotOptimize(r);
  }
  // One validation per iteration, so items per second reads as validations per second.
  state.SetItemsProcessed(state.iterations());
}

// The reference library throws on bad schemas; the schema here is fixed, so a
// throw is a broken benchmark and ends it.
void reference(benchmark::State& state, std::string_view text, bool wantValid, bool collectErrors) {
  const boost::json::value schemaDoc = boost::json::parse(kSchema);
  const boost::json::value data = boost::json::parse(text);
  valijson::Schema schema;
  valijson::SchemaParser parser;
  parser.populateSchema(valijson::adapters::BoostJsonAdapter(schemaDoc), schema);
  valijson::Validator validator;
  valijson::adapters::BoostJsonAdapter target(data);
  // With no results object the library stops at the first failure, which is enough to check the
  // verdict.
  if (validator.validate(schema, target, nullptr) != wantValid) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) {
    // A fresh object per pass keeps errors from piling up across iterations. Building and
    // destroying it is timed, just as the lifetime of r is in ours.
    valijson::ValidationResults results;
    bool ok = validator.validate(schema, target, collectErrors ? &results : nullptr);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations());
}

// BENCHMARK registers functions that take just the state, so these wrappers bind the text and the
// expected verdict.
void BM_OursValid(benchmark::State& state) { ours(state, kValid, true); }
void BM_ReferenceValid(benchmark::State& state) { reference(state, kValid, true, true); }
// Ours always collects every error with its message, so the reference collects too.
void BM_OursInvalid(benchmark::State& state) { ours(state, kInvalid, false); }
void BM_ReferenceInvalid(benchmark::State& state) { reference(state, kInvalid, false, true); }
// Benchmarks are reported in registration order by default, which puts the two figures of a ratio
// next to each other.
BENCHMARK(BM_OursValid);
BENCHMARK(BM_ReferenceValid);
BENCHMARK(BM_OursInvalid);
BENCHMARK(BM_ReferenceInvalid);

}  // namespace

// Expands to main, which has to stay outside the unnamed namespace to be the program's entry
// point.
BENCHMARK_MAIN();
