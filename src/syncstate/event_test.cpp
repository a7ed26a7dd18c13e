/*
 * Pins down how an event becomes one JSON line and how that line is read back, along with app
 * domain naming, event order and the clock map's JSON. An Event goes through EncodeEvent to text,
 * and either DecodeEvent or the narrower ScanEventLine turns the text into fields again; the scan
 * may decline a line, but what it does return is checked against the decoder or the source event.
 * Log loading tries the scan first and falls back to the decoder, so a disagreement would put
 * wrong values in the index. The tests share no mutable state and can run in any order.
 */
#include "syncstate/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palimor::syncstate {
namespace {

TEST(AppDomainTest, FormsAndParsesAppDomains) {
  // White space at both ends goes before the prefix is added, so differently padded names share
  // one domain.
  EXPECT_EQ(AppDomain("  notes \t"), "app:notes");

  struct Case {
    const char* domain;
    const char* ns;
    bool ok;
  };
  // The prefix must stand at the very start and in lower case. The name after it is trimmed of
  // Unicode spaces too (U+00A0, U+3000), and one that is blank after trimming counts as no app at
  // all, with an empty name returned.
  constexpr Case cases[] = {
      {"app:notes", "notes", true},
      {"app: \tnotes  ", "notes", true},
      {"app:\u00a0notes\u3000", "notes", true},
      {"app:a/b", "a/b", true},
      {"app:", "", false},
      {"app:   ", "", false},
      {"system", "", false},
      {"xapp:notes", "", false},
      {"APP:notes", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto [ns, ok] = AppFromDomain(c.domain);
    EXPECT_EQ(ns, c.ns);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(EventCodecTest, EncodesFieldsInOrderAndCompactsOp) {
  Event e{"app:notes", "items", "r1", "{ \"b\" : [1.0, 2],\n \"a\": \"<x>\" }", 7, "n1", "u1"};
  auto line = EncodeEvent(e);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line,
            R"({"domain":"app:notes","collection":"items","recordId":"r1","op":{"b":[1.0,2],"a":"\u003cx\u003e"},)"
            R"("lamport":7,"nodeId":"n1","uuid":"u1"})");

  // Empty collection and record id are left out; an absent op is null.
  Event sys{"system", "", "", "", 1, "n1", "u2"};
  auto sysLine = EncodeEvent(sys);
  ASSERT_TRUE(sysLine);
  EXPECT_EQ(*sysLine, R"({"domain":"system","op":null,"lamport":1,"nodeId":"n1","uuid":"u2"})");
}

TEST(EventCodecTest, RejectsOpThatIsNotJson) {
  // Two spaces are refused although an empty op is accepted and written as null: only a
  // zero-length op means absent. The last row holds a complete object, so the text after it is
  // what fails.
  for (const char* op : {"{", "not json", "  ", "{\"a\":1} x"}) {
    SCOPED_TRACE(op);
    Event e{"system", "", "", op, 1, "n", "u"};
    auto r = EncodeEvent(e);
    EXPECT_FALSE(r);
  }
}

TEST(EventCodecTest, DecodeRoundTripsAndKeepsOpRaw) {
  // The op is already compact and its ampersand already escaped, so encoding leaves it alone and
  // the whole event can compare equal. An empty op would not survive this trip: it is written as
  // null and comes back as the text "null".
  Event e{"app:n", "c", "r", R"({"x":1.50,"y":"\u0026"})", kMaxLamport, "node", "uuid"};
  auto line = EncodeEvent(e);
  ASSERT_TRUE(line);
  auto back = DecodeEvent(*line);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, e);

  // Raw op text is kept as it came, white space and all; null is kept as null.
  auto spaced = DecodeEvent(R"({"domain":"d","op": { "a" : 1 } ,"lamport":2})");
  ASSERT_TRUE(spaced);
  // The kept text runs from brace to brace; the spaces around the value belong to the line and are
  // dropped.
  EXPECT_EQ(spaced->Op, R"({ "a" : 1 })");
  auto nullOp = DecodeEvent(R"({"domain":"d","op":null})");
  ASSERT_TRUE(nullOp);
  EXPECT_EQ(nullOp->Op, "null");
  auto noOp = DecodeEvent(R"({"domain":"d"})");
  ASSERT_TRUE(noOp);
  EXPECT_EQ(noOp->Op, "");
}

TEST(EventCodecTest, DecodeMatchesKeysLikeTheReader) {
  // Case-insensitive keys, the last occurrence wins, null leaves a field
  // unset, unknown keys are ignored, escapes are decoded.
  auto e = DecodeEvent(
      R"({"DOMAIN":"a","domain":"b","NodeID":"n","nodeId":null,"extra":{"x":[1]},)"
      R"("uuid":"u\u00e9\n","Lamport":3,"lamport":4,"recordid":"r"})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Domain, "b");
  // The later null does not clear the "n" set by the differently cased key before it.
  EXPECT_EQ(e->NodeID, "n");
  EXPECT_EQ(e->UUID, "u\xc3\xa9\n");
  EXPECT_EQ(e->Lamport, 4u);
  EXPECT_EQ(e->RecordID, "r");
}

TEST(EventCodecTest, DecodeErrors) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Form counts as well as value: 5.0 and 5e0 equal whole numbers but are still refused.
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold.
  constexpr Case cases[] = {
      {"fractional lamport", R"({"domain":"d","lamport":5.0})"},
      {"exponent lamport", R"({"domain":"d","lamport":5e0})"},
      {"negative lamport", R"({"domain":"d","lamport":-1})"},
      {"lamport over range", R"({"domain":"d","lamport":18446744073709551616})"},
      {"string lamport", R"({"domain":"d","lamport":"5"})"},
      {"number domain", R"({"domain":5})"},
      {"array", R"([1,2])"},
      {"truncated", R"({"domain":"d","lamp)"},
      {"trailing text", R"({"domain":"d"} x)"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeEvent(c.text);
    // ASSERT ends the test here, since the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(Kind::Invalid));
  }
  auto syntax = DecodeEvent(R"({"domain":"d",})");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Message(), "invalid character '}' looking for beginning of object key string");
}

TEST(EventOrderTest, SortsByLamportThenNodeThenUUID) {
  // Domain and op are the same throughout, so only the three sort keys decide. Lamport 10 must
  // come after 2, which a comparison as text would get wrong.
  std::vector<Event> events = {
      {"d", "", "", "1", 2, "b", "a"}, {"d", "", "", "1", 1, "z", "z"}, {"d", "", "", "1", 2, "a", "b"},
      {"d", "", "", "1", 2, "a", "a"}, {"d", "", "", "1", 10, "a", "a"},
  };
  SortEvents(events);
  std::vector<std::string> order;
  for (const auto& e : events) order.push_back(std::to_string(e.Lamport) + e.NodeID + e.UUID);
  EXPECT_EQ(order, (std::vector<std::string>{"1zz", "2aa", "2ab", "2ba", "10aa"}));
}

TEST(ClocksCodecTest, RoundTripAndDuplicates) {
  platform::json::Writer w;
  // The map is given with "system" first, yet the output starts with "app:a": keys are written in
  // sorted order.
  WriteClocks(w, ClockMap{{"system", {3, 2}}, {"app:a", {1, 1}}});
  EXPECT_EQ(w.str(),
            R"({"app:a":{"localLamport":1,"lastAppliedLamport":1},"system":{"localLamport":3,"lastAppliedLamport":2}})");
  auto back = DecodeClocks(w.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ClockMap{{"system", {3, 2}}, {"app:a", {1, 1}}}));

  // A repeated domain takes its last value whole; null gives a zero entry.
  auto dup = DecodeClocks(R"({"d":{"localLamport":5,"lastAppliedLamport":4},"d":{"localLamport":1},"z":null})");
  ASSERT_TRUE(dup) << dup.error().Message();
  // The second "d" has no lastAppliedLamport, so it becomes 0; the 4 from the first is not carried
  // over.
  EXPECT_EQ(*dup, (ClockMap{{"d", {1, 0}}, {"z", {0, 0}}}));

  EXPECT_FALSE(DecodeClocks(R"({"d":5})"));
  EXPECT_FALSE(DecodeClocks(R"({"d":{"localLamport":1.5}})"));
}

}  // namespace
}  // namespace palimor::syncstate

