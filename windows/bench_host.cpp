// Times the DLL per 10 ms frame on the benchmark's speech call (bench/call_fixture.h: far-end speech
// with the pauses of a call, its echo after 60 ms, a little noise), as a Windows host drives it:
// linked against the import library, one instance, PutFarEnd then ProcessNearEnd per frame.
// The processor level is whatever ECHOCANCEL_PROCESSOR_LEVEL makes the DLL run; the host only
// reports what it asked for. bench/wine_levels.sh runs it under Wine for both DLLs and every level.
//
//   echocancel_bench_host [SECONDS [PASSES]]   prints one line per rate: ns per frame, median of PASSES
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "AECLIB.h"
#include "call_fixture.h"

namespace {

double ProcessCall(const bench::Call& call, uint64_t& digest)
{
    AECLIB* aec = GetAECObject();
    if (aec == nullptr || aec->Init(static_cast<int16_t>(call.rate)) != 0) {
        std::fprintf(stderr, "no instance at %d Hz\n", call.rate);
        std::exit(1);
    }
    const auto frame = static_cast<int16_t>(call.frame);
    std::vector<int16_t> out(static_cast<size_t>(call.frame));
    // FNV-1a over the output: the passes of one process, and the two DLLs, must agree.
    uint64_t hash = 1469598103934665603ull;
    const auto start = std::chrono::steady_clock::now();
    for (size_t f = 0; f < call.Frames(); ++f) {
        const size_t at = f * static_cast<size_t>(call.frame);
        aec->PutFarEnd(&call.far[at], frame, 1);
        aec->ProcessNearEnd(&call.near[at], out.data(), frame, static_cast<int16_t>(call.delayMs));
        for (const int16_t s : out)
            hash = (hash ^ static_cast<uint16_t>(s)) * 1099511628211ull;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    aec->Release();
    digest = hash;
    return 1e9 * seconds / static_cast<double>(call.Frames());
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char* level = std::getenv("ECHOCANCEL_PROCESSOR_LEVEL");
    for (const int rate : {8000, 16000}) {
        const bench::Call call = bench::MakeCall(rate, seconds, 60, -1.0, bench::kSpeechPauses);
        std::vector<double> ns;
        uint64_t digest = 0;
        for (int p = 0; p < passes; ++p) {
            // Each pass on a thread of its own: the comfort noise keeps its generator per thread,
            // so a second call on one thread draws other noise.
            uint64_t d = 0;
            double took = 0.0;
            std::thread([&] { took = ProcessCall(call, d); }).join();
            ns.push_back(took);
            if (p > 0 && d != digest) {
                std::fprintf(stderr, "pass %d at %d Hz gave other output\n", p, rate);
                return 1;
            }
            digest = d;
        }
        std::sort(ns.begin(), ns.end());
        std::printf("%s %d %zu %.1f %016llx\n", level != nullptr ? level : "default", rate, call.Frames(),
                    ns[ns.size() / 2], static_cast<unsigned long long>(digest));
    }
    return 0;
}
