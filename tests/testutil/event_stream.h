#pragma once

// A reader of one text/event-stream reply over a raw loopback connection,
// for tests that watch a change feed arrive event by event.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palimor::testutil {

struct StreamEvent {
  std::string id;
  std::string event;
  std::string data;
};

class EventStream {
 public:
  // GET path from the server at baseURL ("http://127.0.0.1:port"); waits for
  // the reply head. A reply that is not a stream is read whole into Body().
  EventStream(std::string_view baseURL, std::string_view path,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int Status() const { return status_; }
  std::string Header(std::string_view name) const;  // first value, "" when absent
  const std::string& Body() const { return body_; }

  // The next event (comment lines are counted, not returned); nullopt when
  // none arrives in time or the server ends the stream.
  std::optional<StreamEvent> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for a comment line beyond the ones seen so far.
  bool NextComment(std::chrono::milliseconds timeout);
  // True once the server has closed the connection.
  bool Ended() const { return ended_; }
  void Close();

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  // One complete line from buf_, without its line feed.
  std::optional<std::string> line(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;  // names lower-cased
  std::string body_;
  std::string buf_;
  int comments_ = 0;
  int commentsTaken_ = 0;
  bool ended_ = false;
};

}  // namespace palimor::testutil
