#pragma once

// The replication log of one node: its node id, the Lamport clocks of every
// domain and every domain's events, mirrored under one directory.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <span>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "syncstate/event.h"
#include "syncstate/inline_text.h"
#include "syncstate/log_index.h"
#include "syncstate/signal.h"
#include "syncstate/write_gate.h"

namespace palimor::syncstate {

// Writes one remote event's content into the local stores.
using ApplyFunc = std::function<Result<void>(const Event&)>;

// How ApplyRemoteEvents may run the applies of an app domain's record events.
struct ApplyOptions {
  // Records of different targets are independent: up to this many are
  // applied at once, apply being called from as many threads.
  int threads = 1;
  // When set, called after applies and before any of their lines is
  // logged; the applies may then leave their writes unflushed to it.
  std::function<Result<void>()> flushStores;
};

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Flushes of the event logs that may run at once.
  static constexpr std::size_t kFlushesInFlight = 3;

  const std::string& NodeID() const { return nodeID_; }
  // Fires after local appends; the same object for the Manager's life.
  Signal& LocalEventSignal() { return signal_; }
  // Writers hold it around a record change and its event (remote events
  // inside ApplyRemoteEvents, one at a time); a backup closes it briefly.
  WriteGate& Gate() { return gate_; }

  // Forgets every domain: removes the log files, empties memory, writes {}.
  Result<void> ResetAllDomains();

  // Issues the domain's next event. op is raw JSON. Returns once the event's
  // log line is on stable storage; concurrent appends share one flush.
  Result<Event> AppendLocalEvent(std::string_view domain, std::string_view collection,
                                 std::string_view recordID, std::string_view op);
  // AppendLocalEvent for a record event whose record the caller stores
  // next: the event is the commit point. Until RecordStored(e) and a flush
  // of the records' file system after it, a restart hands it back from
  // UnstoredRecordEvents() to be stored again; so the record file itself
  // need not be flushed before the reply.
  Result<Event> AppendRecordEvent(std::string_view domain, std::string_view collection,
                                  std::string_view recordID, std::string_view op);
  // The record of e is written (flushed or not).
  void RecordStored(const Event& e);
  // Records are stored under the first of paths (by default the manager's
  // own folder); the others hold what is written with a record and must be
  // as durable as it before its stored mark passes (the change feed).
  void SetRecordsPaths(std::vector<std::string> paths);
  // Run by every checkpoint of the stored marks before it flushes those
  // paths: it writes out what is held in memory for records already stored
  // (the change feed's lines). Cleared with nullptr.
  void SetCheckpointWriteOut(std::function<void()> writeOut);
  // The newest event of every record whose store may not have finished
  // before the last stop, found at start; each stays unstored until
  // RecordStored.
  std::vector<Event> UnstoredRecordEvents();
  // Flushes the records' file system, then writes down which records are
  // stored (otherwise done in the background at most every 200 ms after
  // records are reported, and when the manager is dropped).
  Result<void> CheckpointStored();

  // Takes in the events of incoming that belong to domain, in canonical
  // order, each UUID at most once (lamport 0 never), calling apply for each
  // without the manager's lock. An event that a held one is later than (see
  // IsSuperseded) is logged without apply, so every order of arrival ends
  // in the same state. After a whole-domain event of an app domain (a
  // snapshot) is applied, the newest held event of every record is applied
  // again over it. Calls for one domain run one at a time; apply must not
  // apply to the same domain again. With options, the record events of an
  // app domain go in runs: only the last of each record in a run is applied
  // (the others are logged as superseded), the applies of a run run side by
  // side, and the run's lines are logged with one write once its applies
  // are done and flushed; a failed apply logs only the events before it.
  Result<DomainState> ApplyRemoteEvents(const std::string& domain, const std::vector<Event>& incoming,
                                        const ApplyFunc& apply, const ApplyOptions& options = {});
  // True when the log holds a later event (canonical order) for what e
  // overwrites: for a record event (app domain, record id set) one of the
  // same collection and record id; for a whole-domain event (every system
  // event, an app snapshot) another whole-domain event.
  bool IsSuperseded(const Event& e);

