// The two GStreamer elements of one call find each other by a pair name: both hold the same Pair,
// which owns the adapter once the first of them knows the rate. Taking and dropping a pair and making
// its adapter lock a mutex; the buffers that flow afterwards only read an atomic pointer.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "live_adapter.h"

struct Pair {
    std::mutex mutex;  // guards everything but `live`
    LiveSettings settings;  // the capture element's, set before data flows
    bool farClaimed = false, nearClaimed = false;  // one element on each side
    std::unique_ptr<LiveAdapter> adapter;
    std::atomic<LiveAdapter*> live{nullptr};

    // Makes the adapter at this rate, or checks an existing one runs at it. Throws LiveError.
    LiveAdapter& Prepare(int rate);
    void Configure(const LiveSettings& capture);
};

enum class PairSide { Far, Near };

// The pair of this name with this side claimed for the caller; throws LiveError when another
// element holds that side already (two writers or two readers of one far-end queue would race).
std::shared_ptr<Pair> AcquirePair(const std::string& name, PairSide side);
void ReleasePair(std::shared_ptr<Pair>& pair, PairSide side);
