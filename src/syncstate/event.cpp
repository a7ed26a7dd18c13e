#include "syncstate/event.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "platform/text/text.h"

namespace palimor::syncstate {

namespace json = platform::json;

namespace {

constexpr std::string_view kAppPrefix = "app:";

std::string_view kindOfRaw(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error typeError(std::string_view raw, std::string_view field, std::string_view want) {
  return Error::New("cannot decode " + std::string(kindOfRaw(raw)) + " into field " + std::string(field) +
                        " of type " + std::string(want),
                    Kind::Invalid);
}

// Keeps the first type error; later fields are still read, as the reader does.
struct firstError {
  std::optional<Error> err;
  void Note(Error e) {
    if (!err) err = std::move(e);
  }
};

// A string field from its raw JSON text. Plain ASCII without escapes is
// taken as it stands; anything else goes through the full reader.
bool readString(std::string_view raw, std::string_view field, std::string& out, firstError& fe) {
  if (raw.front() == 'n') return true;  // null leaves the field unset
  if (raw.front() != '"') {
    fe.Note(typeError(raw, field, "string"));
    return false;
  }
  std::string_view body = raw.substr(1, raw.size() - 2);
  bool plain = std::all_of(body.begin(), body.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '\\';
  });
  if (plain) {
    out.assign(body);
    return true;
  }
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) {
    fe.Note(typeError(raw, field, "string"));
    return false;
  }
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

// Unsigned integer fields take only integer literals within range.
bool readUint(std::string_view raw, std::string_view field, std::uint64_t& out, firstError& fe) {
  if (raw.front() == 'n') return true;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size() || raw.front() == '-') {
    fe.Note(typeError(raw, field, "uint64"));
    return false;
  }
  out = v;
  return true;
}

// Checks that Op is one valid JSON value, as the writer's splice requires.
Result<void> validRaw(std::string_view raw) {
  std::size_t i = raw.find_first_not_of(" \t\r\n");
  char first = i == std::string_view::npos ? '\0' : raw[i];
  if (first == '{') {
    RETURN_IF_ERROR_RAW(json::ObjectMembersRaw(raw));
  } else if (first == '[') {
    RETURN_IF_ERROR_RAW(json::ArrayElementsRaw(raw));
  } else {
    RETURN_IF_ERROR_RAW(json::Parse(raw));
  }
  return {};
}

}  // namespace

std::string AppDomain(std::string_view ns) {
  return std::string(kAppPrefix) + std::string(platform::text::TrimSpace(ns));
}

std::pair<std::string, bool> AppFromDomain(std::string_view domain) {
  if (!domain.starts_with(kAppPrefix)) return {"", false};
  std::string_view ns = platform::text::TrimSpace(domain.substr(kAppPrefix.size()));
  if (ns.empty()) return {"", false};
  return {std::string(ns), true};
}

std::uint64_t PullCursorAfter(const std::vector<Event>& page, std::string_view domain, bool more) {
  std::uint64_t highest = 0;
  for (const auto& e : page) {
    if (e.Domain == domain) highest = std::max(highest, e.Lamport);
  }
  if (more && highest > 0) --highest;
  return highest;
}

bool EventLess(const Event& a, const Event& b) {
  return std::tie(a.Lamport, a.NodeID, a.UUID) < std::tie(b.Lamport, b.NodeID, b.UUID);
}

void SortEvents(std::vector<Event>& events) { std::sort(events.begin(), events.end(), EventLess); }

namespace {

void writeEventHead(json::Writer& w, const Event& e) {
  w.BeginObject();
  w.Key("domain");
  w.String(e.Domain);
  if (!e.Collection.empty()) {
    w.Key("collection");
    w.String(e.Collection);
  }
  if (!e.RecordID.empty()) {
    w.Key("recordId");
    w.String(e.RecordID);
  }
  w.Key("op");
  w.Raw(e.Op);
}

}  // namespace

void WriteEvent(json::Writer& w, const Event& e) {
  writeEventHead(w, e);
  w.Key("lamport");
  w.Uint(e.Lamport);
  w.Key("nodeId");
  w.String(e.NodeID);
  w.Key("uuid");
  w.String(e.UUID);
  w.EndObject();
}

Result<std::string> EncodeEvent(const Event& e) {
  ASSIGN_OR_RETURN_RAW(std::string line, EncodeEventHead(e));
  AppendEventTail(line, e);
  return line;
}

