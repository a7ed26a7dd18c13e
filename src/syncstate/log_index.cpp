/*
 * Keeps a log's events searchable by UUID, by the target they overwrite and by canonical order,
 * using hashed slots and numbers in place of text. An event taken in singly passes through Add,
 * which finds or makes its target, appends the entry, records its UUID and places its id in the
 * order. A bulk load does the same work in two halves, MergeLoaded and FollowLoaded, over the same
 * runs in the same order, and FinishLoad then settles what they left open. Both slot arrays hold
 * positions in the target and entry arrays, so renumbering those ends in rebuildSlots.
 */
#include "syncstate/log_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "platform/random/random.h"

namespace palimor::syncstate::internal {

namespace {

// The static local is filled on the first call and then stays, so hashes agree within one process
// but not between runs; they must not be stored.
std::uint64_t seed() {
  static const std::uint64_t s = [] {
    std::uint64_t v = 0x243F6A8885A308D3ull;  // a fixed one, should the kernel give none
    (void)platform::random::Fill(&v, sizeof v);
    return v;
  }();
  return s;
}

// Multiplying carries low bits upward only, so the shift brings high bits back down before the
// next word is mixed in. The result depends on the order of the words.
std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

std::uint32_t finish(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
}

// Where each of the 32 digits goes in the 36-character text: digit 8 goes to place 9, as place 8
// holds a hyphen.
constexpr std::array<std::uint8_t, 32> kDigitAt = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
                                                   19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

// Agrees with cmpText on the formatted UUIDs, since '0' to '9' sort before 'a' to 'f' in ASCII and
// the hyphens stand at the same places.
int cmpWords(std::uint64_t ah, std::uint64_t al, std::uint64_t bh, std::uint64_t bl) {
  if (ah != bh) return ah < bh ? -1 : 1;
  if (al != bl) return al < bl ? -1 : 1;
  return 0;
}

int cmpText(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::uint32_t NameTable::Intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(size_);
  // Adding 16 to the id makes the top bit pick the chunk: id 15 gives 31, chunk 0 place 15; id 16
  // gives 32, chunk 1 place 0; id 50 gives 66, chunk 2 place 2.
  const auto [chunk, at] = placeOf(id);
  if (!chunks_[chunk]) chunks_[chunk] = std::make_unique<std::string[]>(kFirst << chunk);
  std::string& held = chunks_[chunk][at];
  held.assign(name);
  ++size_;
  // The map's key is a view of the held string, not of the caller's name, which may go away. It
  // stays valid because the string is neither moved nor changed again.
  ids_.emplace(held, id);
  return id;
}

// Reads the map that Intern changes, so unlike reading a name by number it needs the lock when
// others may be interning.
std::uint32_t NameTable::Find(std::string_view name) const {
  auto it = ids_.find(name);
  return it == ids_.end() ? kNone : it->second;
}

namespace {

// Sixteen lower-case hex digits, first one most significant, as a number;
// sixteen lanes at once. False when any byte is not such a digit.
bool hex16(const char* p, std::uint64_t& out) {
  using i8x16 = signed char __attribute__((vector_size(16)));
  using u16x8 = unsigned short __attribute__((vector_size(16)));
  i8x16 c;
  std::memcpy(&c, p, 16);
  // Bytes from 0x80 are negative, so never digits.
  const i8x16 letter = (c >= 'a') & (c <= 'f');
  const i8x16 ok = ((c >= '0') & (c <= '9')) | letter;
  std::uint64_t halves[2];
  std::memcpy(halves, &ok, 16);
  if ((halves[0] & halves[1]) != ~std::uint64_t{0}) return false;
  // A letter's low nibble is 1 to 6: 9 more makes its value.
  const i8x16 v = (c & 0x0F) + (letter & 9);
  // Each pair of digits into one byte, the first one high.
  u16x8 w;
  std::memcpy(&w, &v, 16);
  // On a little-endian machine the first digit of a pair is the low byte: "a7" is loaded as 0x070A
  // and becomes 0xA7.
  w = ((w & 0xFF) << 4) | (w >> 8);
  using u8x8 = unsigned char __attribute__((vector_size(8)));
  const u8x8 packed = __builtin_convertvector(w, u8x8);
  std::uint64_t x;
  std::memcpy(&x, &packed, 8);
  // The packed bytes are in text order, most significant first, so a little-endian load has them
  // reversed.
  out = __builtin_bswap64(x);
  return true;
}

}  // namespace

// Checks the form only: upper-case digits fail, and such a UUID is then held as text. Version and
// variant bits are not looked at.
bool ParseUUIDWords(std::string_view uuid, std::uint64_t& hi, std::uint64_t& lo) {
  if (uuid.size() != 36) return false;
  const char* p = uuid.data();
  if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
  // The 32 digits without their hyphens.
  char d[32];
  std::memcpy(d, p, 8);
  std::memcpy(d + 8, p + 9, 4);
  std::memcpy(d + 12, p + 14, 4);
  std::memcpy(d + 16, p + 19, 4);
  std::memcpy(d + 20, p + 24, 12);
  // Parsed into locals so that hi and lo stay unchanged unless both halves are good.
  std::uint64_t h, l;
  if (!hex16(d, h) || !hex16(d + 16, l)) return false;
  hi = h;
  lo = l;
  return true;
}

// Writes exactly 36 characters and no terminating NUL.
void FormatUUIDWords(std::uint64_t hi, std::uint64_t lo, char out[36]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out[8] = out[13] = out[18] = out[23] = '-';
  for (std::size_t d = 0; d < 32; ++d) {
    const std::uint64_t w = d < 16 ? hi : lo;
    // The top nibble comes first: digit 0 shifts hi by 60, digit 15 by 0, and digit 17 shifts lo
    // by 56.
    const unsigned shift = static_cast<unsigned>(60 - 4 * (d % 16));
    out[kDigitAt[d]] = kDigits[(w >> shift) & 0xF];
  }
}

std::uint32_t HashText(std::string_view key) {
  // The length goes into the start value because the last word is padded with zeros: "a" and "a\0"
  // load the same word and would otherwise hash alike.
  std::uint64_t h = seed() ^ (key.size() * 0x9E3779B97F4A7C15ull);
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h, w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix(h, w);
  }
  return finish(h);
}

std::uint32_t HashWords(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return finish(mix(mix(mix(seed(), a), b), c));
}

// Must give the same hash as MakeKey for the same target, or FindTarget would start at the wrong
// slot. So both hash the same words, or the same joined text, and apply the same mask.
TargetKey LogIndex::ProbeKey(const NameTable& collections, bool whole, std::string_view collection,
                             std::string_view id, std::string& text) const {
  TargetKey k;
  if (whole) return k;
  if (ParseUUIDWords(id, k.a, k.b)) {
    k.coll = collections.Find(collection);
    // Find's kNone has the same value as TargetKey::kText, so leaving it in coll would make this
    // look like a text key.
    if (k.coll == kNone) {
      k.coll = kAbsent;
      return k;
    }
    k.hash = HashWords(k.coll, k.a, k.b) & hashMask_;
    return k;
  }
  text.clear();
  text.append(collection);
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  text.push_back('\0');
  text.append(id);
  k.a = 0;
  k.b = text.size();
  k.hash = HashText(text) & hashMask_;
  return k;
}

// A text key's collection ends at the first NUL, so NULs in the record id do no harm. The
// whole-domain key has no text and gives an empty view. For text keys the view points into
// keyText_ and holds only until that changes.
std::string_view LogIndex::CollectionOf(const Target& t, const NameTable& collections) const {
  if (t.key.coll != TargetKey::kText) return collections[t.key.coll];
  std::string_view key = std::string_view(keyText_).substr(t.key.a, t.key.b);
  return key.substr(0, key.find('\0'));
}

// The view points either into oddIDs_ or into buf, so it must not outlive buf or the next change
// to oddIDs_.
std::string_view LogIndex::UUIDOf(const IndexEntry& e, char buf[36]) const {
  if (e.oddID()) return oddIDs_[e.idLo];
  FormatUUIDWords(e.idHi, e.idLo, buf);
  return std::string_view(buf, 36);
}

int LogIndex::compare(const IndexEntry& a, const IndexEntry& b) const {
  if (a.lamport != b.lamport) return a.lamport < b.lamport ? -1 : 1;
  // Node numbers follow the order of interning, not of the names, so unequal numbers are compared
  // by name; equal ones need no string comparison.
  if (a.nodeID() != b.nodeID()) return cmpText((*nodes_)[a.nodeID()], (*nodes_)[b.nodeID()]);
  if (!a.oddID() && !b.oddID()) return cmpWords(a.idHi, a.idLo, b.idHi, b.idLo);
  char ba[36], bb[36];
  return cmpText(UUIDOf(a, ba), UUIDOf(b, bb));
}

// The same order as compare, against a position given as text. Its node may never have been
// interned, so names are compared directly.
int LogIndex::Compare(const IndexEntry& e, const EventPos& pos) const {
  if (e.lamport != pos.lamport) return e.lamport < pos.lamport ? -1 : 1;
  if (const int c = cmpText(NodeOf(e), pos.node); c != 0) return c;
  std::uint64_t hi = 0, lo = 0;
  if (!e.oddID() && ParseUUIDWords(pos.uuid, hi, lo)) return cmpWords(e.idHi, e.idLo, hi, lo);
  char buf[36];
  return cmpText(UUIDOf(e, buf), pos.uuid);
}

// For text keys the offsets are in different pools and say nothing about equality, so the held
// text is compared with the caller's.
bool LogIndex::sameKey(const TargetKey& held, const TargetKey& key, std::string_view text) const {
  if (held.coll != key.coll) return false;
  if (held.coll != TargetKey::kText) return held.a == key.a && held.b == key.b;
  return std::string_view(keyText_).substr(held.a, held.b) == text;
}

// A canonical UUID and an odd one are never equal, so the flag settles a mixed pair without
// forming any text.
bool LogIndex::sameUUID(const IndexEntry& e, bool canonical, std::uint64_t hi, std::uint64_t lo,
                        std::string_view text) const {
  if (canonical) return !e.oddID() && e.idHi == hi && e.idLo == lo;
  return e.oddID() && oddIDs_[e.idLo] == text;
}

std::uint32_t LogIndex::uuidHashOf(const IndexEntry& e) const {
  return e.oddID() ? OddUUIDHash(oddIDs_[e.idLo]) : UUIDHash(e.idHi, e.idLo);
}

// Drops the old contents; a caller that still needs them must move them out first. n_ is set last,
// so a failed allocation leaves an empty array.
void LogIndex::slotArray::reset(std::size_t n) {
  release();
  if (n * sizeof(std::uint64_t) >= platform::mem::kBigFrom) {
    p_ = static_cast<std::uint64_t*>(platform::mem::AllocateBig(n * sizeof(std::uint64_t)));
  } else {
    p_ = new std::uint64_t[n]();
  }
  n_ = n;
}

void LogIndex::slotArray::release() {
  // The size test must match the one in reset, as it is the only record of which allocator the
  // memory came from.
  if (n_ * sizeof(std::uint64_t) >= platform::mem::kBigFrom) {
    platform::mem::FreeBig(p_, n_ * sizeof(std::uint64_t));
  } else {
    delete[] p_;
  }
  p_ = nullptr;
  n_ = 0;
}

// Sizes are powers of two, so a mask can replace the modulo: 8 targets fit 16 slots, 9 take 32.
// The slots are refilled from the targets, which carry their hashes and are distinct, so no keys
// are compared.
void LogIndex::growTargets(std::size_t n) {
  std::size_t want = 16;
  while (want / 2 < n) want *= 2;
  if (want <= targetSlots_.size()) return;
  targetSlots_.reset(want);
  const std::size_t mask = want - 1;
  for (std::uint32_t id = 0; id < targets_.size(); ++id) {
    std::size_t i = targets_[id].key.hash & mask;
    while (targetSlots_[i] != 0) i = (i + 1) & mask;
    targetSlots_[i] = (std::uint64_t{targets_[id].key.hash} << 32) | (id + 1);
  }
}

// Holds up to 12 UUIDs in 16 slots; the 13th asks for 32. Entries don't store their UUID's hash,
// so the old slots are moved aside and their upper halves used to place them again.
void LogIndex::growSeen(std::size_t n) {
  std::size_t want = 16;
  while (want / 4 * 3 < n) want *= 2;
  if (want <= seenSlots_.size()) return;
  auto old = std::move(seenSlots_);
  seenSlots_.reset(want);
  const std::size_t mask = want - 1;
  for (std::uint64_t s : old) {
    if (s == 0) continue;
    std::size_t i = (s >> 32) & mask;
    while (seenSlots_[i] != 0) i = (i + 1) & mask;
    seenSlots_[i] = s;
  }
}

// Starts from empty arrays because the grow functions return early when there is room, which would
// leave old ids in place. Entries go in by ascending id, so the first copy of a repeated UUID is
// the one recorded.
void LogIndex::rebuildSlots() {
  targetSlots_ = slotArray();
  growTargets(targets_.size());
  seenSlots_ = slotArray();
  seenCount_ = 0;
  growSeen(entries_.size());
  for (std::uint32_t id = 0; id < entries_.size(); ++id) insertSeen(id, uuidHashOf(entries_[id]));
}

void LogIndex::Reserve(std::size_t entries, std::size_t targets) {
  entries_.reserve(entries);
  order_.reserve(entries);
  targets_.reserve(targets);
  growTargets(targets);
  growSeen(entries);
}

std::pair<std::uint32_t, bool> LogIndex::insertTarget(const TargetKey& key, std::string_view keyPool) {
  // Growing comes before probing: it keeps empty slots in the array, without which the loop below
  // would not end for a missing key.
  if ((targets_.size() + 1) * 2 > targetSlots_.size()) growTargets(targets_.size() + 1);
  const std::size_t mask = targetSlots_.size() - 1;
  const std::string_view text =
      key.coll == TargetKey::kText ? keyPool.substr(static_cast<std::size_t>(key.a), static_cast<std::size_t>(key.b))
                                   : std::string_view();
  for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t s = targetSlots_[i];
    if (s == 0) {
      const auto id = static_cast<std::uint32_t>(targets_.size());
      Target& t = targets_.emplace_back();
      t.key = key;
      if (key.coll == TargetKey::kText) {
        // The key arrives with an offset into keyPool; the held one must point into keyText_, so
        // its end is noted before the text is appended.
        t.key.a = keyText_.size();
        keyText_.append(text);
      }
      targetSlots_[i] = (std::uint64_t{key.hash} << 32) | (id + 1);
      return {id, true};
    }
    const auto id = static_cast<std::uint32_t>(s) - 1;
    if (static_cast<std::uint32_t>(s >> 32) == key.hash && sameKey(targets_[id].key, key, text)) return {id, false};
  }
}

