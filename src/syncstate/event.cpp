#include "syncstate/event.h"

#include <algorithm>
#include <charconv>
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
bool plainText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '\\' && c != '"';
  });
}

// Forward over `,"key":"text"` (or `{"key":"text"` for the first): the text
// when it is plain.
std::optional<std::string_view> takeStringMember(std::string_view& rest, std::string_view head) {
  if (!rest.starts_with(head)) return std::nullopt;
  std::string_view after = rest.substr(head.size());
  auto close = after.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = after.substr(0, close);
  if (!plainText(text)) return std::nullopt;
  rest = after.substr(close + 1);
  return text;
}

// Backward over `,"key":"text"` at the end of rest.
std::optional<std::string_view> takeStringMemberBack(std::string_view& rest, std::string_view head) {
  if (!rest.ends_with('"')) return std::nullopt;
  rest.remove_suffix(1);
  auto open = rest.rfind('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view text = rest.substr(open + 1);
  if (!plainText(text)) return std::nullopt;
  rest = rest.substr(0, open);
  if (!rest.ends_with(head)) return std::nullopt;
  rest.remove_suffix(head.size());
  return text;
}

}  // namespace

std::optional<EventLineFields> ScanEventLine(std::string_view line) {
  EventLineFields f;
  std::string_view rest = line;
  auto domain = takeStringMember(rest, "{\"domain\":\"");
  if (!domain) return std::nullopt;
  f.Domain = *domain;
  if (rest.starts_with(",\"collection\":")) {
    auto c = takeStringMember(rest, ",\"collection\":\"");
    if (!c) return std::nullopt;
    f.Collection = *c;
  }
  if (rest.starts_with(",\"recordId\":")) {
    auto r = takeStringMember(rest, ",\"recordId\":\"");
    if (!r) return std::nullopt;
    f.RecordID = *r;
  }
  constexpr std::string_view kOp = ",\"op\":";
  if (!rest.starts_with(kOp)) return std::nullopt;
  rest.remove_prefix(kOp.size());
  // The rest is op, then the three members the writer puts last.
  if (!rest.ends_with('}')) return std::nullopt;
  rest.remove_suffix(1);
  auto uuid = takeStringMemberBack(rest, ",\"uuid\":");
  if (!uuid) return std::nullopt;
  auto node = takeStringMemberBack(rest, ",\"nodeId\":");
  if (!node) return std::nullopt;
  f.UUID = *uuid;
  f.NodeID = *node;
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(colon + 1);
  // JSON numbers have no leading zeros; such a line goes to the full reader.
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f.Lamport);
  if (ec != std::errc() || p != digits.data() + digits.size() || f.Lamport > kMaxLamport) return std::nullopt;
  rest = rest.substr(0, colon + 1);
  constexpr std::string_view kLamport = ",\"lamport\":";
  if (!rest.ends_with(kLamport)) return std::nullopt;
  // An op is one value: never nothing between its key and the lamport.
  if (rest.size() == kLamport.size()) return std::nullopt;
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
