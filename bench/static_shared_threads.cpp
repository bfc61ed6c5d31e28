// Thread scaling of one build of the canceller: N instances on N threads at 16000 Hz, each on its own
// copy of the steady call, released together. Built twice, linked to the static library (as the tool,
// the Python module and any static host are) and to the shared one, so that where the linker puts the
// process-wide data beside what every stage reads shows as a difference in scaling.
//
//     build-bench/echocancel_threads_static [ROUNDS [THREADS...]]; build-bench/echocancel_threads_shared ...
//
// THREADS are the thread counts to run (1, 4 and 8 unless given), so that a run pinned to a few cores
// (taskset -c 12,13 ... 5 1 2) times as many threads as it has cores.
//
// Beside the frames per second (wall time, which on a loaded machine says as much about the load as
// about the canceller) each thread's own processor time per frame: lines that bounce between cores
// make every thread's frames dearer, whatever else runs on the machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "AECLIB.h"
#include "call_fixture.h"

namespace {

constexpr int kRate = 16000;
constexpr int kDelayMs = 60;
constexpr int kFramesPerThread = 3000;  // 30 s of call per thread

double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Figures {
    double framesPerSecond;  // all threads' frames over the slowest thread's wall time
    double cpuMicroseconds;  // processor time per frame, the mean over the threads
};

Figures Measure(const bench::Call& call, int threads, int rounds)
{
    std::vector<double> figures, cpu;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        std::vector<double> seconds(threads), cpuSeconds(threads);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                AECLIB* aec = GetAECObject();
                if (aec == nullptr || aec->Init(static_cast<int16_t>(kRate)) != 0) {
                    std::fprintf(stderr, "the canceller did not start\n");
                    std::exit(1);
                }
                std::vector<int16_t> out(call.frame);
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                const auto start = std::chrono::steady_clock::now();
                const double cpuStart = ThreadSeconds();
                for (int f = 0; f < kFramesPerThread; ++f) {
                    const size_t frame = static_cast<size_t>(f) % call.Frames();
                    aec->PutFarEnd(&call.far[frame * call.frame], static_cast<int16_t>(call.frame), 1);
                    aec->ProcessNearEnd(&call.near[frame * call.frame], out.data(), static_cast<int16_t>(call.frame),
                                        static_cast<int16_t>(call.delayMs));
                }
                cpuSeconds[t] = ThreadSeconds() - cpuStart;
                seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                aec->Release();
            });
        while (ready.load() < threads)
            std::this_thread::yield();
        go.store(true);
        for (std::thread& t : pool)
            t.join();
        figures.push_back(static_cast<double>(threads) * kFramesPerThread /
                          *std::max_element(seconds.begin(), seconds.end()));
        double total = 0.0;
        for (const double c : cpuSeconds)
            total += c;
        cpu.push_back(total / threads / kFramesPerThread * 1e6);
    }
    std::sort(figures.begin(), figures.end());
    std::sort(cpu.begin(), cpu.end());
    return {figures[figures.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> counts;
    for (int a = 2; a < argc; ++a) {
        const int n = std::atoi(argv[a]);
        if (n < 1 || n > 256) {
            std::fprintf(stderr, "thread count '%s': expected a number from 1 to 256\n", argv[a]);
            return 2;
        }
        counts.push_back(n);
    }
    if (counts.empty())
        counts = {1, 4, 8};
    const bench::Call call = bench::MakeCall(kRate, kFramesPerThread / 100.0, kDelayMs, -1.0);
    std::printf("%s library, %d Hz, thousands of frames per second in all (median of %d rounds):\n",
                ECHOCANCEL_THREADS_LINK, kRate, rounds);
    std::printf("%8s %10s %10s %16s %22s\n", "threads", "kframes/s", "x 1 thread", "cpu us/frame",
                "cpu per frame / 1 thr");
    // The ratios are to one thread, measured first whatever the counts asked for.
    const Figures one = Measure(call, 1, rounds);
    for (const int n : counts) {
        const Figures f = n == 1 ? one : Measure(call, n, rounds);
        std::printf("%8d %10.1f %9.2fx %16.1f %21.2fx\n", n, f.framesPerSecond / 1e3,
                    f.framesPerSecond / one.framesPerSecond, f.cpuMicroseconds,
                    f.cpuMicroseconds / one.cpuMicroseconds);
    }
    return 0;
}