std::uint32_t LogIndex::FindTarget(const TargetKey& key, std::string_view text) const {
  // With no slots the mask would wrap to all ones and the probe would read through a null pointer.
  if (targetSlots_.empty() || key.coll == kAbsent) return kNone;
  const std::size_t mask = targetSlots_.size() - 1;
  for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t s = targetSlots_[i];
    if (s == 0) return kNone;
    const auto id = static_cast<std::uint32_t>(s) - 1;
    if (static_cast<std::uint32_t>(s >> 32) == key.hash && sameKey(targets_[id].key, key, text)) return id;
  }
}

// Strictly after, so an event that is itself the target's newest does not count as superseded.
bool LogIndex::Superseded(const TargetKey& key, std::string_view text, const EventPos& pos) const {
  const std::uint32_t t = FindTarget(key, text);
  if (t == kNone || targets_[t].newest == kNone) return false;
  return Compare(entries_[targets_[t].newest], pos) > 0;
}

// The entry must already be in entries_, as its UUID is read from there, and hash must already be
// masked. seenCount_ counts distinct UUIDs, so repeats leave it below the number of entries.
void LogIndex::insertSeen(std::uint32_t id, std::uint32_t hash) {
  if (seenCount_ + 1 > seenSlots_.size() / 4 * 3) growSeen(seenCount_ + 1);
  const std::size_t mask = seenSlots_.size() - 1;
  const IndexEntry& e = entries_[id];
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t s = seenSlots_[i];
    if (s == 0) {
      seenSlots_[i] = (std::uint64_t{hash} << 32) | (std::uint64_t{id} + 1);
      ++seenCount_;
      return;
    }
    if (static_cast<std::uint32_t>(s >> 32) != hash) continue;
    const IndexEntry& o = entries_[static_cast<std::uint32_t>(s) - 1];
    const bool same = e.oddID() ? o.oddID() && oddIDs_[o.idLo] == oddIDs_[e.idLo]
                                : !o.oddID() && o.idHi == e.idHi && o.idLo == e.idLo;
    if (same) return;  // a repeat: the first copy answers
  }
}

