/*
 * Serves sorted, filtered pages of records from ordered maps in memory. Query finds or creates the
 * collection's index, fills it from the store if it is not loaded yet, then walks the map that
 * fits the sort and hands back a cursor for the next page. The Record and Namespace callbacks
 * apply later changes to indexes that already exist. mu_ guards the table of collections and each
 * collection's own mutex guards its maps; the two are not held at the same time here. Entries do
 * not change once built, so pages can share them after the locks are released.
 */
#include "query/index.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/cpu/cpu.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::query {

namespace json = platform::json;

namespace {

constexpr std::string_view kErrSort =
    "invalid sort: must be one of id, createdAt, updatedAt, optionally prefixed with \"-\"";
constexpr std::string_view kErrCursor = "invalid cursor";
constexpr int kMaxLoadThreads = 8;

// Fractions of a second are dropped, so records from the same second are ordered by id. An
// unreadable stamp becomes the smallest value and sorts first ascending, last descending.
std::int64_t secondsOf(std::string_view stamp) {
  auto t = platform::timefmt::ParseRFC3339(stamp);
  if (!t) return std::numeric_limits<std::int64_t>::min();
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::string key(std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(ns.size() + 1 + name.size());
  k.append(ns).push_back('/');
  k.append(name);
  return k;
}

// DecodeCursor reads these letters back, so both switches must change together.
char fieldChar(SortField f) {
  switch (f) {
    case SortField::ID: return 'i';
    case SortField::CreatedAt: return 'c';
    case SortField::UpdatedAt: return 'u';
  }
  return 'i';
}

constexpr char kHex[] = "0123456789abcdef";

// Upper-case digits are refused, as EncodeCursor writes lower case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when every key of where equals the same key of the record's data.
bool matches(const Entry& e, const json::Object& where) {
  // Returning early spares unfiltered queries a JSON parse per entry. With a filter, every entry
  // visited is parsed.
  if (where.empty()) return true;
  auto v = json::Parse(e.compact);
  if (!v || !v->is_object()) return false;
  const json::Value* data = v->get_object().if_contains("data");
  if (data == nullptr || !data->is_object()) return false;
  const json::Object& d = data->get_object();
  for (const auto& kv : where) {
    const json::Value* got = d.if_contains(kv.key());
    // A missing key is a mismatch even when the filter asks for null.
    if (got == nullptr || *got != kv.value()) return false;
  }
  return true;
}

// Walks one ordered map from just past the cursor in the requested
// direction, taking matching entries until the page is full and one more
// match shows that a next page exists.
template <class Map, class KeyOf>
Page collect(const Map& m, const PageRequest& req, const KeyOf& keyOf,
             std::optional<typename Map::key_type> from) {
  Page page;
  // Taking the smaller of the two keeps a large limit from reserving more than the map can fill.
  page.records.reserve(std::min(req.limit, m.size()));
  // Returns false to stop the walk. With limit 2 and matches a, b, c, the page holds a and b, and
  // meeting c sets the cursor to b; with just a and b the walk runs out and next stays empty.
  auto take = [&](const EntryPtr& e) {
    if (!matches(*e, req.where)) return true;
    if (page.records.size() == req.limit) {
      const Entry& last = *page.records.back();
      page.next = EncodeCursor({req.sort, keyOf(last).time, last.id});
      return false;
    }
    page.records.push_back(e);
    return true;
  };
  if (!req.sort.descending) {
    // Both directions exclude the cursor's own key. upper_bound lands on the first greater key;
    // descending, lower_bound lands on the key itself or its successor and the loop steps back
    // before reading. Only order is compared, so paging goes on even if the cursor's record has
    // since been removed.
    auto it = from ? m.upper_bound(*from) : m.begin();
    for (; it != m.end(); ++it) {
      if (!take(it->second)) break;
    }
  } else {
    auto it = from ? m.lower_bound(*from) : m.end();
    while (it != m.begin()) {
      --it;
      if (!take(it->second)) break;
    }
  }
  return page;
}

}  // namespace

Result<Sort> ParseSort(std::string_view text) {
  Sort s;
  // One "-" is stripped, so "--id" and "-" alone are both rejected.
  if (text.starts_with('-')) {
    s.descending = true;
    text.remove_prefix(1);
  }
  if (text == "id") {
    s.field = SortField::ID;
  } else if (text == "createdAt") {
    s.field = SortField::CreatedAt;
  } else if (text == "updatedAt") {
    s.field = SortField::UpdatedAt;
  } else {
    return Fail(Error::New(std::string(kErrSort), Kind::Validation));
  }
  return s;
}

// Hex of "<field><+|->.<seconds>.<id>": opaque to clients, safe in a URL.
std::string EncodeCursor(const Cursor& c) {
  // Ascending by id after record "a" gives "i+.0.a", which becomes "692b2e302e61".
  std::string plain;
  plain.push_back(fieldChar(c.sort.field));
  plain.push_back(c.sort.descending ? '-' : '+');
  plain.push_back('.');
  plain.append(std::to_string(c.time));
  plain.push_back('.');
  plain.append(c.id);
  std::string out;
  out.reserve(plain.size() * 2);
  // The unsigned type keeps the shift from giving a negative index for bytes of 0x80 and above.
  for (unsigned char ch : plain) {
    out.push_back(kHex[ch >> 4]);
    out.push_back(kHex[ch & 15]);
  }
  return out;
}

Result<Cursor> DecodeCursor(std::string_view text) {
  auto bad = [] { return Fail(Error::New(std::string(kErrCursor), Kind::Validation)); };
  if (text.size() % 2 != 0) return bad();
  std::string plain;
  plain.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    plain.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The length test must come first, as it makes the reads at positions 0 to 2 valid.
  if (plain.size() < 5 || plain[2] != '.' || (plain[1] != '+' && plain[1] != '-')) return bad();
  Cursor c;
  switch (plain[0]) {
    case 'i': c.sort.field = SortField::ID; break;
    case 'c': c.sort.field = SortField::CreatedAt; break;
    case 'u': c.sort.field = SortField::UpdatedAt; break;
    default: return bad();
  }
  c.sort.descending = plain[1] == '-';
  // The time ends at the first dot after the prefix, so an id may hold dots itself: "i+.0.a.b"
  // gives the id "a.b".
  std::size_t dot = plain.find('.', 3);
  if (dot == std::string::npos) return bad();
  const char* b = plain.data() + 3;
  const char* e = plain.data() + dot;
  auto [p, ec] = std::from_chars(b, e, c.time);
  // p != e rejects trailing characters, such as "12x" for the time.
  if (ec != std::errc() || p != e || b == e) return bad();
  c.id = plain.substr(dot + 1);
  if (c.id.empty()) return bad();
  return c;
}

EntryPtr MakeEntry(const storage::Record& record, std::string compact) {
  auto e = std::make_shared<Entry>();
  e->id = record.ID;
  e->created = secondsOf(record.metadata.CreatedAt);
  e->updated = secondsOf(record.metadata.UpdatedAt);
  e->compact = std::move(compact);
  return e;
}

// mu_ is held just for the table lookup. The shared pointer returned keeps the collection alive if
// another thread drops it from the table meanwhile.
Index::collectionPtr Index::find(std::string_view ns, std::string_view name, bool create) {
  std::string k = key(ns, name);
  std::lock_guard lock(mu_);
  if (auto it = collections_.find(k); it != collections_.end()) return it->second;
  if (!create) return nullptr;
  auto c = std::make_shared<collection>();
  collections_.emplace(std::move(k), c);
  return c;
}

// The caller holds c.mu exclusively. A save reported during the read waits for that lock and is
// then applied on top of the loaded records. On a store error the maps stay empty and loaded stays
// false.
Result<void> Index::load(collection& c, std::string_view ns, std::string_view name) {
  // The lower bound of 1 also keeps threads - 1 below from wrapping when cast to an unsigned type.
  const int threads = std::clamp(platform::cpu::Usable(), 1, kMaxLoadThreads);
  ASSIGN_OR_RETURN_RAW(std::vector<storage::Record> records,
                       store_->ListRecordsParallel(ns, name, threads));
  // Entries are made on the same threads; only the maps are filled in turn.
  std::vector<EntryPtr> entries(records.size());
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    constexpr std::size_t kBatch = 256;
    // fetch_add gives every batch to one thread, so each slot has a single writer and needs no
    // lock. With 600 records the batches start at 0, 256 and 512; a start of 768 ends the loop.
    for (std::size_t from; (from = next.fetch_add(kBatch)) < records.size();) {
      for (std::size_t i = from; i < std::min(from + kBatch, records.size()); ++i) {
        entries[i] = MakeEntry(records[i], storage::MarshalRecord(records[i]));
      }
    }
  };
  platform::cpu::RunShared(records.size() > 1024 ? static_cast<std::size_t>(threads - 1) : 0, run);
  for (auto& e : entries) upsertLocked(c, std::move(e));
  c.loaded = true;
  return {};
}

