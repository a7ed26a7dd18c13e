#pragma once

// The sync wire protocol as a client sees it: the reply and request types of
// the /api/sync routes, their JSON forms, request building and reading, and
// syncClient, the small client a join uses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/snapshot.h"
#include "platform/client/client.h"
#include "platform/error/error.h"
#include "syncstate/event.h"
#include "syncstate/manager.h"

namespace palimor::api {

inline constexpr std::string_view kSyncSecretHeader = "X-Sync-Secret";
inline constexpr std::chrono::milliseconds kSyncClientTimeout{10000};

// Reply of GET /api/sync/clocks ("domains" first, then "nodeId").
struct clocksResponse {
  std::string NodeID;
  syncstate::ClockMap Domains;
};

// Reply of GET /api/sync/events. "more" is written only when true: a page
// asked for with "limit" that leaves events behind.
struct eventsResponse {
  std::string Domain;
  std::vector<syncstate::Event> Events;
  bool More = false;
};

// The most events one page may ask for; a page of a streamed reply.
inline constexpr std::size_t kMaxEventsPage = 10000;
inline constexpr std::size_t kPullPage = 1000;
// What the pullers ask for: each page costs a few file rewrites and flushes
// (clocks, cursor, store) however long it is, and at most two are held.
inline constexpr std::size_t kPullEventsPage = 5000;

// Body of POST /api/sync/events.
struct eventsRequest {
  std::vector<syncstate::Event> Events;
};

// Reply of POST /api/sync/events.
struct applyEventsResponse {
  syncstate::ClockMap Domains;
};

// Writers (compact). Event ops must be valid JSON.
std::string EncodeClocksResponse(const clocksResponse& v);
std::string EncodeEventsResponse(const eventsResponse& v);
std::string EncodeEventsRequest(const eventsRequest& v);
std::string EncodeApplyEventsResponse(const applyEventsResponse& v);

// Readers over the whole body text: unknown keys ignored, keys matched as by
// the other readers, null leaves a field empty; event ops are kept as the
// raw text they were sent as. Errors have Kind::Invalid.
Result<clocksResponse> DecodeClocksResponse(std::string_view text);
Result<eventsResponse> DecodeEventsResponse(std::string_view text);
Result<eventsRequest> DecodeEventsRequest(std::string_view text);
Result<applyEventsResponse> DecodeApplyEventsResponse(std::string_view text);
Result<systemSnapshot> ParseSystemSnapshot(std::string_view text);
Result<appSnapshot> ParseAppSnapshot(std::string_view text);

// One request to a peer: one trailing "/" of the address dropped, path
// appended, the secret in "X-Sync-Secret", a JSON body when body is not
// empty. Fails when the URL does not parse or is not http or https.
Result<platform::client::Request> newSyncRequest(std::stop_token stop, std::string_view peer,
                                                 std::string_view method, std::string_view path,
                                                 std::string body, std::string_view secret);
// Sends it; the body of a 200 reply, else "unexpected status %d". Transport
// errors come back unchanged.
Result<std::string> doSyncRequest(const platform::client::Client& client,
                                  const platform::client::Request& req);

// "/api/sync/events?domain=%s&after=%d" with the domain escaped.
std::string syncEventsPath(std::string_view domain, std::uint64_t after);
// One page: the same plus "limit" and, past one event, "afterNode" and "afterUuid".
std::string syncEventsPagePath(std::string_view domain, const syncstate::Manager::PageCursor& after,
                               std::size_t limit);
// Pulls a domain page by page from after on, handing each page to take
// (which may stop the pull with its error); fetch gets one page's path and
// returns its body. A peer that ignores "limit" answers in one page.
Result<void> pullPages(std::string_view domain, std::uint64_t after,
                       const std::function<Result<std::string>(const std::string& path)>& fetch,
                       const std::function<Result<void>(std::vector<syncstate::Event>& page, bool more)>& take,
                       std::size_t pageSize = kPullEventsPage);
// "/api/sync/snapshot/app/" plus the namespace escaped as a path segment.
std::string syncAppSnapshotPath(std::string_view ns);

// An event carrying a whole snapshot (no collection, no record id), as
// bootstrap and join make them.
syncstate::Event snapshotEvent(std::string domain, std::string op, std::uint64_t lamport,
                               std::string nodeID, std::string uuid);

// A new sync secret: 32 bytes from the secure source as unpadded URL-safe
// base64 ("generate sync secret: %w").
Result<std::string> generateSyncSecret();

// Client of one join: the secret and a client with a 10-second time-out.
class syncClient {
 public:
  explicit syncClient(std::string secret,
                      std::chrono::milliseconds timeout = kSyncClientTimeout);

  Result<systemSnapshot> fetchSystemSnapshot(std::stop_token stop, std::string_view peer) const;
  Result<appSnapshot> fetchAppSnapshot(std::stop_token stop, std::string_view peer,
                                       std::string_view ns) const;
  Result<clocksResponse> fetchClocks(std::stop_token stop, std::string_view peer) const;
  Result<std::vector<syncstate::Event>> fetchEvents(std::stop_token stop, std::string_view peer,
                                                    std::string_view domain,
                                                    std::uint64_t after) const;
  Result<void> pushEvents(std::stop_token stop, std::string_view peer,
                          const std::vector<syncstate::Event>& events) const;
  // Page by page, each page handed to take as it comes (pullPages).
  Result<void> pullEvents(std::stop_token stop, std::string_view peer, std::string_view domain,
                          std::uint64_t after,
                          const std::function<Result<void>(std::vector<syncstate::Event>&, bool)>& take) const;

 private:
  Result<std::string> get(std::stop_token stop, std::string_view peer,
                          std::string_view path) const;

  std::string secret_;
  platform::client::Client client_;
};

}  // namespace palimor::api
