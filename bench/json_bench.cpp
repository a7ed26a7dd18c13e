// Record-path JSON costs: parsing and writing a 1 KiB record with our reader
// and writer, each beside Boost.JSON's own parse/serialize of the same text
// as the reference (read the figures as ratios).

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "platform/json/json.h"

namespace {

namespace json = palimor::platform::json;

std::string record() {
  std::string s = R"({"id":"3f1c2a9e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","data":{"title":"Weekly <planning> & notes",)"
                  R"("body":"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor )"
                  R"(incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud )"
                  R"(exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.","done":false,)"
                  R"("priority":3,"score":0.30000000000000004,"tags":["work","planning","caf\u00e9","q3"],)"
                  R"("owner":{"name":"A. User","email":"a.user@example.com","age":41},)"
                  R"("items":[{"n":1,"text":"first item"},{"n":2,"text":"second item"},)"
                  R"({"n":3,"text":"third item with a longer text to fill the record"}]},)"
                  R"("created_at":"2024-05-01T12:04:05+02:00","updated_at":"2024-05-01T12:09:00+02:00",)"
                  R"("schema_version":1})";
  for (int i = 0; s.size() < 1024; ++i) {
    // Inserting before the last character keeps the closing brace at the end, so the text stays a
    // valid object after each step. The counter keeps the keys distinct: pad0, pad1 and so on. The
    // loop stops at the first length of 1024 or more, so the result can run over by part of one
    // member.
    s.insert(s.size() - 1, ",\"pad" + std::to_string(i) + "\":\"xxxxxxxxxxxxxxxxxxxxxxxx\"");
  }
  return s;
}

void BM_ParseOurs(benchmark::State& state) {
  std::string text = record();
  for (auto _ : state) {
    // The parsed value is destroyed at the end of each pass, so the figure includes freeing the
    // tree, as it does in the Boost counterpart.
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOurs);

void BM_ParseBoostReference(benchmark::State& state) {
  std::string text = record();
  for (auto _ : state) {
    // The overload with an error code reports bad input through ec instead of throwing.
    boost::json::error_code ec;
    auto v = boost::json::parse(text, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBoostReference);

void BM_WriteOurs(benchmark::State& state) {
  // Parsing happens once, before the timed loop. BM_WriteBoostReference serializes a tree made by
  // the same json::Parse call, so the two differ only in the writer.
  auto v = json::Parse(record());
  for (auto _ : state) {
    std::string out = json::MarshalReply(*v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteOurs);

void BM_WriteIndentOurs(benchmark::State& state) {
  auto v = json::Parse(record());
  for (auto _ : state) {
    // Indent works on text, so this figure is the sum of Marshal and Indent.
    std::string out = json::Indent(json::Marshal(*v));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteIndentOurs);

void BM_WriteBoostReference(benchmark::State& state) {
  auto v = json::Parse(record());
  for (auto _ : state) {
    std::string out = boost::json::serialize(*v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteBoostReference);

void BM_CompactOurs(benchmark::State& state) {
  // Indenting first gives Compact whitespace to remove; record() on its own has none between
  // tokens.
  std::string text = json::Indent(record());
  for (auto _ : state) {
    std::string out = json::Compact(text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompactOurs);

}  // namespace

BENCHMARK_MAIN();
