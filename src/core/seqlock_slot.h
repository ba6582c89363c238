// The slot of a process-wide cache that readers copy without a lock (the
// piece cache, core/piece_cache.h, and the segment cache, segment_cache.h):
// a key of whole zero-padded words, its length, and the ids it maps to.
//
// The ids are 4 bytes each up to the slot's kIds; a key of more ids (up to
// a third more, max_ids) is stored with 3 bytes each, ids below 2^24 only.
// Most keys have few ids and keep the plain copy; the packed ones are the
// segments of punctuation-heavy text (CSV, shell) and of scripts without
// spaces, which with 4 bytes an id did not fit a slot and were never kept.
//
// Each slot has a version word that a writer makes odd while it writes and
// even again after (a seqlock); a reader copies the slot and keeps the copy
// only if the version was even and unchanged. A writer that finds its slot
// being written by another thread leaves its entry out. So a hit returns
// exactly the ids one writer stored for exactly those bytes. After fork the
// child inherits the tables; a slot caught mid-write is odd for good and
// just never hits again.

#ifndef VELKAN_CORE_SEQLOCK_SLOT_H_
#define VELKAN_CORE_SEQLOCK_SLOT_H_

#include <atomic>
#include <cstdint>

#include "util/atomic_ref.h"

namespace velkan {

template <uint32_t kWords, uint32_t kIds>
struct alignas(64) SeqlockSlot {
  static constexpr uint32_t max_words = kWords;
  static constexpr uint32_t plain_ids = kIds;        // 4 bytes each
  static constexpr uint32_t max_ids = kIds * 4 / 3;  // 3 bytes each past plain_ids
  uint32_t version;                                  // odd while a writer is at it
  uint32_t shape;                                    // length | count << 8; 0: empty
  uint64_t key[kWords];
  uint32_t ids[kIds];
};

// Ids of 3 bytes, little-endian, one after the other in the words of a
// slot's ids: id i is bytes [3i, 3i + 3) of the words.
inline constexpr uint32_t kPackedIdLimit = uint32_t{1} << 24;

// Where id i's bytes start: the word, and the bit in it. From a shift past
// 8 on, the id's last bytes are in the next word.
struct PackedAt {
  uint32_t word, shift;
};
inline PackedAt packed_at(uint32_t i) { return {3 * i / 4, 8 * (3 * i % 4)}; }

inline uint32_t packed_id(const uint32_t* words, uint32_t i) {
  const auto [word, shift] = packed_at(i);
  uint32_t id = words[word] >> shift;
  if (shift > 8) id |= words[word + 1] << (32 - shift);
  return id & (kPackedIdLimit - 1);
}

// Adds id (below kPackedIdLimit) as id i to zeroed words.
inline void pack_id(uint32_t* words, uint32_t i, uint32_t id) {
  const auto [word, shift] = packed_at(i);
  words[word] |= id << shift;
  if (shift > 8) words[word + 1] |= id >> (32 - shift);
}

inline uint32_t packed_words(uint64_t count) { return static_cast<uint32_t>(3 * count + 3) / 4; }

// Copies the slot's ids into out (room for max_ids) and returns their number
// when the slot holds exactly the key words[0, (length + 7) / 8) of length
// bytes; 0 otherwise. words: an array of the zero-padded words, or anything
// that gives word i as words[i]. Without kIds the ids are not copied (out
// is unused): the number alone, for a count.
template <bool kIds = true, typename Slot, typename Words>
inline uint32_t seqlock_read(Slot& slot, const Words& words, uint32_t length, uint32_t* out) {
  const uint32_t before = AtomicRef<uint32_t>(slot.version).load(std::memory_order_acquire);
  if (before & 1) return 0;
  const uint32_t shape = AtomicRef<uint32_t>(slot.shape).load(std::memory_order_relaxed);
  if ((shape & 0xFF) != length) return 0;
  // Words past the length may be stale from a longer key: only the key's
  // own are compared (the last one's padding is zero on both sides, since
  // writers store whole zero-padded words).
  for (uint32_t i = 0; i < (length + 7) / 8; i++) {
    if (AtomicRef<uint64_t>(slot.key[i]).load(std::memory_order_relaxed) != words[i]) return 0;
  }
  const uint32_t count = shape >> 8;
  if constexpr (kIds) {
    if (count <= Slot::plain_ids) {
      for (uint32_t i = 0; i < count; i++)
        out[i] = AtomicRef<uint32_t>(slot.ids[i]).load(std::memory_order_relaxed);
    } else {
      // A torn copy (a writer came between) is caught by the version below;
      // the count is checked so that it cannot read past the slot.
      if (count > Slot::max_ids) return 0;
      uint32_t packed[Slot::plain_ids];
      for (uint32_t i = 0; i < packed_words(count); i++)
        packed[i] = AtomicRef<uint32_t>(slot.ids[i]).load(std::memory_order_relaxed);
      for (uint32_t i = 0; i < count; i++) out[i] = packed_id(packed, i);
    }
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (AtomicRef<uint32_t>(slot.version).load(std::memory_order_relaxed) != before) return 0;
  return count;
}

// Stores the key and its ids (1 to max_ids of them, past plain_ids all below
// kPackedIdLimit; others are left out) in table[first] or table[first ^ 1]:
// an empty one, else the one choice's low bit picks.
template <typename Slot, typename Words>
inline void seqlock_write(Slot* table, uint32_t first, uint64_t choice, const Words& words,
                          uint32_t length, const uint32_t* ids, uint64_t count) {
  if (count == 0 || count > Slot::max_ids) return;
  uint32_t packed[Slot::plain_ids];
  const bool pack = count > Slot::plain_ids;
  if (pack) {
    for (uint32_t i = 0; i < Slot::plain_ids; i++) packed[i] = 0;
    for (uint32_t i = 0; i < count; i++) {
      if (ids[i] >= kPackedIdLimit) return;
      pack_id(packed, i, ids[i]);
    }
  }
  const auto empty = [](Slot& slot) {
    return AtomicRef<uint32_t>(slot.shape).load(std::memory_order_relaxed) == 0;
  };
  uint32_t index = first ^ static_cast<uint32_t>(choice & 1);
  if (empty(table[first])) {
    index = first;
  } else if (empty(table[first ^ 1])) {
    index = first ^ 1;
  }
  Slot& slot = table[index];
  AtomicRef<uint32_t> version(slot.version);
  uint32_t v = version.load(std::memory_order_relaxed);
  if ((v & 1) || !version.compare_exchange_strong(v, v + 1, std::memory_order_acquire)) return;
  std::atomic_thread_fence(std::memory_order_release);
  AtomicRef<uint32_t>(slot.shape)
      .store(length | static_cast<uint32_t>(count) << 8, std::memory_order_relaxed);
  for (uint32_t i = 0; i < (length + 7) / 8; i++)
    AtomicRef<uint64_t>(slot.key[i]).store(words[i], std::memory_order_relaxed);
  if (pack) {
    for (uint32_t i = 0; i < packed_words(count); i++)
      AtomicRef<uint32_t>(slot.ids[i]).store(packed[i], std::memory_order_relaxed);
  } else {
    for (uint32_t i = 0; i < count; i++)
      AtomicRef<uint32_t>(slot.ids[i]).store(ids[i], std::memory_order_relaxed);
  }
  version.store(v + 2, std::memory_order_release);
}

}  // namespace velkan

#endif  // VELKAN_CORE_SEQLOCK_SLOT_H_