Result<std::string> EncodeEventHead(const Event& e) {
  if (!e.Op.empty()) RETURN_IF_ERROR_RAW(validRaw(e.Op));
  json::Writer w;
  writeEventHead(w, e);
  return w.Take();
}

void AppendEventTail(std::string& line, const Event& e) {
  line += ",\"lamport\":";
  line += std::to_string(e.Lamport);
  line += ",\"nodeId\":";
  json::AppendString(line, e.NodeID);
  line += ",\"uuid\":";
  json::AppendString(line, e.UUID);
  line += '}';
}

namespace {

// Text the reader takes as it stands: printable ASCII, no quote or escape.
// Sixteen bytes a step: the start-up scan runs it over every id of every
// line. Bytes up to limit may be read; a short text is then one step too.
bool plainText(std::string_view s, const char* limit) {
  using bytes16 = signed char __attribute__((vector_size(16)));
  // Each lane all ones when its byte is plain (bytes from 0x80 are negative).
  auto plainLanes = [](const char* p) {
    bytes16 c;
    std::memcpy(&c, p, 16);
    return (c > 0x1F) & (c != 0x7F) & (c != '"') & (c != '\\');
  };
  auto all = [](bytes16 ok) {
    std::uint64_t halves[2];
    std::memcpy(halves, &ok, 16);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
  };
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (!all(plainLanes(p + i))) return false;
    }
    // The last sixteen bytes, some of them checked already.
    return i == n || all(plainLanes(p + n - 16));
  }
  if (limit - p >= 16) {
    static constexpr bytes16 kLane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return all(plainLanes(p) | (kLane >= static_cast<signed char>(n)));
  }
  return std::all_of(p, p + n, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '\\' && c != '"';
  });
}

// Whether the literal's bytes stand at p; its length is a constant, so the
// compare needs no call.
template <std::size_t N>
bool literalAt(const char* p, const char (&lit)[N]) {
  return std::memcmp(p, lit, N - 1) == 0;
}

}  // namespace