  // The newest held event of every target of the domain that names one (a
  // record id), in canonical order.
  std::vector<Event> NewestPerTarget(const std::string& domain);
  // Where a push to a peer has got to in a domain's log: every line before
  // offset has reached the peer. Lines are appended in the order events are
  // taken in, so the log's order is the order of arrival; a remote event
  // keeps its own older lamport, so only that order tells what a peer has
  // not been sent yet. generation names the log file as it stood (a
  // compaction makes a new one); valid is false when the domain has no log.
  struct PushMark {
    std::string domain;
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    bool valid = false;
  };
  // The events of the domain taken in after peer's push mark, in canonical
  // order, and the mark that covers them. Marks are kept in "pushed.json",
  // so after a restart a push resumes where it stopped, whatever the
  // events' lamports. The first call for a peer starts its marks (StartPushMarks).
  // With more due than limit events or maxBytes of lines (one at least),
  // the earliest taken in and the mark just past them, and *more set: a
  // backlog goes page by page.
  std::pair<std::vector<Event>, PushMark> UnpushedEvents(const std::string& peer, const std::string& domain,
                                                         std::size_t limit = SIZE_MAX,
                                                         std::size_t maxBytes = SIZE_MAX, bool* more = nullptr);
  // Fixes where pushes to a peer not seen before start, and keeps it across
  // restarts: at what this process has taken in since it started (what came
  // before, the peer pulls when it first does). A log made after this
  // starts from its first line for every such peer.
  void StartPushMarks(const std::string& peer);
  // Records that peer holds everything up to mark. A mark of a log that
  // has been compacted since is dropped: its events go again next time.
  Result<void> MarkPushed(const std::string& peer, const PushMark& mark);
  // Fires after remote events were taken in, so they travel on to the
  // peers that have not seen them; the same object for the Manager's life.
  Signal& RemoteEventSignal() { return remoteSignal_; }
  // Where pulls from a peer (its address) resume, per domain: the highest
  // lamport taken in from it. Kept in "cursors.json" so that a restart does
  // not pull every domain from 0 again; ResetAllDomains forgets them. A
  // cursor saved Deferred costs no flush: the events below it are on stable
  // storage already, so a power cut can only leave it older (a pull again
  // from there), never ahead of the log.
  std::uint64_t PullCursor(const std::string& peer, const std::string& domain);
  Result<void> SavePullCursor(const std::string& peer, const std::string& domain, std::uint64_t lamport,
                              platform::fs::FlushMode flush = platform::fs::FlushMode::Now);
  // Holds off every ApplyRemoteEvents of domain while the lock is held.
  std::unique_lock<std::mutex> HoldApplies(const std::string& domain);

  // Where a page of a domain's events ends: after every event of lamport
  // when node and uuid are empty, else after that one event.
  struct PageCursor {
    std::uint64_t lamport = 0;
    std::string nodeID;
    std::string uuid;
  };
  // At most limit events past the cursor in canonical order (and within
  // maxBytes of lines, one at least), and whether more remain after them.
  std::pair<std::vector<Event>, bool> EventsPage(const std::string& domain, const PageCursor& after,
                                                 std::size_t limit, std::size_t maxBytes = SIZE_MAX);

  // The domain's events with Lamport above after, in canonical order.
  std::vector<Event> EventsSince(const std::string& domain, std::uint64_t after);
  ClockMap Clocks();
  // The domain's clocks; inserts a zero entry (in memory) when missing.
  DomainState State(const std::string& domain);

