// Random bytes that need not be secret (temporary names, salts, jitter), straight from
// the kernel: no crypto library is loaded for them. Secrets and identifiers use
// OpenSSL's RAND_bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

namespace vorna::util {

// Fills `size` bytes at `out`. Failures carry errno (ENOSYS on a kernel without
// getrandom).
std::expected<void, int> random_bytes(void* out, std::size_t size);

// A seed for a pseudo-random generator; without the kernel's bytes, the clock's
// (the numbers drawn are then merely predictable).
std::uint64_t random_seed();

}  // namespace vorna::util
