// Bodies that both ends of an end-to-end run derive from a seed, so that a receiver can check
// every byte it got without being told what to expect, and the query strings that ask for them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ironwharf::bench {

inline uint64_t MixBits(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Writes the bytes at [offset, offset + out.size()) of the body for seed into out.
inline void FillBody(uint64_t seed, uint64_t offset, std::span<char> out) {
  uint64_t word = 0, word_index = UINT64_MAX;
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t pos = offset + i;
    if (pos / 8 != word_index) {
      word_index = pos / 8;
      word = MixBits(seed * 0x100000001b3ULL ^ word_index);
    }
    out[i] = static_cast<char>(word >> ((pos % 8) * 8));
  }
}

inline std::string MakeBody(uint64_t seed, size_t size) {
  std::string s(size, '\0');
  FillBody(seed, 0, s);
  return s;
}

// The target that asks the local service for that body.
inline std::string BlobTarget(uint64_t seed, size_t size) {
  return "/blob?seed=" + std::to_string(seed) + "&size=" + std::to_string(size);
}

}  // namespace ironwharf::bench
