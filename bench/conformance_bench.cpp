// How long the conformance suite takes at both rates: at the one reported delay on one thread and
// on the command's default four, and with the band of reported delays (the command's default) on
// four. The target is under a minute for the whole run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "conformance/runner.h"

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("echocancel conformance, both rates, %d repetitions (median wall-clock seconds; target < 60 s)\n",
                repetitions);
    struct Setting {
        int threads;
        bool band;
    };
    for (const Setting setting : {Setting{1, false}, Setting{4, false}, Setting{4, true}}) {
        const int threads = setting.threads;
        std::vector<double> seconds;
        size_t tests = 0;
        for (int i = 0; i < repetitions; ++i) {
            conformance::Options options;
            options.threads = threads;
            options.delayBand = setting.band;
            const auto began = std::chrono::steady_clock::now();
            tests = conformance::RunSuite(options).results.size();
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        std::printf("  %d thread%s  %-22s %zu lines  %6.2f s  %s\n", threads, threads == 1 ? " " : "s",
                    setting.band ? "band of 11 delays" : "one reported delay", tests, median,
                    median < 60.0 ? "under a minute" : "OVER A MINUTE");
    }
    return 0;
}
