// N instances on N threads at 16000 Hz, each on its own copy of the steady call, released together;
// the figure is all frames over the wall time of the slowest thread, the median of five rounds. With
// the comfort noise's shared cache behind one lock, this shows whether the lock holds the threads back.
#include "thread_scaling.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "call_fixture.h"
#include "peers.h"

namespace bench {
namespace {

constexpr int kRate = 16000;
constexpr int kDelayMs = 60;
constexpr int kFramesPerThread = 3000;  // 30 s of call per thread
constexpr int kRounds = 5;

template <class Canceller>
double FramesPerSecond(const Call& call, int threads)
{
    std::vector<double> rounds;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        std::vector<double> seconds(threads);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                Canceller c(kRate, call.delayMs);
                std::vector<int16_t> out(call.frame);
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                const auto start = std::chrono::steady_clock::now();
                for (int f = 0; f < kFramesPerThread; ++f) {
                    const size_t frame = static_cast<size_t>(f) % call.Frames();
                    c.Process(&call.far[frame * call.frame], &call.near[frame * call.frame], out.data());
                }
                seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        while (ready.load() < threads)
            std::this_thread::yield();
        go.store(true);
        for (std::thread& t : pool)
            t.join();
        rounds.push_back(static_cast<double>(threads) * kFramesPerThread /
                         *std::max_element(seconds.begin(), seconds.end()));
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

}  // namespace

void PrintThreadScaling()
{
    const Call call = MakeCall(kRate, kFramesPerThread / 100.0, kDelayMs, -1.0);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts = {1, 2, 4, 8};
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n >= cores; }), counts.end());
    counts.push_back(cores);
    std::printf("\nThreads: N instances on N threads at %d Hz, thousands of frames per second in all "
                "(median of %d rounds):\n\n", kRate, kRounds);
    std::printf("%8s %11s %14s %26s\n", "threads", "echocancel", "webrtc-legacy",
                "ours / peer (higher: more)");
    for (const int n : counts) {
        const double ours = FramesPerSecond<OurCanceller>(call, n);
        const double peer = FramesPerSecond<WebRtcCanceller>(call, n);
        std::printf("%8d %11.1f %14.1f %25.2fx\n", n, ours / 1e3, peer / 1e3, ours / peer);
    }
}

}  // namespace bench
