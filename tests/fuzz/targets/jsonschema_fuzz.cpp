// The schema compiler and validator. The input is a schema document, a NUL
// byte, then the instance; without NUL the document is validated against
// itself. Compiling or validating never crashes, and the verdict of a
// compiled schema does not change between two runs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "platform/json/json.h"
#include "schemas/jsonschema/schema.h"

namespace json = palimor::platform::json;
namespace js = palimor::schemas::jsonschema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto nul = all.find('\0');
  std::string_view schemaText = all.substr(0, nul);
  std::string_view instanceText = nul == std::string_view::npos ? schemaText : all.substr(nul + 1);

  auto doc = json::Parse(schemaText);
  if (!doc) return 0;
  auto instance = json::Parse(instanceText);
  if (!instance) return 0;

  for (js::Draft d : {js::Draft::Draft4, js::Draft::Draft6, js::Draft::Draft7, js::Draft::Mixture}) {
    auto schema = d == js::Draft::Mixture ? js::Compile(*doc) : js::Compile(*doc, d);
    if (!schema) {
      FUZZ_CHECK(schema.error().Is(palimor::Kind::Invalid), schema.error().Message());
      continue;
    }
    auto first = (*schema)->Validate(*instance);
    auto second = (*schema)->Validate(*instance);
    FUZZ_CHECK(first.has_value() == second.has_value(), "validation verdict changed");
    if (!first) continue;
    FUZZ_CHECK(first->size() == second->size(), "error count changed");
    if (!first->empty()) {
      std::string msg = js::FailureMessage(*first);
      FUZZ_CHECK(msg.starts_with("schema validation failed:"), msg);
    }
  }
  return 0;
}
