// The connection side of ResponseWriter::StreamBody: the head, then one
// piece at a time, each made on a worker once the one before is written.

#include <cstdio>

#include "platform/http/conn.h"
#include "platform/log/log.h"

namespace palimor::platform::http::detail {

void Session::startSource() {
  auto& w = ex_->w;
  source_ = w.SourceHandoff();
  const int status = w.Status();
  const bool send = !headRequest() && BodyAllowedFor(status);
  const Request& req = ex_->req;
  const bool http11 = req.ProtoMajor() > 1 || req.ProtoMinor() >= 1;
  // The length is unknown until the source ends, so one set by the handler can't stand.
  w.Header().Del("Content-Length");
  if (send && http11) {
    w.Header().Set("Transfer-Encoding", "chunked");
  } else if (send) {
    keepAlive_ = false;  // the body ends with the connection
  }
  sourceChunked_ = send && http11;
  buildHead(status, w.Header(), 0, false);
  // The head opens the output buffer, so it leaves in the same write as the first piece.
  sourceOut_ = std::move(head_);
  head_.clear();
  if (!send) {
    // An empty piece with "no more" sends the head alone and ends the reply without running the
    // source.
    sendSourcePiece({}, false);
    return;
  }
  produceSource();
}

void Session::produceSource() { core_->pool.Submit(then<&Session::makeSourcePiece>(source_)); }

// Runs on a worker and posts its result back to the socket's executor. Exceptions become errors,
// so a throwing source takes the same path as one that returns a failure.
void Session::makeSourcePiece(std::shared_ptr<BodyProducer> source) {
  std::string piece;
  Result<bool> more = false;
  try {
    more = (*source)(piece);
  } catch (const std::exception& e) {
    more = Fail(Error::New(std::string("threw: ") + e.what()));
  } catch (...) {
    more = Fail(Error::New("threw"));
  }
  asio::post(socket_.get_executor(), then<&Session::sendSourcePiece>(std::move(piece), std::move(more)));
}

void Session::sendSourcePiece(std::string piece, Result<bool> more) {
  if (!more) {
    log::Print("http: streamed body of " + ex_->req.Path() + " cut short: " + more.error().Message());
    source_.reset();
    closeNow();
    return;
  }
  const bool done = !*more;
  // An empty piece must not be framed, because a chunk of size 0 ends the body. "piece 0;" goes
  // out as "8\r\npiece 0;\r\n".
  if (!piece.empty()) {
    if (sourceChunked_) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      sourceOut_.append(size, static_cast<std::size_t>(n));
      sourceOut_.append(piece);
      sourceOut_.append("\r\n");
    } else {
      sourceOut_.append(piece);
    }
  }
  if (done && sourceChunked_) sourceOut_.append("0\r\n\r\n");
  if (sourceOut_.empty()) {
    afterSourcePiece(done);
    return;
  }
  // The write refers to sourceOut_ itself, so nothing may change it before onSourceWritten; the
  // next piece is requested after that.
  writeAll(asio::buffer(sourceOut_), then<&Session::onSourceWritten>(done));
}

void Session::onSourceWritten(bool done, beast::error_code ec, std::size_t) {
  sourceOut_.clear();
  if (ec) {
    fail(Step::Source, ec);
    return;
  }
  afterSourcePiece(done);
}

void Session::afterSourcePiece(bool done) {
  if (!done) {
    produceSource();
    return;
  }
  source_.reset();
  afterReply();
}

}  // namespace palimor::platform::http::detail
