// The connection side of Stream: the head goes out, then whatever producers
// queue, until either side ends it. Only asynchronous waits: no worker.

#include "platform/http/conn.h"

namespace palimor::platform::http::detail {

void Session::startStream() {
  stream_ = ex_->w.StreamHandoff();
  keepAlive_ = false;  // the body ends with the connection
  state_ = State::Stream;
  clearDeadline();
  buildHead(ex_->w.Status(), ex_->w.Header(), 0, false);
  streamOut_ = std::move(head_);
  head_.clear();
  std::weak_ptr<Session> weak = weak_from_this();
  stream_->Attach([weak, ex = socket_.get_executor()] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->pumpStream();
    });
  });
  watchStream();
  pumpStream();
}

void Session::pumpStream() {
  if (streamWriting_ || !stream_) return;
  if (!stream_->Take(streamOut_)) {
    closeNow();
    return;
  }
  if (streamOut_.empty()) return;
  streamWriting_ = true;
  writeAll(asio::buffer(streamOut_), then<&Session::onStreamWritten>());
}

void Session::onStreamWritten(beast::error_code ec, std::size_t) {
  streamWriting_ = false;
  streamOut_.clear();
  if (ec) {
    fail(Step::Stream, ec);
    return;
  }
  pumpStream();
}

// The client sends nothing on a stream; a read only learns that it left.
void Session::watchStream() {
  buf_.consume(buf_.size());
  readSome(buf_.prepare(512), step<&Session::watchStream>(Step::Stream));
}

}  // namespace palimor::platform::http::detail
