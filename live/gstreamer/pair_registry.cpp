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

std::shared_ptr<Pair> AcquirePair(const std::string& name)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<Pair>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    std::shared_ptr<Pair> pair = registry[name].lock();
    if (!pair) {
        pair = std::make_shared<Pair>();
        registry[name] = pair;
    }
    return pair;
}