void Index::upsertLocked(collection& c, EntryPtr e) {
  // The old keys must go first because the times may have changed: an update from 10 to 20 would
  // otherwise leave the record in byUpdated twice, and emplace would not replace the entry in
  // byID.
  eraseLocked(c, e->id);
  const Entry& en = *e;
  c.byCreated.emplace(TimeKey{en.created, en.id}, e);
  c.byUpdated.emplace(TimeKey{en.updated, en.id}, e);
  // The key views the id inside the heap-held entry, so moving the pointer does not disturb it.
  c.byID.emplace(std::string_view(en.id), std::move(e));
}

void Index::eraseLocked(collection& c, std::string_view id) {
  auto it = c.byID.find(id);
  if (it == c.byID.end()) return;
  EntryPtr old = it->second;  // keeps the viewed id alive until every key is gone
  c.byCreated.erase(TimeKey{old->created, old->id});
  c.byUpdated.erase(TimeKey{old->updated, old->id});
  c.byID.erase(it);
}

// The page position comes from req.sort and the cursor's time and id; after->sort is not compared
// here, so the caller must pass a cursor made for the same sort.
Result<Page> Index::Query(std::string_view ns, std::string_view name, const PageRequest& req) {
  collectionPtr c = find(ns, name, true);
  {
    std::shared_lock lock(c->mu);
    if (!c->loaded) {
      // A shared lock cannot be upgraded, so it is released first. Another thread may load the
      // collection in that gap, hence the second test of loaded.
      lock.unlock();
      std::unique_lock w(c->mu);
      if (!c->loaded) RETURN_IF_ERROR_RAW(load(*c, ns, name));
    }
  }
  std::shared_lock lock(c->mu);
  if (c->byID.empty()) {
    // Not kept: any name may be asked for, and a later save is read from
    // disk by the next query.
    lock.unlock();
    std::lock_guard m(mu_);
    // The pointer comparison leaves alone a newer index that another thread has put under the same
    // key.
    if (auto it = collections_.find(key(ns, name)); it != collections_.end() && it->second == c) {
      collections_.erase(it);
    }
    return Page{};
  }
  switch (req.sort.field) {
    case SortField::ID: {
      std::optional<std::string_view> from;
      if (req.after) from = req.after->id;
      return collect(c->byID, req, [](const Entry&) { return TimeKey{0, {}}; }, from);
    }
    case SortField::CreatedAt:
    case SortField::UpdatedAt: {
      bool created = req.sort.field == SortField::CreatedAt;
      std::optional<TimeKey> from;
      if (req.after) from = TimeKey{req.after->time, req.after->id};
      auto keyOf = [created](const Entry& e) {
        return TimeKey{created ? e.created : e.updated, e.id};
      };
      return collect(created ? c->byCreated : c->byUpdated, req, keyOf, from);
    }
  }
  return Page{};
}

