// Heap allocations made through the global operator new while a counting scope is open on this thread.
#pragma once
#include <cstdint>

namespace soak {

uint64_t CountedAllocations();

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
};

}  // namespace soak
