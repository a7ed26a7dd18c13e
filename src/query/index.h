#pragma once

// Pages of a collection's live records, served from memory. Each collection's
// index is read from the record store on its first query and kept up to date
// by every save the store reports afterwards (local writes and replicated
// ones alike), so a page costs the page, not the collection.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "storage/storage.h"

namespace palimor::query {

inline constexpr std::size_t kMaxLimit = 1000;
inline constexpr std::size_t kDefaultLimit = 100;

enum class SortField : std::uint8_t { ID, CreatedAt, UpdatedAt };

struct Sort {
  SortField field = SortField::ID;
  bool descending = false;
  bool operator==(const Sort&) const = default;
};

// Where the previous page ended: its last record's sort key and id.
struct Cursor {
  Sort sort;
  std::int64_t time = 0;  // unused when sorting by id
  std::string id;
};

struct PageRequest {
  std::size_t limit = kDefaultLimit;
  Sort sort;
  std::optional<Cursor> after;
  // A record matches when each key equals the same key of its data.
  platform::json::Object where;
};

// One live record as the index holds it.
struct Entry {
  std::string id;
  std::int64_t created = 0;  // seconds since the epoch; INT64_MIN when unreadable
  std::int64_t updated = 0;
  std::string compact;  // the record's compact JSON
};
using EntryPtr = std::shared_ptr<const Entry>;

struct Page {
  std::vector<EntryPtr> records;
  std::optional<std::string> next;  // cursor of the following page
};

// "id", "-createdAt", …; Kind::Validation otherwise.
Result<Sort> ParseSort(std::string_view text);
std::string EncodeCursor(const Cursor& c);
// Kind::Validation for text that EncodeCursor did not write.
Result<Cursor> DecodeCursor(std::string_view text);

class Index : public storage::Observer {
 public:
  explicit Index(const storage::Storage* store) : store_(store) {}

  // The first query of a collection reads it from the store; an error of
  // that read is returned and the next query tries again.
  Result<Page> Query(std::string_view ns, std::string_view collection, const PageRequest& req);

  void RecordSaved(std::string_view ns, std::string_view collection, const storage::Record& record,
                   std::string_view compact) override;
  void RecordRemoved(std::string_view ns, std::string_view collection, std::string_view id) override;
  void NamespaceRemoved(std::string_view ns) override;

 private:
  struct TimeKey {
    std::int64_t time;
    std::string_view id;  // views the entry's own id
    auto operator<=>(const TimeKey&) const = default;
  };
  struct collection {
    std::shared_mutex mu;
    bool loaded = false;                                  // guarded by mu
    std::map<std::string_view, EntryPtr> byID;            // guarded by mu
    std::map<TimeKey, EntryPtr> byCreated;                // guarded by mu
    std::map<TimeKey, EntryPtr> byUpdated;                // guarded by mu
  };
  using collectionPtr = std::shared_ptr<collection>;

  collectionPtr find(std::string_view ns, std::string_view name, bool create);
  Result<void> load(collection& c, std::string_view ns, std::string_view name);
  static void upsertLocked(collection& c, EntryPtr e);
  static void eraseLocked(collection& c, std::string_view id);

  const storage::Storage* store_;
  std::mutex mu_;
  // "ns/collection" (both single path segments) → its index.
  std::map<std::string, collectionPtr, std::less<>> collections_;  // guarded by mu_
};

// The entry the index keeps for a record.
EntryPtr MakeEntry(const storage::Record& record, std::string compact);

}  // namespace palimor::query
