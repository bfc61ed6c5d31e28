/*
 * Lets a far and a near element find each other by name and share one canceller. AcquirePair finds
 * or makes the named pair and claims one side; SetRate makes the adapter, or drops it while the
 * two rates differ, and Configure adjusts or replaces it. Whenever the adapter pointer changes,
 * generation goes up, which tells an element that its copy is out of date. The registry holds weak
 * references, so it does not keep a pair alive.
 */
#include "pair_registry.h"

#include <map>

namespace {

std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<Pair>>& Registry()
{
    static std::map<std::string, std::weak_ptr<Pair>> registry;
    return registry;
}

}  // namespace

Pair::~Pair()
{
    // A pair of the same name made since then is another entry, and is kept.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    const auto it = Registry().find(name);
    if (it != Registry().end() && it->second.expired())
        Registry().erase(it);
}

namespace {

// The caller holds pair.mutex. A rate of 0 means that side has none yet, which is no mismatch.
std::string MismatchText(const Pair& pair)
{
    if (pair.farRate == 0 || pair.nearRate == 0 || pair.farRate == pair.nearRate)
        return {};
    return "pair '" + pair.name + "': the far end runs at " + std::to_string(pair.farRate) + " Hz and the near end at " +
           std::to_string(pair.nearRate) + " Hz; cancellation is off until both sides run at one rate";
}

}  // namespace

std::string Pair::RateMismatch()
{
    std::lock_guard<std::mutex> lock(mutex);
    return MismatchText(*this);
}

std::string Pair::SetRate(PairSide side, int rate)
{
    std::lock_guard<std::mutex> lock(mutex);
    (side == PairSide::Far ? farRate : nearRate) = rate;
    std::string mismatch = MismatchText(*this);
    if (!mismatch.empty()) {
        if (adapter) {
            adapter.reset();
            generation.fetch_add(1, std::memory_order_release);
        }
        return mismatch;
    }
    // The second side to reach a rate keeps the adapter the first one made. With both at 16000 Hz,
    // the far end going to 8000 drops the adapter, and the near end following makes a new one.
    if (adapter && adapter->Rate() == rate)
        return {};
    LiveSettings atRate = settings;
    atRate.rate = rate;
    adapter = std::make_shared<LiveAdapter>(atRate);
    generation.fetch_add(1, std::memory_order_release);
    return {};
}

std::string Pair::Configure(const LiveSettings& capture)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Kept even without an adapter, for SetRate to build the next one from.
    settings = capture;
    if (!adapter)
        return {};
    adapter->SetTag(capture.tag);
    if (!capture.trackDelay) {
        adapter->SetDelayMs(capture.delayMs);
        return "delay fixed at " + std::to_string(capture.delayMs) + " ms";
    }
    if (adapter->ResumeTracking())
        return "delay tracked";
    // The tracker is made with the adapter: a new one, starting from the delay in use.
    LiveSettings tracking = capture;
    tracking.rate = adapter->Rate();
    tracking.delayMs = adapter->DelayMs();
    adapter = std::make_shared<LiveAdapter>(tracking);
    generation.fetch_add(1, std::memory_order_release);
    return "delay tracked from " + std::to_string(tracking.delayMs) + " ms; the canceller starts afresh";
}

std::shared_ptr<LiveAdapter> Pair::Current(uint64_t& seen)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Read under the mutex, so the number and the adapter returned belong together.
    seen = generation.load(std::memory_order_acquire);
    return adapter;
}

bool Pair::HasPartner(PairSide side)
{
    std::lock_guard<std::mutex> lock(mutex);
    return side == PairSide::Far ? nearClaimed : farClaimed;
}

std::shared_ptr<Pair> AcquirePair(const std::string& name, PairSide side)
{
    // Declared outside the block so that it outlives the registry lock, which ~Pair takes itself.
    std::shared_ptr<Pair> pair;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        std::weak_ptr<Pair>& entry = Registry()[name];
        pair = entry.lock();
        if (!pair) {
            pair = std::make_shared<Pair>(name);
            entry = pair;
        }
    }
    std::lock_guard<std::mutex> lock(pair->mutex);
    bool& claimed = side == PairSide::Far ? pair->farClaimed : pair->nearClaimed;
    if (claimed)
        throw LiveError("pair '" + name + "' already has an " +
                        (side == PairSide::Far ? "echocancelfar" : "echocancelnear") + " element; give each call its own pair name");
    claimed = true;
    return pair;
}

void ReleasePair(std::shared_ptr<Pair>& pair, PairSide side)
{
    if (!pair)
        return;
    {
        std::lock_guard<std::mutex> lock(pair->mutex);
        (side == PairSide::Far ? pair->farClaimed : pair->nearClaimed) = false;
        (side == PairSide::Far ? pair->farRate : pair->nearRate) = 0;
    }
    // Outside the block above, because this may destroy the pair together with its mutex.
    pair.reset();
}

size_t PairNamesHeld()
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registry().size();
}