  // When a log is compacted in the background: once this many of its bytes
  // are held by superseded events and they are at least deadPercent of the
  // file; logs with an expiry rule also every sweepEvery.
  struct CompactionPolicy {
    std::uint64_t minDeadBytes = std::uint64_t{1} << 20;
    unsigned deadPercent = 50;
    std::chrono::seconds sweepEvery{3600};
  };
  void SetCompactionPolicy(const CompactionPolicy& p);
  // Says when the newest event of a target in domain's collection may go
  // once it is old enough (a session past its end, a session's tombstone
  // that no copy of the session can outlive). Called without the lock.
  using ExpiredFunc = std::function<bool(const Event& newest)>;
  void SetExpiry(const std::string& domain, const std::string& collection, ExpiredFunc expired);
  // Compacts now every log that holds superseded or expired events.
  Result<void> Compact();
  // What the logs of one domain hold, for tools and benchmarks.
  struct LogStats {
    std::size_t events = 0;
    std::uint64_t bytes = 0;      // of the domain's log files
    std::uint64_t deadBytes = 0;  // of those held by superseded events
    std::uint64_t compactions = 0;
  };
  LogStats Stats(const std::string& domain);

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(std::string_view basePath, std::string_view nodeID);

  // Events of one domain: the index, and where pushes stand.
  struct domainLog {
    explicit domainLog(const internal::NameTable* nodes) : index(nodes) {}
    internal::LogIndex index;
    // The latest events taken in since start (entry ids), in the order of
    // their lines; the oldest drop off the front, so memory stays bounded.
    std::deque<std::uint32_t> arrived;
    // Offsets in the domain's log: where the lines this process took in
    // begin, and from where every line is listed in arrived.
    std::uint64_t sinceStart = 0;
    std::uint64_t arrivedFrom = 0;
  };

  Manager() = default;

  // What a compaction writes before it renames it over the log.
  static constexpr std::string_view kCompactSuffix = ".compact";

  // One event log file as it stands since it was opened or last compacted.
  // Readers keep the object while they read, so a compaction that puts a
  // new file in its place never pulls the bytes from under them.
  struct logFile {
    std::string path;
    platform::fs::UniqueFd fd;  // appends and reads
    std::uint64_t size = 0;     // bytes written; guarded by mu_
    std::uint64_t dead = 0;     // of them held by superseded events; guarded by mu_
    bool broken = false;        // a write failed: reopen before the next; guarded by mu_
    // A compaction is putting its new file in this one's place: appends
    // wait (on unsealed_) until it is done; guarded by mu_.
    bool sealed = false;
    // Which file this is: a compaction's new file gets a new number.
    std::uint64_t generation = 0;
    std::atomic<bool> dirty{false};  // written since its last flush
    // Its folder entry (a new file, a compaction's rename) is not known to
    // be on stable storage: the next flush of its lines flushes the folder.
    std::atomic<bool> nameDirty{false};
  };
  // Where one line is, gathered under mu_ and read after it is released.
  struct lineRef {
    std::uint32_t file = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  struct lineSet {
    std::vector<std::shared_ptr<logFile>> files;  // files_ as it was when gathered
    std::vector<lineRef> lines;
  };

  // One run of record events of ApplyRemoteEvents (sorted, each uuid
  // once); lastSeq and takenIn as there.
  Result<void> applyRecordRun(const std::string& domain, std::span<const Event* const> run, const ApplyFunc& apply,
                              const ApplyOptions& options, std::uint64_t& lastSeq, bool& takenIn);
  Result<void> loadOrCreateNodeID(std::string_view provided);
  Result<void> loadState();
  Result<void> loadEvents();
  // Loading (load.cpp).
  Result<void> loadFile(const std::string& path);
  struct scannedPart;
  class readBuffer;  // one per scanning thread, kept from part to part
  void scanPart(int fd, const std::string& path, std::uint32_t slot, std::uint64_t from, std::uint64_t to,
                scannedPart& out, readBuffer& buf);
  // Node and collection numbers for the threads of a load.
  std::uint32_t internNodeShared(std::string_view id);
  std::uint32_t internCollectionShared(std::string_view name);
  Result<void> loadStored();
  // An unreadable cursor file only costs a pull from 0: never a failure.
  void loadPullCursors();
  Result<void> writePullCursorsLocked(platform::fs::FlushMode flush = platform::fs::FlushMode::Now);
  // An unreadable marks file only costs pushes of what arrives from now on.
  void loadPushMarks();
  using pushMarkMap = std::map<std::string, std::map<std::string, std::uint64_t>>;
  Result<void> writePushMarks(const pushMarkMap& marks);
  // The slot of the domain's log file, if it has one.
  std::optional<std::uint32_t> domainSlotLocked(const std::string& domain) const;

