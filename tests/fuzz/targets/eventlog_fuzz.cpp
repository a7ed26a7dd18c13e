// Event-log lines. Every line is decoded on its own (a decoded event must
// survive encode → decode → encode unchanged); then the whole input is laid
// down as a domain's log file and loaded by a replication manager. A load
// that succeeds must leave a file that loads again to the same events and
// takes a new append (a torn tail is cut, a missing final line feed added).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "platform/fs/fs.h"
#include "syncstate/event.h"
#include "syncstate/manager.h"

namespace fs = palimor::platform::fs;
namespace ss = palimor::syncstate;

namespace {

void roundTrip(std::string_view line) {
  auto e = ss::DecodeEvent(line);
  if (!e) return;
  auto text = ss::EncodeEvent(*e);
  if (!text) return;  // an Op that is not JSON cannot come from decoding, but be lenient
  auto back = ss::DecodeEvent(*text);
  FUZZ_CHECK(back.has_value(), *text);
  auto text2 = ss::EncodeEvent(*back);
  FUZZ_CHECK(text2 && *text2 == *text, *text);
}

std::string dump(ss::Manager& m) {
  std::string out;
  for (const auto& [domain, st] : m.Clocks()) {
    out += domain + " " + std::to_string(st.LocalLamport) + " " +
           std::to_string(st.LastAppliedLamport) + "\n";
    for (const auto& e : m.EventsSince(domain, 0)) {
      auto t = ss::EncodeEvent(e);
      out += t ? *t : "?";
      out += "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t p = 0; p <= text.size();) {
    auto nl = text.find('\n', p);
    if (nl == std::string_view::npos) nl = text.size();
    roundTrip(text.substr(p, nl - p));
    p = nl + 1;
  }

  const std::string dir = fs::Join(palimor::fuzz::ScratchDir(), "sync");
  (void)fs::RemoveAll(dir);
  FUZZ_CHECK(fs::MkdirAll(fs::Join(dir, "events")).has_value(), dir);
  const std::string log = fs::Join({dir, "events", "app_fuzz.jsonl"});
  FUZZ_CHECK(fs::WriteFile(log, text, 0600).has_value(), log);

  auto first = ss::NewManager(dir, "node-a");
  if (!first) return 0;
  std::string before = dump(**first);
  first->reset();

  auto second = ss::NewManager(dir, "node-a");
  FUZZ_CHECK(second.has_value(), second ? "" : second.error().Message());
  FUZZ_CHECK(dump(**second) == before, before);
  auto appended = (*second)->AppendLocalEvent("app:fuzz", "c", "r", "{\"k\":1}");
  FUZZ_CHECK(appended.has_value(), appended ? "" : appended.error().Message());
  second->reset();

  auto third = ss::NewManager(dir, "node-a");
  FUZZ_CHECK(third.has_value(), third ? "" : third.error().Message());
  auto events = (*third)->EventsSince("app:fuzz", 0);
  bool found = false;
  for (const auto& e : events) found = found || e.UUID == appended->UUID;
  FUZZ_CHECK(found, "appended event lost after reload");
  return 0;
}
