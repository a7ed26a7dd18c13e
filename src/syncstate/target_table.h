#pragma once

// What each target (a record, an entity, the whole domain) of a domain's log
// maps to, in one flat open-addressing table. Entries sit in one array and
// are named by their place in it, so index entries hold 4 bytes instead of a
// pointer and no entry costs an allocation of its own. A slot holds the key's
// 32-bit hash beside the entry's number: a probe compares keys only when the
// hashes match, and growing never hashes a key again.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mem/big_alloc.h"
#include "syncstate/inline_text.h"

namespace palimor::syncstate::internal {

using TargetKey = InlineText<48>;

// The key's hash; seeded once per process, so that ids a client picks cannot
// be made to collide.
std::uint32_t HashTargetKey(std::string_view key);

template <class V>
class TargetTable {
 public:
  static constexpr std::uint32_t kGone = 0xFFFFFFFFu;

  struct Entry {
    TargetKey key;
    std::uint32_t hash = 0;
    V value{};
  };

  std::size_t size() const { return entries_.size(); }
  Entry& operator[](std::uint32_t id) { return entries_[id]; }
  const Entry& operator[](std::uint32_t id) const { return entries_[id]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  void Reserve(std::size_t n) {
    entries_.reserve(n);
    growFor(n);
  }

  // The memory the next n entries will take, as far as it is reserved.
  std::pair<void*, std::size_t> Spare(std::size_t n) {
    const std::size_t room = std::min(n, entries_.capacity() - entries_.size());
    return {entries_.data() + entries_.size(), room * sizeof(Entry)};
  }

  // Starts fetching the slot a key of this hash is looked for first.
  void Prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // The id of key's entry and whether it was added (with a default value).
  std::pair<std::uint32_t, bool> Insert(TargetKey&& key, std::uint32_t hash) {
    if ((entries_.size() + 1) * 2 > slots_.size()) growFor(entries_.size() + 1);
    const std::size_t mask = slots_.size() - 1;
    const std::string_view k = key.view();
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) {
        const auto id = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{std::move(key), hash, V{}});
        slots_[i] = slotOf(hash, id);
        return {id, true};
      }
      if (hashOf(s) == hash && entries_[idOf(s)].key.view() == k) return {idOf(s), false};
    }
  }

  // The id of key's entry, added when missing, whose value is now value.
  std::uint32_t Assign(const TargetKey& key, std::uint32_t hash, const V& value) {
    if ((entries_.size() + 1) * 2 > slots_.size()) growFor(entries_.size() + 1);
    const std::size_t mask = slots_.size() - 1;
    const std::string_view k = key.view();
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) {
        const auto id = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back(key, hash, value);
        slots_[i] = slotOf(hash, id);
        return id;
      }
      if (hashOf(s) == hash && entries_[idOf(s)].key.view() == k) {
        entries_[idOf(s)].value = value;
        return idOf(s);
      }
    }
  }

  // The id of key's entry, or kGone.
  std::uint32_t Find(std::string_view key, std::uint32_t hash) const {
    if (slots_.empty()) return kGone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return kGone;
      if (hashOf(s) == hash && entries_[idOf(s)].key.view() == key) return idOf(s);
    }
  }

  // Keeps the entries keep(id) holds to, in their order; returns every old
  // id's new one (kGone for those dropped).
  template <class Keep>
  std::vector<std::uint32_t> Retain(Keep keep) {
    std::vector<std::uint32_t> moved(entries_.size(), kGone);
    std::size_t to = 0;
    for (std::size_t from = 0; from < entries_.size(); ++from) {
      if (!keep(static_cast<std::uint32_t>(from))) continue;
      if (to != from) entries_[to] = std::move(entries_[from]);
      moved[from] = static_cast<std::uint32_t>(to++);
    }
    entries_.resize(to);
    slots_.assign(slots_.size(), 0);
    for (std::size_t id = 0; id < entries_.size(); ++id) place(entries_[id].hash, static_cast<std::uint32_t>(id));
    return moved;
  }

 private:
  static std::uint64_t slotOf(std::uint32_t hash, std::uint32_t id) {
    return (std::uint64_t{hash} << 32) | (std::uint64_t{id} + 1);
  }
  static std::uint32_t hashOf(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }
  static std::uint32_t idOf(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

  // Load factor at most 1/2: a probe for a missing key, the common case while
  // a log loads, then ends within a slot or two.
  void growFor(std::size_t n) {
    std::size_t want = 16;
    while (want / 2 < n) want *= 2;
    if (want <= slots_.size()) return;
    slots_.assign(want, 0);
    for (std::size_t id = 0; id < entries_.size(); ++id) place(entries_[id].hash, static_cast<std::uint32_t>(id));
  }
  void place(std::uint32_t hash, std::uint32_t id) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slotOf(hash, id);
  }

  std::vector<Entry, platform::mem::BigAllocator<Entry>> entries_;
  // hash << 32 | (id + 1); 0 is an empty slot.
  std::vector<std::uint64_t, platform::mem::BigAllocator<std::uint64_t>> slots_;
};

}  // namespace palimor::syncstate::internal
