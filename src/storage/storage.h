#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/fs/stat_cache.h"
#include "platform/json/json.h"

namespace palimor::storage {

struct Metadata {
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> DeletedAt;  // set on a tombstone
  std::string SchemaVersion;
};

struct Record {
  std::string ID;
  std::optional<platform::json::Object> Data;  // absent only before a save fills it
  Metadata metadata;
};

// JSON form shared by files, replies, events and snapshots.
void WriteRecord(platform::json::Writer& w, const Record& r);
std::string MarshalRecord(const Record& r);  // compact
// Decodes with the reader's struct rules (case-insensitive keys, null leaves
// a field unset); errors are Kind::Invalid.
Result<Record> RecordFromJSON(const platform::json::Value& v);
Result<Record> ParseRecord(std::string_view text);

inline constexpr std::string_view kErrBasePathRequired = "base path is required";
inline constexpr std::string_view kErrRecordNil = "record is nil";
inline constexpr std::string_view kErrNamespaceRequired = "namespace is required";

// Told of every change the store makes, after it is on disk, on the thread
// that made it. Callers serialise writes of one record, so the calls for one
// record come in the order of its saves.
class Observer {
 public:
  virtual ~Observer() = default;
  // compact is the record's compact JSON form.
  virtual void RecordSaved(std::string_view ns, std::string_view collection, const Record& record,
                           std::string_view compact) = 0;
  virtual void RecordRemoved(std::string_view ns, std::string_view collection,
                             std::string_view id) = 0;
  virtual void NamespaceRemoved(std::string_view ns) = 0;
};

class Storage {
 public:
  static Result<std::unique_ptr<Storage>> New(const std::string& basePath);

  // record is changed: Data defaults to {}, ID set to id. With
  // FlushMode::Deferred the file and its folder entries reach stable storage
  // only with the next Flush(): for writers whose logged event stores the
  // record again after a power loss.
  Result<void> SaveRecord(std::string_view ns, std::string_view collection, std::string_view id,
                          Record* record, platform::fs::FlushMode flush = platform::fs::FlushMode::Now) const;
  // Puts every record saved before the call on stable storage (one flush of
  // the file system that holds the store).
  Result<void> Flush() const;
  Result<Record> GetRecord(std::string_view ns, std::string_view collection,
                           std::string_view id) const;
  // GetRecord with tombstones too.
  Result<Record> ReadRecord(std::string_view ns, std::string_view collection, std::string_view id) const;
  // Records gathered before a failure come back with the error through `out`.
  Result<std::vector<Record>> ListRecords(std::string_view ns, std::string_view collection,
                                          std::vector<Record>* partial = nullptr) const;
  // The same records in the same order as ListRecords, read on up to
  // threads threads; no partial result on failure.
  Result<std::vector<Record>> ListRecordsParallel(std::string_view ns, std::string_view collection,
                                                  int threads) const;
  // Up to limit records of ListRecords that come after the record id after
  // (from the first when after is empty), in the same order: a listing a
  // page at a time that never holds the whole collection.
  Result<std::vector<Record>> ListRecordsAfter(std::string_view ns, std::string_view collection,
                                               std::string_view after, std::size_t limit) const;
  Result<void> DeleteRecord(std::string_view ns, std::string_view collection,
                            std::string_view id) const;
  Result<std::vector<std::string>> ListCollections(std::string_view ns) const;
  Result<void> RemoveNamespace(std::string_view ns) const;

  // Observers are added before the store is shared between threads.
  void AddObserver(Observer* o) { observers_.push_back(o); }
  void RemoveObserver(Observer* o) { std::erase(observers_, o); }

  const std::string& BasePath() const { return basePath_; }
  // Shard segments "S1/S2" of an id.
  static std::pair<std::string, std::string> ShardSegments(std::string_view id);

 private:
  explicit Storage(std::string basePath) : basePath_(std::move(basePath)) {}
  std::string basePath_;
  std::vector<Observer*> observers_;
  // Records read lately, while their files stay as they were.
  std::unique_ptr<platform::fs::StatCache<Record>> readCache_ =
      std::make_unique<platform::fs::StatCache<Record>>(4096, 16u << 20);
};

// A name usable as one path segment under the data folder.
bool IsSafeSegment(std::string_view name);
bool IsSafeID(std::string_view id);

}  // namespace palimor::storage
