// A single-producer single-consumer ring of samples: one thread writes, one other thread reads,
// neither waits nor allocates. The storage is fixed when the ring is made.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

template <typename T>
class SampleRing {
public:
    // Holds at least `capacity` values (rounded up to a power of two).
    explicit SampleRing(size_t capacity)
    {
        size_t size = 1;
        while (size < capacity)
            size <<= 1;
        mask_ = size - 1;
        storage_ = std::make_unique<T[]>(size);
    }

    size_t Capacity() const { return mask_ + 1; }

    // Either side may ask; the answer is exact for the side that asks about its own end.
    size_t Size() const { return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire); }

    // Producer: writes as many values as fit and returns how many.
    size_t Write(std::span<const T> values)
    {
        const size_t w = written_.load(std::memory_order_relaxed);
        const size_t room = Capacity() - (w - read_.load(std::memory_order_acquire));
        const size_t n = std::min(room, values.size());
        for (size_t i = 0; i < n; ++i)
            storage_[(w + i) & mask_] = values[i];
        written_.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer: reads up to out.size() values and returns how many.
    size_t Read(std::span<T> out)
    {
        const size_t r = read_.load(std::memory_order_relaxed);
        const size_t n = std::min(out.size(), written_.load(std::memory_order_acquire) - r);
        for (size_t i = 0; i < n; ++i)
            out[i] = storage_[(r + i) & mask_];
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Consumer: drops up to n values.
    size_t Skip(size_t n)
    {
        const size_t r = read_.load(std::memory_order_relaxed);
        n = std::min(n, written_.load(std::memory_order_acquire) - r);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

private:
    std::unique_ptr<T[]> storage_;
    size_t mask_ = 0;
    alignas(64) std::atomic<size_t> written_{0};
    alignas(64) std::atomic<size_t> read_{0};
};
