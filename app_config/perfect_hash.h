// A minimal perfect hash for tables fixed at build time (hash and displace): a key is hashed once
// with the table's seed; the hash picks a bucket, the bucket's displacement pair picks the slot.
// Lookup reads one slot and compares the key there, so it never allocates and never probes.
// The build-time packer finds the seed and the pairs with `build_perfect_hash`; the program only
// runs `perfect_hash_slot`. Both sides share this header, so they cannot disagree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonvar {

struct Displacement {
    std::uint32_t d0;
    std::uint32_t d1;
};

// What a lookup needs: the seed and one displacement pair per bucket. The slots are the table's
// own entries, as many as keys.
struct PerfectHashIndex {
    std::uint64_t seed;
    std::span<const Displacement> buckets;
};

constexpr std::uint64_t perfect_hash_mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

constexpr std::uint64_t perfect_hash_key(std::string_view key, std::uint64_t seed) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ perfect_hash_mix(seed);
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return perfect_hash_mix(h);
}

// The slot that `key` would occupy in a table of `size` slots. For a key of the table it is the
// key's own slot; for any other key it is some slot whose key differs, which the caller checks.
constexpr std::size_t perfect_hash_slot(std::string_view key, const PerfectHashIndex& index, std::size_t size) noexcept {
    if (size == 0 || index.buckets.empty()) {
        return 0;
    }
    const std::uint64_t h = perfect_hash_key(key, index.seed);
    const std::uint64_t bucket = h % index.buckets.size();
    const std::uint64_t g = perfect_hash_mix(h ^ 0x9e3779b97f4a7c15ULL);
    const std::uint64_t f1 = (g & 0xffffffffULL) % size;
    const std::uint64_t f2 = (g >> 32) % size;
    const Displacement d = index.buckets[static_cast<std::size_t>(bucket)];
    return static_cast<std::size_t>((f1 + d.d0 * f2 + d.d1) % size);
}

// The layout found for a key set: `slot_of[i]` is the slot of keys[i].
struct PerfectHashLayout {
    std::uint64_t seed = 0;
    std::vector<Displacement> buckets;
    std::vector<std::size_t> slot_of;
};

// Build time only. Keys must be distinct. Tries seeds until every bucket fits; with about five
// keys a bucket and as many slots as keys this succeeds within a few seeds.
inline std::optional<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys,
                                                           std::uint64_t max_seeds = 10000) {
    const std::size_t n = keys.size();
    if (n == 0) {
        return PerfectHashLayout{};
    }
    const std::size_t bucket_count = (n + 4) / 5;
    for (std::uint64_t seed = 0; seed < max_seeds; ++seed) {
        std::vector<std::vector<std::size_t>> members(bucket_count);
        for (std::size_t i = 0; i < n; ++i) {
            members[perfect_hash_key(keys[i], seed) % bucket_count].push_back(i);
        }
        std::vector<std::size_t> order(bucket_count);
        for (std::size_t b = 0; b < bucket_count; ++b) {
            order[b] = b;
        }
        // Largest buckets first, ties in bucket order: a stable sort, spelled so because libstdc++
        // 12's std::stable_sort uses a helper clang flags as deprecated.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return members[a].size() != members[b].size() ? members[a].size() > members[b].size() : a < b;
        });

        PerfectHashLayout layout{.seed = seed,
                                 .buckets = std::vector<Displacement>(bucket_count, Displacement{0, 0}),
                                 .slot_of = std::vector<std::size_t>(n, 0)};
        std::vector<bool> taken(n, false);
        bool all_placed = true;
        for (const std::size_t b : order) {
            if (members[b].empty()) {
                continue;
            }
            bool placed = false;
            std::vector<std::size_t> slots(members[b].size());
            for (std::uint32_t d0 = 0; d0 < n && !placed; ++d0) {
                for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                    layout.buckets[b] = Displacement{d0, d1};
                    const PerfectHashIndex index{seed, layout.buckets};
                    bool fits = true;
                    for (std::size_t m = 0; m < members[b].size() && fits; ++m) {
                        slots[m] = perfect_hash_slot(keys[members[b][m]], index, n);
                        fits = !taken[slots[m]] &&
                               std::find(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(m), slots[m]) ==
                                   slots.begin() + static_cast<std::ptrdiff_t>(m);
                    }
                    if (fits) {
                        for (std::size_t m = 0; m < members[b].size(); ++m) {
                            taken[slots[m]] = true;
                            layout.slot_of[members[b][m]] = slots[m];
                        }
                        placed = true;
                    }
                }
            }
            if (!placed) {
                all_placed = false;
                break;
            }
        }
        if (all_placed) {
            return layout;
        }
    }
    return std::nullopt;
}

}  // namespace sonvar
