// The two GStreamer elements of one call find each other by a pair name: both hold the same Pair,
// which owns the adapter once a side knows its rate. Taking and dropping a pair, a side's caps and
// the capture element's settings lock a mutex; the buffers that flow afterwards read an atomic
// generation and take the adapter again only when it moved.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "live_adapter.h"

enum class PairSide { Far, Near };

struct Pair {
    explicit Pair(std::string pairName) : name(std::move(pairName)) {}
    ~Pair();  // forgets the name once the last element lets go of it

    const std::string name;
    std::mutex mutex;  // guards everything but `generation`
    LiveSettings settings;  // the capture element's
    bool farClaimed = false, nearClaimed = false;  // one element on each side
    int farRate = 0, nearRate = 0;  // each side's rate, 0 before its caps
    std::shared_ptr<LiveAdapter> adapter;  // at the rate both sides run at; null while they differ
    std::atomic<uint64_t> generation{0};  // moves whenever `adapter` is replaced

    // A side's caps. The adapter is (re)made at this rate when the other side runs at it or has no
    // rate yet; otherwise it is dropped and the returned text says how the sides differ. Throws
    // LiveError when the adapter cannot be made.
    std::string SetRate(PairSide side, int rate);
    // The capture element's settings, applied from the next frame. A fixed delay on a tracking
    // adapter pins it; auto on an adapter made without a tracker makes a new adapter (a fresh call).
    // Returns what changed, for the log. Throws LiveError when a new adapter cannot be made.
    std::string Configure(const LiveSettings& capture);
    // The adapter of the current generation, and that generation.
    std::shared_ptr<LiveAdapter> Current(uint64_t& seen);
    bool HasPartner(PairSide side);
    // How the sides' rates differ, or empty when they do not (or one has none yet).
    std::string RateMismatch();
};

// The pair of this name with this side claimed for the caller; throws LiveError when another
// element holds that side already (two writers or two readers of one far-end queue would race).
std::shared_ptr<Pair> AcquirePair(const std::string& name, PairSide side);
void ReleasePair(std::shared_ptr<Pair>& pair, PairSide side);
// Pair names held now (for tests: a name is forgotten with its last element).
size_t PairNamesHeld();

// An element's view of its pair's adapter: taken again only when the generation moved.
struct AdapterView {
    std::shared_ptr<LiveAdapter> adapter;
    uint64_t seen = ~uint64_t{0};
    // True when the adapter changed since the last call.
    bool Refresh(Pair& pair)
    {
        if (pair.generation.load(std::memory_order_acquire) == seen)
            return false;
        adapter = pair.Current(seen);
        return true;
    }
};