std::optional<EventLineFields> ScanEventLine(std::string_view line) {
  const char* p = line.data();
  const char* end = p + line.size();
  // The text after p up to its closing quote, when plain; p moves past it.
  auto quoted = [&](const char*& at) -> std::optional<std::string_view> {
    const auto* close = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
    if (close == nullptr) return std::nullopt;
    std::string_view text(at, static_cast<std::size_t>(close - at));
    if (!plainText(text, end)) return std::nullopt;
    at = close + 1;
    return text;
  };
  EventLineFields f;
  if (end - p < 11 || !literalAt(p, "{\"domain\":\"")) return std::nullopt;
  p += 11;
  auto domain = quoted(p);
  if (!domain) return std::nullopt;
  f.Domain = *domain;
  if (end - p >= 14 && literalAt(p, ",\"collection\":")) {
    if (end - p < 15 || p[14] != '"') return std::nullopt;
    p += 15;
    auto c = quoted(p);
    if (!c) return std::nullopt;
    f.Collection = *c;
  }
  if (end - p >= 12 && literalAt(p, ",\"recordId\":")) {
    if (end - p < 13 || p[12] != '"') return std::nullopt;
    p += 13;
    auto r = quoted(p);
    if (!r) return std::nullopt;
    f.RecordID = *r;
  }
  if (end - p < 6 || !literalAt(p, ",\"op\":")) return std::nullopt;
  p += 6;
  // The rest is op, then the three members the writer puts last, read from
  // the end: `,"lamport":N,"nodeId":"X","uuid":"U"}`.
  if (end - p < 1 || end[-1] != '}') return std::nullopt;
  const char* q = end - 1;
  // Backward over `,"key":"text"` ending at q (head is `,"key":`); q moves
  // before it.
  auto quotedBack = [&]<std::size_t N>(const char(&head)[N]) -> std::optional<std::string_view> {
    constexpr std::ptrdiff_t kHead = N - 1;
    if (q - p < 2 || q[-1] != '"') return std::nullopt;
    const char* close = q - 1;
    const auto* open = static_cast<const char*>(::memrchr(p, '"', static_cast<std::size_t>(close - p)));
    if (open == nullptr) return std::nullopt;
    std::string_view text(open + 1, static_cast<std::size_t>(close - open - 1));
    if (!plainText(text, end)) return std::nullopt;
    if (open - p < kHead || !literalAt(open - kHead, head)) return std::nullopt;
    q = open - kHead;
    return text;
  };
  auto uuid = quotedBack(",\"uuid\":");
  if (!uuid) return std::nullopt;
  auto node = quotedBack(",\"nodeId\":");
  if (!node) return std::nullopt;
  f.UUID = *uuid;
  f.NodeID = *node;
  const char* digits = q;
  while (digits > p && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  const auto n = static_cast<std::size_t>(q - digits);
  // JSON numbers have no leading zeros; such a line goes to the full reader.
  if (n == 0 || n > 20 || (n > 1 && *digits == '0')) return std::nullopt;
  auto [at, ec] = std::from_chars(digits, q, f.Lamport);
  if (ec != std::errc() || at != q || f.Lamport > kMaxLamport) return std::nullopt;
  constexpr std::ptrdiff_t kLamport = 11;  // `,"lamport":`
  // An op is one value: never nothing between its key and the lamport.
  if (digits - p <= kLamport || !literalAt(digits - kLamport, ",\"lamport\":")) return std::nullopt;
  return f;
}

Result<Event> DecodeEvent(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  Event e;
  firstError fe;
  for (const auto& [key, raw] : members) {
    if (json::KeyMatches(key, "domain")) {
      readString(raw, "domain", e.Domain, fe);
    } else if (json::KeyMatches(key, "collection")) {
      readString(raw, "collection", e.Collection, fe);
    } else if (json::KeyMatches(key, "recordId")) {
      readString(raw, "recordId", e.RecordID, fe);
    } else if (json::KeyMatches(key, "op")) {
      e.Op.assign(raw);
    } else if (json::KeyMatches(key, "lamport")) {
      readUint(raw, "lamport", e.Lamport, fe);
    } else if (json::KeyMatches(key, "nodeId")) {
      readString(raw, "nodeId", e.NodeID, fe);
    } else if (json::KeyMatches(key, "uuid")) {
      readString(raw, "uuid", e.UUID, fe);
    }
  }
  if (fe.err) return Fail(*fe.err);
  // Leaves room above every clock so that raising one can never wrap to 0.
  if (e.Lamport > kMaxLamport) {
    return Fail(Error::New("lamport " + std::to_string(e.Lamport) + " out of range", Kind::Invalid));
  }
  return e;
}

Result<void> CheckRemoteEvent(const Event& e) {
  const std::string which = "event " + Quote(e.UUID);
  if (e.Lamport > kMaxRemoteLamport) {
    return Fail(Error::New(which + ": lamport " + std::to_string(e.Lamport) + " exceeds " +
                               std::to_string(kMaxRemoteLamport),
                           Kind::Validation));
  }
  if (e.Op.empty()) return {};
  const bool appSnapshot = AppFromDomain(e.Domain).second && e.RecordID.empty();
  const std::size_t limit = json::kMaxNesting + (appSnapshot ? kSnapshotRecordNesting : 0);
  if (auto r = json::CheckNesting(e.Op, limit); !r) {
    return Fail(Error::New(which + ": op: " + r.error().Message(), Kind::Validation));
  }
  return {};
}

void WriteDomainState(json::Writer& w, const DomainState& s) {
  w.BeginObject();
  w.Key("localLamport");
  w.Uint(s.LocalLamport);
  w.Key("lastAppliedLamport");
  w.Uint(s.LastAppliedLamport);
  w.EndObject();
}

void WriteClocks(json::Writer& w, const ClockMap& clocks) {
  w.BeginObject();
  for (const auto& [domain, s] : clocks) {
    w.Key(domain);
    WriteDomainState(w, s);
  }
  w.EndObject();
}

Result<DomainState> DecodeDomainState(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  DomainState s;
  firstError fe;
  for (const auto& [key, raw] : members) {
    if (json::KeyMatches(key, "localLamport")) {
      readUint(raw, "localLamport", s.LocalLamport, fe);
    } else if (json::KeyMatches(key, "lastAppliedLamport")) {
      readUint(raw, "lastAppliedLamport", s.LastAppliedLamport, fe);
    }
  }
  if (fe.err) return Fail(*fe.err);
  return s;
}

Result<ClockMap> DecodeClocks(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  ClockMap out;
  firstError fe;
  for (const auto& [key, raw] : members) {
    if (raw.front() != '{' && raw.front() != 'n') {
      fe.Note(typeError(raw, key, "DomainState"));
      continue;
    }
    auto s = DecodeDomainState(raw);
    if (!s) {
      fe.Note(s.error());
      continue;
    }
    out[key] = *s;
  }
  if (fe.err) return Fail(*fe.err);
  return out;
}

}  // namespace palimor::syncstate
