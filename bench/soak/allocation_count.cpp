// Replaces the global operator new and delete with malloc-based ones that count inside a scope.
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace {
// One flag per thread, so a scope opened here does not count what other threads allocate.
thread_local bool counting = false;
uint64_t counted = 0;
}  // namespace

namespace soak {
uint64_t CountedAllocations() { return counted; }
CountAllocations::CountAllocations() { counting = true; }
// The flag is cleared, not restored, so closing an inner scope also ends the counting of an outer
// one.
CountAllocations::~CountAllocations() { counting = false; }
}  // namespace soak

void* operator new(std::size_t n)
{
    if (counting)
        ++counted;
    // malloc(0) may return null, which would look like exhausted memory here.
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    if (counting)
        ++counted;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every replaced form of new takes its memory from malloc, so each delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
