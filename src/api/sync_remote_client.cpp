/*
 * Carries sync data between nodes over HTTP: it encodes and decodes the JSON bodies, builds the
 * requests and reads events page by page. Each client call goes through newSyncRequest, which
 * checks the peer address and adds the secret, and doSyncRequest, which accepts only status 200.
 * Bodies are split into raw members and handed on as text, so clocks and events are decoded from
 * what was sent. Event pulls run through pullPages, which fetches the next page while the caller
 * works on the current one.
 */
#include "api/sync_remote_client.h"

#include <future>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/json/bind.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace palimor::api {

namespace json = platform::json;
namespace client = platform::client;

namespace {

// A string member from its raw text; null leaves out untouched.
Result<void> readString(std::string_view raw, std::string_view field, std::string& out) {
  if (raw == "null") return {};
  // The member is still JSON text, quotes and escapes included, so it is parsed rather than cut
  // out.
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail(json::TypeError(*v, field, "string"));
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

// Splits the array into the raw text of its elements and decodes each by itself. null gives an
// empty list, and one bad element fails the whole list.
Result<std::vector<syncstate::Event>> readEvents(std::string_view raw) {
  std::vector<syncstate::Event> out;
  if (raw == "null") return out;
  if (raw.empty() || raw.front() != '[') return Fail(json::RawTypeError(raw, "events", "[]syncstate.Event"));
  ASSIGN_OR_RETURN_RAW(auto elems, json::ArrayElementsRaw(raw));
  out.reserve(elems.size());
  for (std::string_view e : elems) {
    // An element must be an object or null; anything else is reported under the name of the field
    // before DecodeEvent sees it.
    if (e.front() != '{' && e != "null") return Fail(json::RawTypeError(e, "events", "syncstate.Event"));
    ASSIGN_OR_RETURN_RAW(syncstate::Event ev, syncstate::DecodeEvent(e));
    out.push_back(std::move(ev));
  }
  return out;
}

Result<syncstate::ClockMap> readClocks(std::string_view raw) {
  if (raw == "null") return syncstate::ClockMap{};
  // The shape is checked first, so a wrong type is reported with the field name "domains".
  if (raw.empty() || raw.front() != '{') return Fail(json::RawTypeError(raw, "domains", "syncstate.ClockMap"));
  return syncstate::DecodeClocks(raw);
}

client::Options clientOptions(std::chrono::milliseconds timeout) {
  client::Options o;
  o.timeout = timeout;
  return o;
}

void writeEvents(json::Writer& w, const std::vector<syncstate::Event>& events) {
  w.BeginArray();
  for (const auto& e : events) syncstate::WriteEvent(w, e);
  w.EndArray();
}

}  // namespace

std::string EncodeClocksResponse(const clocksResponse& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("domains");
  syncstate::WriteClocks(w, v.Domains);
  w.Key("nodeId");
  w.String(v.NodeID);
  w.EndObject();
  return w.Take();
}

std::string EncodeEventsResponse(const eventsResponse& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("domain");
  w.String(v.Domain);
  w.Key("events");
  writeEvents(w, v.Events);
  // The key is written only when there is more, so a last page has no "more" at all.
  if (v.More) {
    w.Key("more");
    w.Bool(true);
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeEventsRequest(const eventsRequest& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("events");
  writeEvents(w, v.Events);
  w.EndObject();
  return w.Take();
}

std::string EncodeApplyEventsResponse(const applyEventsResponse& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("domains");
  syncstate::WriteClocks(w, v.Domains);
  w.EndObject();
  return w.Take();
}

// Members may come in any order. Unknown ones are ignored, and a missing one leaves its field at
// the default.
Result<clocksResponse> DecodeClocksResponse(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  clocksResponse out;
  for (const auto& [key, raw] : members) {
    if (json::KeyMatches(key, "nodeId")) {
      RETURN_IF_ERROR_RAW(readString(raw, "nodeId", out.NodeID));
    } else if (json::KeyMatches(key, "domains")) {
      ASSIGN_OR_RETURN_RAW(out.Domains, readClocks(raw));
    }
  }
  return out;
}

Result<eventsResponse> DecodeEventsResponse(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  eventsResponse out;
  for (const auto& [key, raw] : members) {
    if (json::KeyMatches(key, "domain")) {
      RETURN_IF_ERROR_RAW(readString(raw, "domain", out.Domain));
    } else if (json::KeyMatches(key, "events")) {
      ASSIGN_OR_RETURN_RAW(out.Events, readEvents(raw));
    } else if (json::KeyMatches(key, "more")) {
      // Only the literal true counts. Another value, even of a wrong type, ends the paging instead
      // of failing the page.
      out.More = raw == "true";
    }
  }
  return out;
}

Result<eventsRequest> DecodeEventsRequest(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  eventsRequest out;
  for (const auto& [key, raw] : members) {
    if (json::KeyMatches(key, "events")) {
      ASSIGN_OR_RETURN_RAW(out.Events, readEvents(raw));
    }
  }
  return out;
}

Result<applyEventsResponse> DecodeApplyEventsResponse(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto members, json::ObjectMembersRaw(text));
  applyEventsResponse out;
  for (const auto& [key, raw] : members) {
    if (json::KeyMatches(key, "domains")) {
      ASSIGN_OR_RETURN_RAW(out.Domains, readClocks(raw));
    }
  }
  return out;
}

// The text goes along with the parsed value because the snapshot decoder reads the clocks from it.
Result<systemSnapshot> ParseSystemSnapshot(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(json::Value v, json::Parse(text));
  return DecodeSystemSnapshot(v, text);
}

Result<appSnapshot> ParseAppSnapshot(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(json::Value v, json::Parse(text));
  return DecodeAppSnapshot(v, text);
}

// Joins peer and path into the target URL and refuses one without an http or https scheme or
// without a host, so a bad peer address fails before anything is sent.
Result<client::Request> newSyncRequest(std::stop_token stop, std::string_view peer,
                                       std::string_view method, std::string_view path,
                                       std::string body, std::string_view secret) {
  std::string_view base = peer;
  // The paths begin with a slash, so one at the end of the base would be doubled. Only a single
  // one is removed.
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string target = std::string(base) + std::string(path);
  ASSIGN_OR_RETURN_RAW(platform::url::URL u, platform::url::ParseURL(target));
  // libcurl would guess a scheme for a bare host; a peer address must be a full base URL.
  if (u.Scheme != "http" && u.Scheme != "https") {
    return Fail(Error::New("unsupported protocol scheme " + Quote(u.Scheme), Kind::Invalid));
  }
  if (u.Host.empty()) return Fail(Error::New("no host in request URL", Kind::Invalid));
  client::Request req;
  req.method = std::string(method);
  req.url = std::move(target);
  // Without a body, as for GET, no content type is sent.
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  req.headers.emplace_back(std::string(kSyncSecretHeader), std::string(secret));
  req.stop = std::move(stop);
  return req;
}

// A status other than 200 is an error, other 2xx codes included. The message gives the status and
// not the reply's body.
Result<std::string> doSyncRequest(const client::Client& c, const client::Request& req) {
  ASSIGN_OR_RETURN_RAW(client::Response resp, c.Do(req));
  if (resp.status != 200) {
    return Fail(Error::New("unexpected status " + std::to_string(resp.status)));
  }
  // A member of a local isn't moved on return by itself; without the move the whole body would be
  // copied.
  return std::move(resp.body);
}

// Wraps a snapshot as an event for its domain. Collection and RecordID are not set, since the op
// stands for the whole domain and not for one record.
syncstate::Event snapshotEvent(std::string domain, std::string op, std::uint64_t lamport,
                               std::string nodeID, std::string uuid) {
  syncstate::Event e;
  e.Domain = std::move(domain);
  e.Op = std::move(op);
  e.Lamport = lamport;
  e.NodeID = std::move(nodeID);
  e.UUID = std::move(uuid);
  return e;
}

// For the domain "system" and 7 this gives /api/sync/events?domain=system&after=7. The domain is
// escaped so that its characters can't be taken for query syntax.
std::string syncEventsPath(std::string_view domain, std::uint64_t after) {
  return "/api/sync/events?domain=" + platform::url::QueryEscape(domain) +
         "&after=" + std::to_string(after);
}

// Several events can share one Lamport value, so a page may end in the middle of them. Node and
// UUID of the last event mark the exact place; the first page has neither and is asked for by
// clock alone.
std::string syncEventsPagePath(std::string_view domain, const syncstate::Manager::PageCursor& after,
                               std::size_t limit) {
  std::string path = syncEventsPath(domain, after.lamport) + "&limit=" + std::to_string(limit);
  if (!after.nodeID.empty() || !after.uuid.empty()) {
    path += "&afterNode=" + platform::url::QueryEscape(after.nodeID) +
            "&afterUuid=" + platform::url::QueryEscape(after.uuid);
  }
  return path;
}

// Hands the events after the given clock to take, one page at a time and in order. With five
// events and a page size of 2, take sees pages of 2, 2 and 1 with more being true, true and false.
// fetch can run on another thread while take is running, so the two must not share unguarded
// state.
Result<void> pullPages(std::string_view domain, std::uint64_t after,
                       const std::function<Result<std::string>(const std::string& path)>& fetch,
                       const std::function<Result<void>(std::vector<syncstate::Event>& page, bool more)>& take,
                       std::size_t pageSize) {
  auto get = [&](const syncstate::Manager::PageCursor& cursor) -> Result<eventsResponse> {
    ASSIGN_OR_RETURN_RAW(std::string body, fetch(syncEventsPagePath(domain, cursor, pageSize)));
    return DecodeEventsResponse(body);
  };
  Result<eventsResponse> current = get({after, {}, {}});
  for (;;) {
    // A failed fetch surfaces here, after the page before it has been taken in.
    if (!current) return Fail(current.error());
    eventsResponse page = std::move(*current);
    // An empty page has no last event to continue from, so it ends the pull even if the peer
    // claims there is more.
    const bool more = page.More && !page.Events.empty();
    // The next page is fetched and decoded while this one is taken in; at
    // most two pages are held.
    std::future<Result<eventsResponse>> ahead;
    syncstate::Manager::PageCursor next;
    if (more) {
      const auto& last = page.Events.back();
      // Copied before take runs, because take may move the events out of the page, as fetchEvents
      // does.
      next = {last.Lamport, last.NodeID, last.UUID};
      try {
        // get refers to locals and parameters of this function. That holds because a future from
        // std::async waits for its thread when destroyed, so no return leaves the thread behind.
        ahead = std::async(std::launch::async, get, next);
      } catch (const std::system_error&) {
        // no thread to be had: fetched after the take
      }
    }
    // take is not called for an empty page, so a pull that finds nothing new never calls it.
    if (!page.Events.empty()) {
      if (auto t = take(page.Events, more); !t) return t;  // the page ahead is waited for first
    }
    if (!more) return {};
    // The future is invalid only if no thread could be started; then the page is fetched on this
    // thread.
    current = ahead.valid() ? ahead.get() : get(next);
  }
}

// The namespace is escaped as part of a path, not of a query, because it forms the last segment.
std::string syncAppSnapshotPath(std::string_view ns) {
  return "/api/sync/snapshot/app/" + platform::url::PathEscape(ns);
}

syncClient::syncClient(std::string secret, std::chrono::milliseconds timeout)
    : secret_(std::move(secret)), client_(clientOptions(timeout)) {}

Result<std::string> syncClient::get(std::stop_token stop, std::string_view peer,
                                    std::string_view path) const {
  ASSIGN_OR_RETURN_RAW(client::Request req,
                       newSyncRequest(std::move(stop), peer, "GET", path, {}, secret_));
  return doSyncRequest(client_, req);
}

Result<systemSnapshot> syncClient::fetchSystemSnapshot(std::stop_token stop,
                                                       std::string_view peer) const {
  ASSIGN_OR_RETURN_RAW(std::string body, get(std::move(stop), peer, "/api/sync/snapshot/system"));
  return ParseSystemSnapshot(body);
}

Result<appSnapshot> syncClient::fetchAppSnapshot(std::stop_token stop, std::string_view peer,
                                                 std::string_view ns) const {
  ASSIGN_OR_RETURN_RAW(std::string body, get(std::move(stop), peer, syncAppSnapshotPath(ns)));
  return ParseAppSnapshot(body);
}

Result<clocksResponse> syncClient::fetchClocks(std::stop_token stop, std::string_view peer) const {
  ASSIGN_OR_RETURN_RAW(std::string body, get(std::move(stop), peer, "/api/sync/clocks"));
  return DecodeClocksResponse(body);
}

// Collects the pages into one list, so everything is held in memory at once. If a later page
// fails, the events already collected are dropped and only the error is returned.
Result<std::vector<syncstate::Event>> syncClient::fetchEvents(std::stop_token stop,
                                                              std::string_view peer,
                                                              std::string_view domain,
                                                              std::uint64_t after) const {
  std::vector<syncstate::Event> out;
  RETURN_IF_ERROR_RAW(pullEvents(stop, peer, domain, after, [&](std::vector<syncstate::Event>& page, bool) -> Result<void> {
    std::move(page.begin(), page.end(), std::back_inserter(out));
    return {};
  }));
  return out;
}

Result<void> syncClient::pullEvents(std::stop_token stop, std::string_view peer, std::string_view domain,
                                    std::uint64_t after,
                                    const std::function<Result<void>(std::vector<syncstate::Event>&, bool)>& take) const {
  // stop is copied for each page and not moved, since the lambda runs once per request and later
  // pages need it too.
  return pullPages(domain, after, [&](const std::string& path) { return get(stop, peer, path); }, take);
}

// Sends all events in a single request without splitting them. An empty list is still posted, as
// {"events":[]}.
Result<void> syncClient::pushEvents(std::stop_token stop, std::string_view peer,
                                    const std::vector<syncstate::Event>& events) const {
  ASSIGN_OR_RETURN_RAW(client::Request req,
                       newSyncRequest(std::move(stop), peer, "POST", "/api/sync/events",
                                      EncodeEventsRequest({events}), secret_));
  ASSIGN_OR_RETURN_RAW(std::string reply, doSyncRequest(client_, req));
  // The reply's clocks are not used. Decoding them only makes sure the peer answered in the
  // expected form, so a 200 with some other body counts as a failed push.
  ASSIGN_OR_RETURN_RAW(applyEventsResponse decoded, DecodeApplyEventsResponse(reply));
  (void)decoded;
  return {};
}

}  // namespace palimor::api
