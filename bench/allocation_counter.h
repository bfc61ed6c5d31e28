// Counts every allocation made through the global operator new in this process.
#pragma once
#include <cstdint>

namespace bench {
uint64_t AllocationCount();
uint64_t AllocatedBytes();
}  // namespace bench
