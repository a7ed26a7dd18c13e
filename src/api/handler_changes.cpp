#include "api/server.h"

namespace palimor::api {

namespace {

constexpr std::string_view kErrFeedUnavailable = "change feed unavailable";
// A client this far behind is cut off; it resumes from its last event.
constexpr std::size_t kStreamQueueCap = 4 << 20;

}  // namespace

void Server::handleChanges(http::ResponseWriter& w, http::Request& r) {
  if (!feed_) {
    writeError(w, 500, kErrFeedUnavailable);
    return;
  }
  const std::string ns(r.Param("group"));
  // A reconnecting event source sends the header; its URL keeps the first since=.
  std::string token(r.Header().Get("Last-Event-ID"));
  if (token.empty()) token = r.Query("since");
  const std::string collection = r.Query("collection");
  auto subscribed = feed_->Subscribe(ns, token, collection, [&] {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("X-Accel-Buffering", "no");
    w.WriteHeader(200);
    auto stream = w.OpenStream(kStreamQueueCap);
    stream->Send(": ok\n\n");  // the stream is live from here on
    return stream;
  });
  if (!subscribed) {
    if (subscribed.error().Is(Kind::NotExist)) {
      writeError(w, 410, feed::kErrTokenExpired);
    } else {
      writeServerError(w, subscribed.error());
    }
  }
}

}  // namespace palimor::api
