#pragma once

// The replication log of one node: its node id, the Lamport clocks of every
// domain and every domain's events, mirrored under one directory.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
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
#include "syncstate/signal.h"
#include "syncstate/uuid_set.h"
#include "syncstate/write_gate.h"

namespace palimor::syncstate {

// Writes one remote event's content into the local stores.
using ApplyFunc = std::function<Result<void>(const Event&)>;

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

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
  // Records are stored under path (by default the manager's own folder).
  void SetRecordsPath(std::string path);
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
  // apply to the same domain again.
  Result<DomainState> ApplyRemoteEvents(const std::string& domain, const std::vector<Event>& incoming,
                                        const ApplyFunc& apply);
  // True when the log holds a later event (canonical order) for what e
  // overwrites: for a record event (app domain, record id set) one of the
  // same collection and record id; for a whole-domain event (every system
  // event, an app snapshot) another whole-domain event.
  bool IsSuperseded(const Event& e);

  // The newest held event of every target of the domain that names one (a
  // record id), in canonical order.
  std::vector<Event> NewestPerTarget(const std::string& domain);
  // Events of the domain taken in (appended or applied) since this process
  // started, after arrival mark `after`, in canonical order; and the mark to
  // ask from next time. Remote events keep their own older lamport, so only
  // the order of arrival tells what a peer has not been sent yet.
  std::pair<std::vector<Event>, std::uint64_t> ArrivedSince(const std::string& domain, std::uint64_t after);
  // Fires after remote events were taken in, so they travel on to the
  // peers that have not seen them; the same object for the Manager's life.
  Signal& RemoteEventSignal() { return remoteSignal_; }
  // Where pulls from a peer (its address) resume, per domain: the highest
  // lamport taken in from it. Kept in "cursors.json" so that a restart does
  // not pull every domain from 0 again; ResetAllDomains forgets them.
  std::uint64_t PullCursor(const std::string& peer, const std::string& domain);
  Result<void> SavePullCursor(const std::string& peer, const std::string& domain, std::uint64_t lamport);
  // Holds off every ApplyRemoteEvents of domain while the lock is held.
  std::unique_lock<std::mutex> HoldApplies(const std::string& domain);

  // Where a page of a domain's events ends: after every event of lamport
  // when node and uuid are empty, else after that one event.
  struct PageCursor {
    std::uint64_t lamport = 0;
    std::string nodeID;
    std::string uuid;
  };
  // At most limit events past the cursor in canonical order, and whether
  // more remain after them.
  std::pair<std::vector<Event>, bool> EventsPage(const std::string& domain, const PageCursor& after,
                                                 std::size_t limit);

  // The domain's events with Lamport above after, in canonical order.
  std::vector<Event> EventsSince(const std::string& domain, std::uint64_t after);
  ClockMap Clocks();
  // The domain's clocks; inserts a zero entry (in memory) when missing.
  DomainState State(const std::string& domain);

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(std::string_view basePath, std::string_view nodeID);

  // What an event overwrites: empty for the whole domain, else its
  // collection and record id.
  using targetKey = internal::InlineText<48>;
  // Where an event stands in canonical order.
  struct eventRef {
    std::uint64_t lamport = 0;
    const std::string* nodeID = nullptr;  // interned in nodeIDs_
    internal::InlineText<36> uuid;
  };

  // Events of one domain, kept in canonical order.
  struct domainLog {
    std::vector<Event> events;
    internal::UUIDSet seen;
    // What an event overwrites (targetOf) → the latest event held for it.
    std::unordered_map<targetKey, eventRef, internal::InlineTextHash<48>> newest;
    // Events taken in since start, by arrival mark.
    std::vector<std::pair<std::uint64_t, eventRef>> arrived;
  };

  Manager() = default;

  // One event log file, appended to by many writers at once.
  struct logFile {
    std::string path;
    platform::fs::UniqueFd fd;
    std::mutex writeMu;  // one line at a time, so lines never interleave
    std::atomic<bool> dirty{false};  // written since its last flush
  };

  Result<void> loadOrCreateNodeID(std::string_view provided);
  Result<void> loadState();
  Result<void> loadEvents();
  Result<void> loadStored();
  // An unreadable cursor file only costs a pull from 0: never a failure.
  void loadPullCursors();
  Result<void> writePullCursorsLocked();

