#pragma once
// Segment bytes that compress the way a real firmware's do: machine code with its common idioms and
// literal pools, log and format strings, pointer and constant tables, a little padding, and some
// bytes nothing compresses (keys, packed assets). Our own seeded model, not taken from any firmware:
// zlib makes about 55-60 % of them.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quennick::test_support {

// Fills `out` from `seed` alone: the same seed, the same bytes. 0xC0 and 0xDB occur among them, as in
// real code, so framing is exercised too.
void FillLikeFirmware(std::span<std::uint8_t> out, std::uint32_t seed);

}  // namespace quennick::test_support