bool LogIndex::Seen(std::string_view uuid) const {
  if (seenSlots_.empty()) return false;
  std::uint64_t hi = 0, lo = 0;
  // Picks the same hash as uuidHashOf does for a held entry: by words when canonical, by text
  // otherwise.
  const bool canonical = ParseUUIDWords(uuid, hi, lo);
  const std::uint32_t hash = canonical ? UUIDHash(hi, lo) : OddUUIDHash(uuid);
  const std::size_t mask = seenSlots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t s = seenSlots_[i];
    if (s == 0) return false;
    if (static_cast<std::uint32_t>(s >> 32) == hash &&
        sameUUID(entries_[static_cast<std::uint32_t>(s) - 1], canonical, hi, lo, uuid)) {
      return true;
    }
  }
}

// Does not consult Seen: a repeated UUID still gets an entry of its own, and only the seen set
// skips it.
LogIndex::Added LogIndex::Add(IndexEntry e, std::string_view oddText, const TargetKey& key, std::string_view keyPool) {
  if (e.oddID()) {
    e.idLo = oddIDs_.size();
    oddIDs_.emplace_back(oddText);
  }
  const auto [t, inserted] = insertTarget(key, keyPool);
  e.target = t;
  const auto id = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(e);
  insertSeen(id, uuidHashOf(e));
  Added out{id, kNone};
  Target& target = targets_[t];
  // On a tie the event held first stays the newest and the arriving one is reported as superseded.
  if (target.newest == kNone || compare(entries_[target.newest], e) < 0) {
    out.superseded = target.newest;
    target.newest = id;
  } else {
    out.superseded = id;  // superseded on arrival
  }
  // New events nearly always sort last; the search covers the rest.
  if (order_.empty() || compare(e, entries_[order_.back()]) >= 0) {
    order_.push_back(id);
  } else {
    // Finds the first entry that sorts after the new one: with lamports 5, 7, 9 held, an 8 goes
    // before the 9. Equal entries stay ahead of it, as in the append case.
    auto at = std::upper_bound(order_.begin(), order_.end(), id,
                               [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); });
    order_.insert(at, id);
  }
  return out;
}