  DomainState& ensureDomainStateLocked(const std::string& domain);
  void insertEventLocked(Event e);
  // Notes a newly taken-in event's arrival.
  void noteArrivalLocked(domainLog& log, const Event& e);
  // The held event at ref, if any.
  const Event* findLocked(const domainLog& log, const eventRef& ref) const;
  void noteNewest(domainLog& log, const Event& e);
  // Builds seen and newest of a freshly loaded log.
  void indexLoaded(domainLog& log);
  const std::string* internNodeID(const std::string& id);
  bool supersededLocked(const Event& e) const;
  // The newest held event of every record of the domain, in canonical order.
  std::vector<Event> recordEventsLocked(const std::string& domain) const;
  bool wasSeenLocked(const std::string& domain, const std::string& uuid) const;
  Result<void> persistStateLocked();
  Result<void> writeStateLocked(const ClockMap& clocks);
  Result<std::shared_ptr<logFile>> logFileLocked(const std::string& domain);
  // Writes the event's line; returns its place in the flush order.
  Result<std::uint64_t> writeLine(const std::shared_ptr<logFile>& f, const Event& e);
  void dropLogLocked(const std::shared_ptr<logFile>& f);
  Result<std::uint64_t> appendEventLocked(const std::string& domain, const Event& e);
  Result<Event> appendLocal(std::string_view domain, std::string_view collection, std::string_view recordID,
                            std::string_view op, bool recordFollows);
  // Returns once every line up to seq is on stable storage. One flush runs
  // at a time; who arrives meanwhile joins the next one.
  Result<void> waitFlushed(std::uint64_t seq);
  Result<void> flushDirtyLogs();
  // Per domain: every local record event at or below it has its record
  // stored.
  std::map<std::string, std::uint64_t> storedMarksLocked() const;
  Result<void> writeStored(const std::map<std::string, std::uint64_t>& marks);
  // Checkpoints the stored marks while records are reported stored.
  void checkpointLoop(std::stop_token stop);
  void closeLogsLocked();
  std::shared_ptr<std::mutex> applyGuard(const std::string& domain);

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
  std::map<std::string, DomainState> state_;             // guarded by mu_
  std::unordered_map<std::string, domainLog> events_;    // guarded by mu_
  std::map<std::string, std::shared_ptr<std::mutex>> applyGuards_;  // guarded by mu_
  // Every node id an index entry names; only grows (there are few).
  std::unordered_set<std::string> nodeIDs_;  // guarded by mu_
  const std::string* lastNodeID_ = nullptr;  // guarded by mu_
  std::uint64_t arrivals_ = 0;               // guarded by mu_
  // Peer address → domain → lamport.
  std::map<std::string, std::map<std::string, std::uint64_t>> pullCursors_;  // guarded by mu_
  // Log file name → file open for appending, opened on first use.
  std::unordered_map<std::string, std::shared_ptr<logFile>> logFds_;  // guarded by mu_
  std::string storedPath_;
  // Lamports of record events whose record is not yet stored, per domain.
  std::map<std::string, std::multiset<std::uint64_t>> unstored_;  // guarded by mu_
  std::vector<Event> unstoredAtStart_;                           // guarded by mu_

  std::mutex flushMu_;
  std::condition_variable flushed_;
  std::uint64_t writtenSeq_ = 0;  // guarded by flushMu_
  std::uint64_t flushedSeq_ = 0;  // guarded by flushMu_
  bool flushing_ = false;         // guarded by flushMu_
  // The lines of a failed flush, (from, through], and its error.
  std::uint64_t failedFrom_ = 0, failedThrough_ = 0;  // guarded by flushMu_
  std::optional<Error> flushError_;                    // guarded by flushMu_

  std::mutex checkpointMu_;  // taken before mu_
  std::map<std::string, std::uint64_t> checkpointedMarks_;  // guarded by checkpointMu_
  std::string recordsPath_;  // guarded by checkpointMu_

  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool storedSinceCheckpoint_ = false;  // guarded by wakeMu_
  std::jthread checkpointer_;  // last: stopped before the members it uses go
};

// Builds the manager over basePath and loads node id, clocks and logs. An
// empty nodeID keeps the stored one (or makes a new one).
Result<std::unique_ptr<Manager>> NewManager(std::string_view basePath, std::string_view nodeID);

}  // namespace palimor::syncstate