  DomainState& ensureDomainStateLocked(const std::string& domain);
  domainLog& logLocked(const std::string& domain);
  // Takes a just written event into the index and notes its arrival.
  void insertEventLocked(const Event& e, std::uint32_t file, std::uint64_t offset, std::uint32_t length);
  void noteArrivalLocked(domainLog& log, std::uint32_t id);
  // Puts a freshly loaded log in canonical order; then sets the dead byte
  // counts.
  void indexLoaded(domainLog& log);
  bool supersededLocked(const Event& e) const;
  // Lines of the newest held event of every record of the domain, in
  // canonical order.
  void recordLinesLocked(const std::string& domain, lineSet& out) const;
  void gatherLocked(lineSet& set) const;
  // The events of the lines, in the order given; an unreadable line is
  // logged and left out.
  std::vector<Event> readLines(const lineSet& set) const;
  bool wasSeenLocked(const std::string& domain, const std::string& uuid) const;
  Result<void> persistStateLocked(platform::fs::FlushMode flush = platform::fs::FlushMode::Now);
  Result<void> writeStateLocked(const ClockMap& clocks, platform::fs::FlushMode flush = platform::fs::FlushMode::Now);
  // The slot of the domain's log file, opened when it is not.
  Result<std::uint32_t> logFileLocked(const std::string& domain);
  // logFileLocked for an append: waits while a compaction swaps the file.
  Result<std::uint32_t> writableLogLocked(std::unique_lock<std::mutex>& lock, const std::string& domain);
  std::uint32_t slotOfLocked(const std::string& path);
  // Appends the line (a line feed is added) to the file of slot; returns
  // where it starts.
  Result<std::uint64_t> writeLineLocked(std::uint32_t slot, std::string_view line);
  // Numbers a written line in the flush order; under mu_.
  std::uint64_t nextSeq();
  Result<Event> appendLocal(std::string_view domain, std::string_view collection, std::string_view recordID,
                            std::string_view op, bool recordFollows);
  // Returns once every line up to seq is on stable storage. Up to
  // kFlushesInFlight flushes run at once (a disk takes overlapping flushes
  // in about the time of one); who arrives while they all run joins the
  // next one.
  Result<void> waitFlushed(std::uint64_t seq);
  // Takes the dirty mark of every log file that has one.
  std::vector<std::shared_ptr<logFile>> takeDirtyLogsLocked();
  Result<void> flushLogs(const std::vector<std::shared_ptr<logFile>>& dirty);
  // Per domain: every local record event at or below it has its record
  // stored.
  std::map<std::string, std::uint64_t> storedMarksLocked() const;
  Result<void> writeStored(const std::map<std::string, std::uint64_t>& marks);
  // Checkpoints the stored marks while records are reported stored.
  void checkpointLoop(std::stop_token stop);
  void closeLogsLocked();
  std::shared_ptr<std::mutex> applyGuard(const std::string& domain);

  // Compaction (compaction.cpp).
  void startCompactor();
  void stopCompactor();
  // Wakes the compactor when a log has passed the policy's mark.
  void noteDeadLocked(logFile& f, std::uint64_t bytes);
  bool dueLocked(const logFile& f) const;
  bool hasExpiryLocked(std::uint32_t slot) const;
  // Compacts the file of slot: its live lines go to a new file that is
  // flushed and renamed over it. Lines appended meanwhile are copied after
  // them; only the last few are copied, flushed and renamed with the file
  // sealed, which holds off appends to it alone.
  Result<void> compactFile(std::uint32_t slot);
  void compactorLoop(std::stop_token stop);

