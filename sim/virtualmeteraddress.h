#pragma once
// The Bluetooth address the virtual meter answers to wherever a stack stands in for the radio:
// behind dlmx --via's socket and in the stacks of the tests, benchmarks and fuzzers alike.

#include <cstdint>

namespace mmp {

inline constexpr std::uint64_t kVirtualMeterAddress = 0x001A7DDA7113;

} // namespace mmp