void Index::RecordSaved(std::string_view ns, std::string_view name, const storage::Record& record,
                        std::string_view compact) {
  collectionPtr c = find(ns, name, false);
  if (!c) return;  // never queried: its first query reads the store
  EntryPtr e;
  // A record with DeletedAt set leaves e null and is erased below. The entry is built before
  // locking to keep the exclusive section short.
  if (!record.metadata.DeletedAt) e = MakeEntry(record, std::string(compact));
  std::unique_lock lock(c->mu);
  if (!c->loaded) return;
  if (e) {
    upsertLocked(*c, std::move(e));
  } else {
    eraseLocked(*c, record.ID);
  }
}

void Index::RecordRemoved(std::string_view ns, std::string_view name, std::string_view id) {
  collectionPtr c = find(ns, name, false);
  if (!c) return;
  // No test of loaded is needed: the maps are empty until a load, and erasing an absent id does
  // nothing.
  std::unique_lock lock(c->mu);
  eraseLocked(*c, id);
}

void Index::NamespaceRemoved(std::string_view ns) {
  std::lock_guard lock(mu_);
  // The slash keeps "a" from matching "ab/x". The map is ordered, so a namespace's keys sit side
  // by side and the loop can stop at the first other prefix. A query already holding one of these
  // indexes finishes on it.
  std::string prefix = std::string(ns) + "/";
  for (auto it = collections_.lower_bound(prefix);
       it != collections_.end() && it->first.starts_with(prefix);) {
    it = collections_.erase(it);
  }
}

}  // namespace palimor::query