namespace palimor::syncstate {
namespace {

// A clock at the top of the range could only wrap when raised.
TEST(EventDecode, LamportAboveRangeIsRefused) {
  auto ok = DecodeEvent(R"({"domain":"system","lamport":9223372036854775807,"uuid":"u"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Lamport, kMaxLamport);
  // Both values, 2^63 and 2^64 - 1, fit an unsigned 64-bit integer, so parsing the number is not
  // enough to refuse them; the limit is kMaxLamport, 2^63 - 1.
  for (const char* text : {R"({"domain":"system","lamport":9223372036854775808,"uuid":"u"})",
                           R"({"domain":"system","lamport":18446744073709551615,"uuid":"u"})"}) {
    SCOPED_TRACE(text);
    auto bad = DecodeEvent(text);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(Kind::Invalid));
  }
}

// The start-up scan reads only the index fields; whatever it reads must be
// what the full reader reads, and any line it cannot be sure of is left to
// the full reader.
TEST(EventCodecTest, LineScanAgreesWithTheFullReaderOrStandsAside) {
  // The ops carry decoys: the first nests its own lamport, nodeId and uuid keys, and the last is a
  // string holding a closing brace. The scan has to step over the op to reach the event's own
  // fields.
  const Event written[] = {
      {"app:notes", "items", "r1", R"({"a":[1,{"lamport":2,"nodeId":"x","uuid":"y"}]})", 7, "n1", "u1"},
      {"system", "", "", "", 1, "n1", "u2"},
      {"system:entities", "sessions", "tok", R"({"deletedAt":"2024-01-01T00:00:00Z"})", kMaxLamport, "", "u3"},
      {"app:n", "", "", R"("}")", 0, "node", "uuid"},
  };
  for (const Event& e : written) {
    SCOPED_TRACE(e.UUID);
    auto line = EncodeEvent(e);
    ASSERT_TRUE(line);
    auto f = ScanEventLine(*line);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Domain, e.Domain);
    EXPECT_EQ(f->Collection, e.Collection);
    EXPECT_EQ(f->RecordID, e.RecordID);
    EXPECT_EQ(f->Lamport, e.Lamport);
    EXPECT_EQ(f->NodeID, e.NodeID);
    EXPECT_EQ(f->UUID, e.UUID);
  }
  // Escapes, other key orders or spacing, numbers the reader refuses or
  // reads otherwise, torn lines: all left to the full reader.
  const char* other[] = {
      R"({"domain":"app:\u006e","op":1,"lamport":1,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n","recordId":"caf\u00e9","op":1,"lamport":1,"nodeId":"n","uuid":"u"})",
      "{\"domain\":\"app:n\",\"recordId\":\"caf\xc3\xa9\",\"op\":1,\"lamport\":1,\"nodeId\":\"n\",\"uuid\":\"u\"}",
      R"({"domain":"app:n","op":1,"lamport":1,"uuid":"u","nodeId":"n"})",
      R"({"lamport":1,"domain":"app:n","op":1,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n","op":1,"lamport":01,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n","op":1,"lamport":9223372036854775808,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n","op":1,"lamport":-1,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n","op":1,"lamport":1.0,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n","op":,"lamport":1,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n", "op":1,"lamport":1,"nodeId":"n","uuid":"u"})",
      R"({"Domain":"app:n","op":1,"lamport":1,"nodeId":"n","uuid":"u"})",
      R"({"domain":"app:n","op":1,"lamport":1,"nodeId":"n","uuid":"u"} )",
      R"({"domain":"app:n","op":1,"lamport":1,"nodeId":"n","uuid":"u)",
      // Raw control bytes, in short and long texts.
      "{\"domain\":\"app:n\",\"collection\":\"a\tb\",\"op\":1,\"lamport\":1,\"nodeId\":\"n\",\"uuid\":\"u\"}",
      "{\"domain\":\"app:\x7f\",\"op\":1,\"lamport\":1,\"nodeId\":\"n\",\"uuid\":\"u\"}",
      "{\"domain\":\"app:n\",\"op\":1,\"lamport\":1,\"nodeId\":\"n\",\"uuid\":\"0f8fad5b-d9cb-469f-a165-7086772\x01" "950e\"}",
  };
  for (const char* line : other) {
    SCOPED_TRACE(line);
    auto f = ScanEventLine(line);
    // Declining is always acceptable here, as it costs only a full decode.
    if (!f) continue;
    // Only a form the full reader reads the same way may pass.
    auto e = DecodeEvent(line);
    ASSERT_TRUE(e) << "scanned a line the reader refuses";
    EXPECT_EQ(f->Lamport, e->Lamport);
    EXPECT_EQ(f->UUID, e->UUID);
  }
  // These rows must be declined outright: an escaped domain, uuid ahead of nodeId, a leading zero,
  // and 2^63. They are picked by position, so a row inserted before them shifts the indexes.
  EXPECT_FALSE(ScanEventLine(other[0]));
  EXPECT_FALSE(ScanEventLine(other[3]));
  EXPECT_FALSE(ScanEventLine(other[5]));
  EXPECT_FALSE(ScanEventLine(other[6]));
  // The last three rows hold the raw control bytes, so new rows belong above them. 0x7f is
  // declined although JSON allows it unescaped. The final literal is split after \x01 because a
  // hex escape would otherwise swallow the digits 950e.
  for (std::size_t i = std::size(other) - 3; i < std::size(other); ++i) EXPECT_FALSE(ScanEventLine(other[i])) << i;
}

}  // namespace
}  // namespace palimor::syncstate
