#pragma once

// The in-memory index of one domain's log: per held event only what
// ordering and lookups need, in fixed-size entries. Strings stay out of it
// where they can: a UUID in canonical lower-case form is held as its two
// 64-bit words, node ids and collections as numbers into small name tables,
// a target whose record id is such a UUID as (collection, words); only other
// texts (rare) are kept as text. Every key is held exactly, so a lookup never
// needs the log file; a 32-bit hash beside each slot only saves comparisons.
//
// Entries sit in one array in the order they were taken in and are named
// by their place in it; the canonical order is a second array of those
// names, so a late event moves 4 bytes per later event, not its entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mem/big_alloc.h"

namespace palimor::syncstate::internal {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Names numbered in the order they are first met; there are few (node ids,
// collections), and a number never changes. A name is read by its number
// without a lock while others are added (a load's threads intern under a
// lock of their own): names sit in chunks that never move, each twice the
// size of the one before.
class NameTable {
 public:
  std::uint32_t Intern(std::string_view name);
  // kNone when the name was never interned.
  std::uint32_t Find(std::string_view name) const;
  std::string_view operator[](std::uint32_t id) const {
    const auto [chunk, at] = placeOf(id);
    return chunks_[chunk][at];
  }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kFirst = 16;
  static std::pair<std::size_t, std::size_t> placeOf(std::uint32_t id) {
    const std::uint64_t x = std::uint64_t{id} + kFirst;
    const auto chunk = static_cast<std::size_t>(63 - __builtin_clzll(x) - 4);
    return {chunk, static_cast<std::size_t>(x - (kFirst << chunk))};
  }
  std::array<std::unique_ptr<std::string[]>, 29> chunks_;
  std::size_t size_ = 0;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// The two words of a UUID in canonical lower-case form (36 characters,
// hyphens at 8, 13, 18 and 23); their order is the text's byte order.
bool ParseUUIDWords(std::string_view text, std::uint64_t& hi, std::uint64_t& lo);
void FormatUUIDWords(std::uint64_t hi, std::uint64_t lo, char out[36]);

// The seeded hashes of the index; seeded once per process, so that ids a
// client picks cannot be made to collide.
std::uint32_t HashText(std::string_view text);
std::uint32_t HashWords(std::uint64_t a, std::uint64_t b, std::uint64_t c);
// The third word of a UUID's hash, so that it differs from a key's.
inline constexpr std::uint64_t kUUIDSalt = 0x5EED;

// One held event. Its body stays in the log file and is read when sent.
struct IndexEntry {
  std::uint64_t lamport = 0;
  // The UUID's words; with kOddID set in node, idLo numbers its text.
  std::uint64_t idHi = 0, idLo = 0;
  std::uint64_t offset = 0;  // of the line in its file
  std::uint32_t length = 0;  // of the line without its line feed
  std::uint32_t target = 0;  // in the index's targets
  std::uint32_t node = 0;    // in the node table, | kOddID
  std::uint32_t file = 0;    // the manager's slot of the file

  static constexpr std::uint32_t kOddID = 0x80000000u;
  std::uint32_t nodeID() const { return node & ~kOddID; }
  bool oddID() const { return (node & kOddID) != 0; }
};
static_assert(sizeof(IndexEntry) == 48);

// What an event overwrites. kText: the text "collection\0record id" (empty
// for the whole domain) at offset a, b bytes long, of a pool; otherwise coll
// is the collection's number and a, b the record id's UUID words.
struct TargetKey {
  static constexpr std::uint32_t kText = 0xFFFFFFFFu;
  std::uint32_t coll = kText;
  std::uint32_t hash = 0;
  std::uint64_t a = 0, b = 0;
};

// A target of the index: its key and its newest held event.
struct Target {
  TargetKey key;
  std::uint32_t newest = kNone;
};

// An event's place in canonical order (Lamport, node id, UUID, byte order),
// given as text.
struct EventPos {
  std::uint64_t lamport = 0;
  std::string_view node;
  std::string_view uuid;
};

class LogIndex {
 public:
  // names: the node table every entry's node number is in. hashMask is
  // and-ed onto every hash: tests force collisions with 0.
  explicit LogIndex(const NameTable* nodes = nullptr, std::uint32_t hashMask = 0xFFFFFFFFu)
      : nodes_(nodes), hashMask_(hashMask) {}

  // The key of (collection, record id); whole for the whole domain. A
  // record id in canonical UUID form is keyed by the collection's number,
  // which collNumber(collection) gives (interning it); any other key is
  // text, appended to pool (a scan's own, or the caller's scratch).
  template <class CollNumber>
  static TargetKey MakeKey(CollNumber collNumber, bool whole, std::string_view collection, std::string_view id,
                           std::string& pool, std::uint32_t hashMask = 0xFFFFFFFFu) {
    TargetKey k;
    if (whole) return k;
    if (ParseUUIDWords(id, k.a, k.b)) {
      k.coll = collNumber(collection);
      k.hash = HashWords(k.coll, k.a, k.b) & hashMask;
      return k;
    }
    k.a = pool.size();
    pool.append(collection);
    pool.push_back('\0');
    pool.append(id);
    k.b = pool.size() - k.a;
    k.hash = HashText(std::string_view(pool).substr(k.a, k.b)) & hashMask;
    return k;
  }
  // The key for a lookup: nothing is interned, so a collection never met
  // gives kAbsent. Text keys are put in text.
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFEu;
  TargetKey ProbeKey(const NameTable& collections, bool whole, std::string_view collection, std::string_view id,
                     std::string& text) const;
  std::uint32_t HashMask() const { return hashMask_; }

  // The hash that the seen set keeps for a UUID's text (entry's words, or
  // its odd text).
  std::uint32_t UUIDHash(std::uint64_t hi, std::uint64_t lo) const { return HashWords(hi, lo, kUUIDSalt) & hashMask_; }
  std::uint32_t OddUUIDHash(std::string_view text) const { return HashText(text) & hashMask_; }

  std::size_t size() const { return entries_.size(); }
  const IndexEntry& operator[](std::uint32_t id) const { return entries_[id]; }
  // Entry ids in canonical order.
  std::span<const std::uint32_t> Order() const { return order_; }
  std::size_t Targets() const { return targets_.size(); }
  const Target& TargetAt(std::uint32_t t) const { return targets_[t]; }
  bool Whole(const Target& t) const { return t.key.coll == TargetKey::kText && t.key.b == 0; }
  // The collection of a target that names one.
  std::string_view CollectionOf(const Target& t, const NameTable& collections) const;

  // Takes in an event: entry's lamport, UUID words (or odd flag), node,
  // offset, length and file set; oddText is its UUID when not in canonical
  // form; key from MakeKey over keyPool. Returns its id and the entry this
  // makes superseded (the target's former newest, or the new one itself
  // when it loses), or kNone.
  struct Added {
    std::uint32_t id = kNone;
    std::uint32_t superseded = kNone;
  };
  Added Add(IndexEntry e, std::string_view oddText, const TargetKey& key, std::string_view keyPool);
  // While loading: entries come in file order, each becoming its target's
  // newest; FinishLoad then puts them in canonical order and sets the
  // newest of targets whose lines came late. uuidHash as UUIDHash.
  void Reserve(std::size_t entries, std::size_t targets);
  // Loading a file, in two steps per run of its lines (in file order),
  // which may run on two threads: MergeLoaded takes the run's entries into
  // the targets and the canonical order (its entries' targets set, odd
  // UUIDs numbered, so the run is then ready), never reading the entry
  // array; FollowLoaded then appends them to that array and their UUIDs to
  // the seen set. Entries: an odd UUID's idLo numbering it in odd; keys from
  // MakeKey over keyPool; hashes as UUIDHash or OddUUIDHash before masking.
  // With followAside (FollowLoaded on another thread, given withOdd false),
  // odd UUIDs wait for FinishLoad, as FollowLoaded would read the odd texts
  // that MergeLoaded adds. Reserve only while no FollowLoaded runs; EndLoad
  // after the file's last one.
  void MergeLoaded(std::span<IndexEntry> entries, std::span<const TargetKey> keys, std::span<const std::string> odd,
                   std::string_view keyPool, bool followAside);
  void FollowLoaded(std::span<const IndexEntry> entries, std::span<const std::uint32_t> uuidHashes, bool withOdd);
  void EndLoad() { loading_ = false; }
  // The entries held once the merged ones followed; the merge's count.
  std::size_t Merged() const { return loading_ ? merged_ : entries_.size(); }
  void FinishLoad();

  // Whether an event with this UUID is held.
  bool Seen(std::string_view uuid) const;
  // The target's id for a key from ProbeKey, or kNone.
  std::uint32_t FindTarget(const TargetKey& key, std::string_view text) const;
  // True when a held event of the key's target comes after pos.
  bool Superseded(const TargetKey& key, std::string_view text, const EventPos& pos) const;

  // Canonical order.
  bool Less(std::uint32_t a, std::uint32_t b) const { return compare(entries_[a], entries_[b]) < 0; }
  int Compare(const IndexEntry& e, const EventPos& pos) const;
  // The UUID of an entry as text; buf holds it when it is formed.
  std::string_view UUIDOf(const IndexEntry& e, char buf[36]) const;
  std::string_view NodeOf(const IndexEntry& e) const { return (*nodes_)[e.nodeID()]; }

  // Keeps the entries keep(id) holds to (offsets mapped by offsetOf), in
  // their order; targets left without an entry go. Returns every old id's
  // new one (kNone for those dropped).
  template <class Keep, class OffsetOf>
  std::vector<std::uint32_t> Retain(Keep keep, OffsetOf offsetOf);

 private:
  int compare(const IndexEntry& a, const IndexEntry& b) const;
  bool sameKey(const TargetKey& held, const TargetKey& key, std::string_view text) const;
  bool sameUUID(const IndexEntry& e, bool canonical, std::uint64_t hi, std::uint64_t lo, std::string_view text) const;
  std::uint32_t uuidHashOf(const IndexEntry& e) const;
  // The target of key, added when missing (its text copied from keyPool).
  std::pair<std::uint32_t, bool> insertTarget(const TargetKey& key, std::string_view keyPool);
  void insertSeen(std::uint32_t id, std::uint32_t hash);
  void growTargets(std::size_t n);
  void growSeen(std::size_t n);
  void rebuildSlots();
  // After entries went (Retain): order, targets, texts and slots follow.
  void renumber(const std::vector<std::uint32_t>& moved);

  const NameTable* nodes_ = nullptr;
  std::uint32_t hashMask_ = 0xFFFFFFFFu;
  template <class T>
  using bigVector = std::vector<T, platform::mem::BigAllocator<T>>;
  bigVector<IndexEntry> entries_;
  bigVector<std::uint32_t> order_;
  bigVector<Target> targets_;
  // Open addressing, hash << 32 | (id + 1); 0 is an empty slot. Target
  // slots at most half full (loading probes mostly for missing keys), seen
  // slots at most three quarters.
  // Fresh slot arrays come zeroed from the allocator: no pass writes the
  // zeros.
  class slotArray {
   public:
    slotArray() = default;
    slotArray(slotArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    slotArray& operator=(slotArray&& o) noexcept {
      if (this != &o) {
        release();
        p_ = std::exchange(o.p_, nullptr);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~slotArray() { release(); }
    // n zero slots in place of the old ones.
    void reset(std::size_t n);
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::uint64_t& operator[](std::size_t i) { return p_[i]; }
    std::uint64_t operator[](std::size_t i) const { return p_[i]; }
    const std::uint64_t* begin() const { return p_; }
    const std::uint64_t* end() const { return p_ + n_; }

   private:
    void release();
    std::uint64_t* p_ = nullptr;
    std::size_t n_ = 0;
  };
  slotArray targetSlots_;
  slotArray seenSlots_;
  std::size_t seenCount_ = 0;
  std::vector<std::string> oddIDs_;  // UUIDs not in canonical form
  std::string keyText_;              // the text keys
  bool outOfOrder_ = false;          // while loading
  std::vector<std::uint32_t> oddUnseen_;  // while loading: odd UUIDs left for FinishLoad
  // While a file loads: the merge's count of entries and its last one.
  bool loading_ = false;
  std::uint32_t merged_ = 0;
  IndexEntry lastMerged_;
  bool anyMerged_ = false;
};

template <class Keep, class OffsetOf>
std::vector<std::uint32_t> LogIndex::Retain(Keep keep, OffsetOf offsetOf) {
  std::vector<std::uint32_t> moved(entries_.size(), kNone);
  std::uint32_t to = 0;
  for (std::uint32_t from = 0; from < entries_.size(); ++from) {
    if (!keep(from)) continue;
    IndexEntry e = entries_[from];
    e.offset = offsetOf(e);
    entries_[to] = e;
    moved[from] = to++;
  }
  entries_.resize(to);
  renumber(moved);
  return moved;
}

}  // namespace palimor::syncstate::internal
