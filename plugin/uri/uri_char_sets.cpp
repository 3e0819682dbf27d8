#include "plugin/uri/uri_char_sets.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace {

constexpr unsigned kBitsPerWord = 32;
constexpr unsigned kWideSetWords = 6144;  // up to U+2FFFF; only U+FFFF and below are members
constexpr unsigned kAlphaSetWords = 2050;

using Range = std::pair<unsigned, unsigned>;

// The runtime takes its sets as words of 32 bits, lowest code unit in the lowest bit.
antlr::BitSet BuildSet(unsigned words, std::initializer_list<Range> ranges) {
  std::vector<unsigned long> bits(words, 0);
  for (const auto& [first, last] : ranges) {
    for (unsigned unit = first; unit <= last; ++unit) {
      bits[unit / kBitsPerWord] |= 1UL << (unit % kBitsPerWord);
    }
  }
  return antlr::BitSet(bits.data(), words);
}

// Built in this order at load time.
const antlr::BitSet kLetterSet =
    BuildSet(kWideSetWords, {{0x41, 0x5A}, {0x61, 0x7A}, {0x80, 0xFFFF}});
const antlr::BitSet kPcharSet = BuildSet(kWideSetWords, {{0x20, 0x21},
                                                         {0x24, 0x2E},
                                                         {0x30, 0x3B},
                                                         {0x3D, 0x3D},
                                                         {0x40, 0x5A},
                                                         {0x5F, 0x5F},
                                                         {0x61, 0x7A},
                                                         {0x7C, 0x7C},
                                                         {0x7E, 0x7E},
                                                         {0x80, 0xFFFF}});
const antlr::BitSet kAlphaSet = BuildSet(kAlphaSetWords, {{0x41, 0x5A}, {0x61, 0x7A}});
const antlr::BitSet kUnreservedSet = BuildSet(kWideSetWords, {{0x20, 0x20},
                                                              {0x2D, 0x2E},
                                                              {0x30, 0x39},
                                                              {0x41, 0x5A},
                                                              {0x5F, 0x5F},
                                                              {0x61, 0x7A},
                                                              {0x7E, 0x7E},
                                                              {0x80, 0xFFFF}});

}  // namespace

const antlr::BitSet& LetterSet() { return kLetterSet; }
const antlr::BitSet& PcharSet() { return kPcharSet; }
const antlr::BitSet& AlphaSet() { return kAlphaSet; }
const antlr::BitSet& UnreservedSet() { return kUnreservedSet; }
