#pragma once

// Change feeds: every save of an app's records (local or replicated), in
// the order this node made them, kept in a small durable log per namespace
// and pushed to open event streams. A resume token names a position in that
// log, so a client that reconnects, even after a restart of the server,
// gets exactly the changes it has not seen; a token the log no longer
// covers (trimmed, or the app's data was replaced as a whole) is refused so
// the client reloads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/http/stream.h"
#include "storage/storage.h"

namespace palimor::feed {

inline constexpr std::string_view kErrTokenExpired = "resume token expired";

struct Options {
  // Changes kept per namespace for resuming; older tokens expire. The log
  // file is cut back to these (in the background) once it holds twice as
  // much.
  std::size_t retainEntries = 10000;
  std::size_t retainBytes = 8 << 20;
  // A comment line this often keeps idle proxies from closing streams.
  std::chrono::milliseconds heartbeat{15000};
};

class Hub : public storage::Observer {
 public:
  // Logs live in dir, created when missing.
  static Result<std::unique_ptr<Hub>> New(std::string dir, Options opts = {});
  ~Hub() override;  // ends every stream

  // Checks token (empty: from now on) and, when the log covers it, calls
  // open for the stream, queues every later change of collection (empty:
  // all) and then keeps it subscribed. Kind::NotExist with
  // kErrTokenExpired when the token is unknown or no longer covered; open
  // is not called then.
  Result<void> Subscribe(std::string_view ns, std::string_view token, std::string_view collection,
                         const std::function<std::shared_ptr<platform::http::Stream>()>& open);

  // Open streams of every namespace.
  std::size_t Subscribers();

  // Flushes every change saved so far and sends it to the streams. Saves
  // leave that to a thread of the hub's (with flushes on), so a writer never
  // waits for the feed's flush.
  void Flush();
  // Writes every change saved so far to the files (a save under load may
  // leave its line to a writer beside it).
  void WriteOut();

  void RecordSaved(std::string_view ns, std::string_view collection, const storage::Record& record,
                   std::string_view compact) override;

  // Records a start found stored, whose line here a power loss may have
  // taken (it was written, not yet flushed): each is logged as a new change
  // unless the newest change the log holds for its record is this one.
  struct Change {
    std::string collection;
    storage::Record record;
  };
  void Restore(std::string_view ns, const std::vector<Change>& changes);
  void RecordRemoved(std::string_view, std::string_view, std::string_view) override {}
  void NamespaceRemoved(std::string_view ns) override;

 private:
  struct entry {
    std::uint64_t seq;
    std::string collection;
    std::string data;  // the event's data line
  };
  struct subscriber {
    std::shared_ptr<platform::http::Stream> stream;
    std::string collection;
  };
  struct nsLog {
    std::string ns;
    std::mutex mu;
    bool loaded = false;          // guarded by mu
    std::string generation;       // guarded by mu
    std::uint64_t lastSeq = 0;    // guarded by mu
    std::deque<entry> entries;    // guarded by mu
    std::size_t bytes = 0;        // guarded by mu, data held
    std::size_t fileEntries = 0;  // guarded by mu, lines in the file
    std::size_t fileBytes = 0;    // guarded by mu
    // Shared so that a flush outside mu keeps it open across a compaction.
    std::shared_ptr<platform::fs::UniqueFd> fd;  // guarded by mu
    std::string pending;          // guarded by mu, lines not yet written
    // A writer is at the file; it writes every line waiting before it
    // leaves, so a save that finds one need not wait.
    bool writing = false;         // guarded by mu
    std::uint64_t written = 0;    // guarded by mu, last position in the file
    std::uint64_t resets = 0;     // guarded by mu, times positions started over
    std::condition_variable writtenCv;
    std::uint64_t durable = 0;    // guarded by mu, last position flushed
    bool rewriteDue = false;      // guarded by mu, the file holds too much
    bool nameDirty = false;       // guarded by mu, the file's folder entry is not flushed
    std::uint64_t delivered = 0;  // guarded by mu, last position sent to streams
    std::vector<subscriber> subs; // guarded by mu
    // One flush (or rewrite) at a time; writers that queue behind it share
    // the next one. While it is held, entries are dropped from the front by
    // the rewrite only (taken before mu).
    std::mutex flushMu;
  };

  Hub(std::string dir, Options opts) : dir_(std::move(dir)), opts_(opts) {}
  std::shared_ptr<nsLog> logFor(std::string_view ns);
  Result<void> loadLocked(nsLog& log, std::string_view ns);
  Result<void> startLocked(nsLog& log, std::string_view ns);
  // Writes a new file holding only the header.
  Result<void> writeEmptyLocked(nsLog& log, std::string_view ns);
  // Cuts the file back to the entries kept, when due; under log.flushMu.
  Result<void> rewrite(nsLog& log);
  // A due rewrite, then a flush.
  bool flushOrRewrite(nsLog& log);
  Result<void> openLocked(nsLog& log, const std::string& path);
  // Writes the lines through seq, and with kAllLines every line waiting,
  // also those saved meanwhile.
  static constexpr std::uint64_t kAllLines = ~std::uint64_t{0};
  void writeOutLocked(std::unique_lock<std::mutex>& lock, nsLog& log, std::string_view ns, std::uint64_t seq);
  // Flushes what is written of log and sends it to the streams.
  bool flushLog(nsLog& log);
  // Hands log to the flusher; soon when it has streams, else within kQuietFlush.
  void queueFlush(const std::shared_ptr<nsLog>& log, bool soon);
  void flushLoop(std::stop_token stop);
  // Sends what is flushed and not yet sent to the streams.
  void deliverLocked(nsLog& log);
  std::string pathOf(std::string_view ns) const;
  void startHeartbeat();
  void heartbeatLoop(std::stop_token stop);

  std::string dir_;
  Options opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<nsLog>, std::less<>> logs_;  // guarded by mu_
  std::mutex stopMu_;
  std::condition_variable_any stopCv_;
  std::jthread heartbeat_;  // guarded by stopMu_
  std::jthread flusher_;    // guarded by stopMu_, started by the first save
  std::once_flag flusherOnce_;
  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::vector<std::shared_ptr<nsLog>> unflushed_;  // guarded by queueMu_
  bool soon_ = false;                              // guarded by queueMu_
};

// The event frame of one change: id, event name and data lines.
std::string Frame(std::string_view generation, std::uint64_t seq, std::string_view data);

}  // namespace palimor::feed
