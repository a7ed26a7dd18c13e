// The JSON reader: any bytes give a value or an error, never a crash; a
// value read back from its own text is the same value, and the compactor's
// text of a valid input reads as the same value too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "platform/json/json.h"

namespace json = palimor::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  // The raw member/element views run their own scan over the same grammar.
  auto members = json::ObjectMembersRaw(text);
  auto elements = json::ArrayElementsRaw(text);
  auto top = json::ParseTopLevelMembers(text);
  if (!v) {
    // The raw views only scan, so a number out of double range passes them;
    // any other refusal is a syntax error they must share.
    FUZZ_CHECK(!top, "ParseTopLevelMembers accepted what Parse refused: " + v.error().Message());
    if (v.error().Message().find("out of range") == std::string::npos) {
      FUZZ_CHECK(!members && !elements, "raw views accepted what Parse refused: " + v.error().Message());
    }
    FUZZ_CHECK(v.error().Is(palimor::Kind::Invalid), v.error().Message());
    return 0;
  }
  std::string once = json::Marshal(*v);
  auto again = json::Parse(once);
  FUZZ_CHECK(again.has_value(), once);
  FUZZ_CHECK(json::Marshal(*again) == once, once);

  std::string compact = json::Compact(text);
  auto fromCompact = json::Parse(compact);
  FUZZ_CHECK(fromCompact.has_value(), compact);
  FUZZ_CHECK(json::Marshal(*fromCompact) == once, compact);

  (void)json::Indent(once);
  json::Writer w;
  w.Value(*v);
  FUZZ_CHECK(w.str() == once, w.str());
  return 0;
}