void LogIndex::MergeLoaded(std::span<IndexEntry> entries, std::span<const TargetKey> keys,
                           std::span<const std::string> odd, std::string_view keyPool, bool followAside) {
  if (!loading_) {
    // Nothing follows behind yet: the entry array is still.
    loading_ = true;
    merged_ = static_cast<std::uint32_t>(entries_.size());
    anyMerged_ = !order_.empty();
    // A copy, because entries_ may be growing on the other thread while later runs are compared
    // with it.
    if (anyMerged_) lastMerged_ = entries_[order_.back()];
  }
  // Room is made as if each entry brought a new target, so the slots don't move during the loop
  // and the mask stays valid.
  if ((targets_.size() + entries.size()) * 2 > targetSlots_.size()) growTargets(targets_.size() + entries.size());
  constexpr std::size_t kAhead = 8;
  const std::size_t mask = targetSlots_.size() - 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) {
      __builtin_prefetch(targetSlots_.begin() + ((keys[i + kAhead].hash & hashMask_) & mask));
    }
    // The id the entry will have once FollowLoaded appends it; entries_.size() may lag behind
    // here.
    const std::uint32_t id = merged_++;
    IndexEntry& e = entries[i];
    if (e.oddID()) {
      oddIDs_.push_back(odd[e.idLo]);
      e.idLo = oddIDs_.size() - 1;
      if (followAside) oddUnseen_.push_back(id);
    }
    // Comes after the odd UUID is renumbered, since compare looks its text up in oddIDs_. One step
    // backwards is enough to call for the sorting in FinishLoad.
    if (anyMerged_ && !outOfOrder_ && compare(e, lastMerged_) < 0) outOfOrder_ = true;
    lastMerged_ = e;
    anyMerged_ = true;
    TargetKey key = keys[i];
    key.hash &= hashMask_;
    // Written into the caller's run, so FollowLoaded must copy the run only after this.
    e.target = insertTarget(key, keyPool).first;
    // In file order; FinishLoad sets it again should the file be out of
    // canonical order.
    targets_[e.target].newest = id;
    order_.push_back(id);
  }
}