  std::string basePath_;
  std::string statePath_;
  std::string eventsDir_;
  std::string nodePath_;
  std::string cursorsPath_;
  std::string nodeID_;
  Signal signal_;
  WriteGate gate_;
  Signal remoteSignal_;

  std::mutex mu_;
  std::condition_variable unsealed_;  // a sealed log file was let go
  std::map<std::string, DomainState> state_;             // guarded by mu_
  std::unordered_map<std::string, domainLog> events_;    // guarded by mu_
  std::map<std::string, std::shared_ptr<std::mutex>> applyGuards_;  // guarded by mu_
  // Every node id and collection an index entry names; they only grow
  // (there are few).
  internal::NameTable nodes_;        // guarded by mu_
  internal::NameTable collections_;  // guarded by mu_
  std::mutex internMu_;  // while a load's threads intern names
  std::uint64_t generations_ = 0;            // guarded by mu_
  // Peer address → domain → lamport.
  std::map<std::string, std::map<std::string, std::uint64_t>> pullCursors_;  // guarded by mu_
  // Peer address → domain → offset in the domain's log (PushMark).
  pushMarkMap pushMarks_;  // guarded by mu_
  std::string pushMarksPath_;
  // Held while "pushed.json" is written, so writes land in the order of the
  // marks they hold; taken before mu_.
  std::mutex pushMarksMu_;
  // Log files by slot (null until opened) and the slot of each file name.
  std::vector<std::shared_ptr<logFile>> files_;              // guarded by mu_
  std::unordered_map<std::string, std::uint32_t> fileSlots_;  // guarded by mu_
  std::string storedPath_;
  // Lamports of record events whose record is not yet stored, per domain.
  // Taken after mu_ where both are held.
  mutable std::mutex unstoredMu_;
  std::map<std::string, std::multiset<std::uint64_t>> unstored_;  // guarded by unstoredMu_
  std::vector<Event> unstoredAtStart_;                           // guarded by mu_

  std::mutex flushMu_;  // taken after mu_ where both are held
  std::condition_variable flushed_;
  std::atomic<std::uint64_t> writtenSeq_{0};  // moved and read under mu_
  std::uint64_t flushedSeq_ = 0;  // guarded by flushMu_
  // Flushes under way, in the order they took their files' dirty marks;
  // each covers the lines (from, through]. One counts only once every flush
  // before it is done: an earlier one may have taken a file's mark and still
  // be flushing what the later one skipped.
  struct flushRun {
    std::uint64_t from = 0, through = 0;
    bool done = false;
    std::optional<Error> error;
  };
  std::list<flushRun> flushRuns_;  // guarded by flushMu_
  // The lines of failed flushes, (from, through] each (failures are rare),
  // and the last error.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> failedLines_;  // guarded by flushMu_
  std::optional<Error> flushError_;                                   // guarded by flushMu_

  std::mutex checkpointMu_;  // taken before mu_
  std::map<std::string, std::uint64_t> checkpointedMarks_;  // guarded by checkpointMu_
  std::vector<std::string> recordsPaths_;  // guarded by checkpointMu_
  std::function<void()> checkpointWriteOut_;  // guarded by checkpointMu_

  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool storedSinceCheckpoint_ = false;  // guarded by unstoredMu_; waited for on wake_
  std::jthread checkpointer_;  // stopped first by the destructor

  std::mutex compactMu_;  // one compaction at a time; taken before mu_
  CompactionPolicy policy_;  // guarded by mu_
  // (domain, collection) → when its newest events may go.
  std::map<std::pair<std::string, std::string>, ExpiredFunc> expiry_;  // guarded by mu_
  std::uint64_t compactions_ = 0;                                     // guarded by mu_
  std::condition_variable_any compactWake_;
  bool compactDue_ = false;  // guarded by mu_
  std::jthread compactor_;
};

// Builds the manager over basePath and loads node id, clocks and logs. An
// empty nodeID keeps the stored one (or makes a new one).
Result<std::unique_ptr<Manager>> NewManager(std::string_view basePath, std::string_view nodeID);

}  // namespace palimor::syncstate
