/*
 * Hands out one shared Pair for each name and builds its adapter at the first rate asked for.
 * AcquirePair finds or makes the pair and claims a side, Prepare turns the stored settings into
 * the adapter, and ReleasePair gives the side back.
 */
#include "pair_registry.h"

#include <map>

LiveAdapter& Pair::Prepare(int rate)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (adapter) {
        if (adapter->Rate() != rate)
            throw LiveError("the far end runs at " + std::to_string(adapter->Rate()) + " Hz and the near end at " +
                            std::to_string(rate) + " Hz; both sides of a pair need the same rate");
        return *adapter;
    }
    LiveSettings atRate = settings;
    atRate.rate = rate;
    adapter = std::make_unique<LiveAdapter>(atRate);
    // Published only after construction, so a reader that loads with acquire sees a finished
    // adapter.
    live.store(adapter.get(), std::memory_order_release);
    return *adapter;
}

void Pair::Configure(const LiveSettings& capture)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings = capture;
    if (adapter) {
        adapter->SetDelayMs(capture.delayMs);
        adapter->SetTag(capture.tag);
    }
}

std::shared_ptr<Pair> AcquirePair(const std::string& name, PairSide side)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<Pair>> registry;
    std::shared_ptr<Pair> pair;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        // A new name and an expired entry both lock to null, and both get a fresh Pair.
        pair = registry[name].lock();
        if (!pair) {
            pair = std::make_shared<Pair>();
            registry[name] = pair;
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
        // The inner scope unlocks before reset, which may destroy the Pair and its mutex.
        std::lock_guard<std::mutex> lock(pair->mutex);
        (side == PairSide::Far ? pair->farClaimed : pair->nearClaimed) = false;
    }
    pair.reset();
}