void LogIndex::FollowLoaded(std::span<const IndexEntry> entries, std::span<const std::uint32_t> uuidHashes,
                            bool withOdd) {
  // Ids are not passed along: they match those MergeLoaded gave out only if the runs are followed
  // completely and in the same order.
  const auto base = static_cast<std::uint32_t>(entries_.size());
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  // Grown once for the whole run, so the mask used for prefetching holds throughout.
  if (seenCount_ + uuidHashes.size() > seenSlots_.size() / 4 * 3) growSeen(seenCount_ + uuidHashes.size());
  constexpr std::size_t kAhead = 8;
  const std::size_t mask = seenSlots_.size() - 1;
  for (std::size_t i = 0; i < uuidHashes.size(); ++i) {
    if (i + kAhead < uuidHashes.size()) {
      __builtin_prefetch(seenSlots_.begin() + ((uuidHashes[i + kAhead] & hashMask_) & mask), 1);
    }
    if (withOdd || !entries[i].oddID()) insertSeen(base + static_cast<std::uint32_t>(i), uuidHashes[i] & hashMask_);
  }
}

void LogIndex::FinishLoad() {
  // Reads entries_ by id, so each merged run must have been followed by now.
  for (std::uint32_t id : oddUnseen_) insertSeen(id, uuidHashOf(entries_[id]));
  oddUnseen_ = {};
  if (!outOfOrder_) return;
  outOfOrder_ = false;
  // Nearly in order: the entries taken in late (older lamports) are few.
  // They are taken out, sorted on their own and merged back. An entry equal
  // to a later one is never taken out alone, so ties keep the file's order.
  auto& v = order_;
  std::vector<std::uint32_t> late;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Lamports 1, 2, 5, 3, 6 keep 1, 2, 5, 6 and set 3 aside. A single early entry that is far too
    // high sends many later ones to late, which costs time but not correctness.
    if (kept > 0 && Less(v[i], v[kept - 1])) {
      late.push_back(v[i]);
    } else {
      v[kept++] = v[i];
    }
  }
  auto less = [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); };
  std::stable_sort(late.begin(), late.end(), less);
  bigVector<std::uint32_t> merged;
  merged.reserve(v.size());
  // On ties std::merge takes from the first range, the kept entries. That is file order, as a kept
  // entry equal to a late one stood before it.
  std::merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kept), late.begin(), late.end(),
             std::back_inserter(merged), less);
  // In canonical order the last event of a target is its newest; loading
  // set them in file order, which differs only for targets of late entries.
  std::vector<bool> touched(targets_.size(), false);
  for (std::uint32_t id : late) touched[entries_[id].target] = true;
  order_ = std::move(merged);
  // Walks in canonical order, so the last write for a target is its newest; order_ must already
  // hold the merged result.
  for (std::uint32_t id : order_) {
    if (touched[entries_[id].target]) targets_[entries_[id].target].newest = id;
  }
}

// Entries are already packed when this runs, but order_ and each target's newest still hold old
// ids, which moved translates. Survivors keep their relative order, so nothing is sorted again.
void LogIndex::renumber(const std::vector<std::uint32_t>& moved) {
  std::erase_if(order_, [&](std::uint32_t& id) {
    id = moved[id];
    return id == kNone;
  });
  // Targets still named keep their order; one whose newest went (an
  // expired one) gets the latest entry left.
  std::vector<std::uint32_t> renamed(targets_.size(), kNone);
  // Zero only marks the target as in use; its real number is set below. With targets 0 to 2 and 1
  // unused, renamed ends as 0, kNone, 1.
  for (const IndexEntry& e : entries_) renamed[e.target] = 0;
  std::uint32_t kept = 0;
  std::string text;
  for (std::uint32_t t = 0; t < targets_.size(); ++t) {
    if (renamed[t] == kNone) continue;
    // Copied out because targets are packed in place; kept never passes t, so no unread target is
    // overwritten.
    Target x = targets_[t];
    if (x.key.coll == TargetKey::kText) {
      const std::uint64_t at = text.size();
      text.append(keyText_, static_cast<std::size_t>(x.key.a), static_cast<std::size_t>(x.key.b));
      x.key.a = at;
    }
    x.newest = x.newest == kNone ? kNone : moved[x.newest];
    targets_[kept] = x;
    renamed[t] = kept++;
  }
  targets_.resize(kept);
  keyText_ = std::move(text);
  std::vector<std::string> odd;
  for (IndexEntry& e : entries_) {
    e.target = renamed[e.target];
    if (e.oddID()) {
      // Each odd entry owns its text, even for a repeated UUID, so moving it out takes it from no
      // other entry.
      odd.push_back(std::move(oddIDs_[e.idLo]));
      e.idLo = odd.size() - 1;
    }
  }
  oddIDs_ = std::move(odd);
  std::vector<bool> lost(targets_.size(), false);
  // Noted before the walk, which fills newest in as it goes. Each target left has an entry, so
  // each lost one is given a newest, the last in order.
  for (std::uint32_t t = 0; t < targets_.size(); ++t) lost[t] = targets_[t].newest == kNone;
  for (std::uint32_t id : order_) {
    if (lost[entries_[id].target]) targets_[entries_[id].target].newest = id;
  }
  // Comes last, as it reads the final targets, entries and odd texts. Target hashes stay valid
  // because they cover a key's content, not its offset.
  rebuildSlots();
}

}  // namespace palimor::syncstate::internal
