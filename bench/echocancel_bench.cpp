// Speed of the canceller per 10 ms frame beside two installed peers on the same call, the filter
// kernels and the floor under them, the instance size and the heap allocations per frame. Prints
// figures; it never fails on them.
//
//   cmake -S . -B build-bench -DECHOCANCEL_BUILD_BENCH=ON && cmake --build build-bench && build-bench/echocancel_bench
//
// ECHOCANCEL_PROCESSOR_LEVEL=baseline|sse2|avx2|avx2fma|avx512 forces the processor level of the pipeline runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "allocation_counter.h"
#include "call_fixture.h"
#include "core/adaptive_filter.h"
#include "core/block_scratch.h"
#include "core/core_state.h"
#include "core/filter/filter_kernels.h"
#include "dsp/processor_level.h"
#include "instance/aec_state_view.h"
#include "lane_chain.h"
#include "peers.h"
#include "thread_scaling.h"

namespace {

using bench::Call;

// Used to build the echo and, through call.delayMs, handed to each canceller, so the reported
// delay matches the one in the signal.
constexpr int kDelayMs = 60;
// 40 s are 4000 frames. The first 1000 are the pre-roll, which leaves 3000 for the timed loop to
// cycle through.
constexpr double kCallSeconds = 40.0;
constexpr double kPrerollSeconds = 10.0;  // the filter has converged by then
constexpr int kStartupFrames = 50;       // start-up ends at the latest on the 51st frame

// The kernel of the whole-pipeline runs; the kernel benchmarks force theirs and return to this one.
ProcessorLevel pipelineKernel = ProcessorLevel::Baseline;

// speech: a far talker who pauses as in a call, so that the filter adapts about as often as on
// recorded speech; steady: the longer pauses of the earlier benchmark call, adapting half the time.
enum class Scenario { Speech, Steady, DoubleTalk, Startup };
const char* ScenarioName(Scenario s)
{
    return s == Scenario::Speech    ? "speech"
        : s == Scenario::Steady     ? "steady"
        : s == Scenario::DoubleTalk ? "double-talk"
                                    : "start-up";
}

// Far end and echo throughout; in double talk a near talker joins after the pre-roll.
const Call& CachedCall(int rate, Scenario scenario)
{
    static std::map<std::pair<int, Scenario>, Call> calls;
    const bool talker = scenario == Scenario::DoubleTalk;
    const bench::BurstSpread spread = scenario == Scenario::Speech ? bench::kSpeechPauses : bench::BurstSpread{};
    auto it = calls.find({rate, scenario});
    if (it == calls.end())
        it = calls
                 .emplace(std::pair{rate, scenario},
                          bench::MakeCall(rate, kCallSeconds, kDelayMs, talker ? kPrerollSeconds : -1.0, spread,
                                          scenario == Scenario::Speech ? bench::kSpeechFarFloor : 0.0))
                 .first;
    return it->second;
}

template <class Canceller>
void RunFrames(Canceller& c, const Call& call, size_t from, size_t to, int16_t* out)
{
    // Frame f starts at sample f * call.frame. Each frame overwrites out, which therefore needs
    // room for one frame only, and to must not exceed call.Frames().
    for (size_t f = from; f < to; ++f)
        c.Process(&call.far[f * call.frame], &call.near[f * call.frame], out);
}

// One frame per iteration after the pre-roll, wrapping round to the end of the pre-roll.
template <class Canceller>
void PipelineBench(benchmark::State& state, int rate, Scenario scenario)
{
    const Call& call = CachedCall(rate, scenario);
    Canceller c(rate, call.delayMs);
    std::vector<int16_t> out(call.frame);
    const size_t preroll = static_cast<size_t>(kPrerollSeconds * 100);
    RunFrames(c, call, 0, preroll, out.data());

    size_t frame = preroll;
    int64_t frames = 0, adapting = 0, adaptingSubBlocks = 0;
    const uint64_t allocationsBefore = bench::AllocationCount();
    for (auto _ : state) {
        int32_t countBefore = 0;
        if constexpr (std::is_same_v<Canceller, bench::OurCanceller>)
            countBefore = ViewCore(c.Instance()).control.adaptCount;
        c.Process(&call.far[frame * call.frame], &call.near[frame * call.frame], out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        if constexpr (std::is_same_v<Canceller, bench::OurCanceller>) {
            adapting += ViewCore(c.Instance()).control.adaptEnabled;
            // The count of adapting sub-blocks starts again from 0 when the filter is restored.
            const int32_t countAfter = ViewCore(c.Instance()).control.adaptCount;
            adaptingSubBlocks += countAfter >= countBefore ? countAfter - countBefore : countAfter;
        }
        if (++frame == call.Frames())
            frame = preroll;
        ++frames;
    }
    state.counters["allocs/frame"] = static_cast<double>(bench::AllocationCount() - allocationsBefore) / frames;
    state.counters["frames/iter"] = 1;
    if constexpr (std::is_same_v<Canceller, bench::OurCanceller>) {
        state.counters["adapting"] = static_cast<double>(adapting) / frames;
        // The share of the samples whose sub-block adapted: what the chain is charged to.
        state.counters["adapting samples"] =
            static_cast<double>(adaptingSubBlocks) / (static_cast<double>(frames) * call.frame / kSubBlockLength);
        // Whether the real taps ever reach the range where subnormal arithmetic could cost time.
        int subnormal = 0;
        for (const float w : ViewCore(c.Instance()).filter.taps)
            subnormal += w != 0.0f && std::fabs(w) < 0x1p-126f;
        state.counters["subnormal taps"] = subnormal;
    }
}

// The first frames after a fresh start; the restart itself is not timed.
template <class Canceller>
void StartupBench(benchmark::State& state, int rate)
{
    const Call& call = CachedCall(rate, Scenario::Startup);
    Canceller c(rate, call.delayMs);
    std::vector<int16_t> out(call.frame);
    uint64_t allocations = 0;
    for (auto _ : state) {
        // The restart and the first counter reading happen off the clock. Reading the counter
        // after Restart also keeps the restart's own allocations out of the total.
        state.PauseTiming();
        c.Restart();
        const uint64_t before = bench::AllocationCount();
        state.ResumeTiming();
        // Every iteration replays frames 0 to 49 from a restarted canceller, so the iterations
        // measure the same stretch of the call.
        RunFrames(c, call, 0, kStartupFrames, out.data());
        benchmark::DoNotOptimize(out.data());
        allocations += bench::AllocationCount() - before;
    }
    // Both the iterations and the frames within each one are divided out: 20 iterations cover 20 *
    // 50 = 1000 frames.
    state.counters["allocs/frame"] = static_cast<double>(allocations) / (state.iterations() * kStartupFrames);
    state.counters["frames/iter"] = kStartupFrames;
}

// Filter data as the pipeline sees it: a speech-like far-end history and taps shaped like a room.
struct FilterData {
    std::vector<float> history, taps;
};

FilterData MakeFilterData(float tapScale)
{
    FilterData d;
    const std::vector<double> far = bench::SpeechLike(16000, 1.0, 0x1234567u, 2900.0);
    // The history starts 4000 samples in, a quarter of a second at 16000 Hz, so far must hold at
    // least 4000 + kFarHistoryLength samples.
    for (int m = 0; m < kFarHistoryLength; ++m)
        d.history.push_back(static_cast<float>(bench::ToSample(far[4000 + m])));
    const std::vector<double> room = bench::RoomResponse(16000);
    // Taps past the end of the room response stay zero, and a response longer than kTaps is cut
    // off.
    d.taps.assign(kTaps, 0.0f);
    for (size_t j = 0; j < room.size() && j < static_cast<size_t>(kTaps); ++j)
        d.taps[j] = static_cast<float>(room[j]) * tapScale;
    return d;
}

// Switches the processor level for one benchmark. On false the run is already marked as failed and
// the caller must return at once. TableReporter drops such runs, so the level is missing from the
// final table.
bool Force(benchmark::State& state, ProcessorLevel kernel)
{
    if (SetProcessorLevel(kernel))
        return true;
    state.SkipWithError("kernel not available on this processor");
    return false;
}

void KernelDot(benchmark::State& state, ProcessorLevel kernel)
{
    if (!Force(state, kernel))
        return;
    const FilterData d = MakeFilterData(1.0f);
    // The input is the same each time, so the result has to be consumed or the call could be
    // optimised away. The offset means the history must hold at least 100 + kTaps samples.
    for (auto _ : state)
        benchmark::DoNotOptimize(FilterDot(kTaps, d.history.data() + 100, d.taps.data()));
    // The level applies to the whole process and repetitions of different benchmarks are
    // interleaved. Without this, a pipeline run that follows would use this benchmark's kernel.
    SetProcessorLevel(pipelineKernel);
}

void KernelUpdate(benchmark::State& state, ProcessorLevel kernel)
{
    if (!Force(state, kernel))
        return;
    FilterData d = MakeFilterData(1.0f);
    float g = 1e-9f;
    for (auto _ : state) {
        FilterUpdate(g, kTaps, d.history.data() + 100, d.taps.data());
        // Alternating the sign makes each update take back the previous one apart from rounding,
        // so the taps keep their room-like size however many iterations run.
        g = -g;
        benchmark::ClobberMemory();
    }
    SetProcessorLevel(pipelineKernel);
}

void KernelUpdateDot(benchmark::State& state, ProcessorLevel kernel)
{
    if (!Force(state, kernel))
        return;
    FilterData d = MakeFilterData(1.0f);
    float g = 1e-9f;
    for (auto _ : state) {
        // The update uses the history one place further along than the estimate. Newer samples sit
        // at lower indices, so 101 and 100 are two consecutive samples, as when one sample's
        // update is followed by the next one's estimate.
        benchmark::DoNotOptimize(FilterUpdateDot(g, kTaps, d.history.data() + 101, d.taps.data(), d.history.data() + 100));
        g = -g;
    }
    SetProcessorLevel(pipelineKernel);
}

// The adaptive filter's sub-block as the pipeline runs it: 16 estimates and updates, each update in
// force for the next estimate. Reported per sample.
void FilterSamples(benchmark::State& state, ProcessorLevel kernel, float tapScale, bool adapt)
{
    if (!Force(state, kernel))
        return;
    auto core = std::make_unique<CoreState>();
    CoreInit(*core, 16000);
    const FilterData d = MakeFilterData(tapScale);
    std::copy(d.history.begin(), d.history.end(), FarHistoryF(core->filter));
    std::copy(d.taps.begin(), d.taps.end(), core->filter.taps);
    core->filter.farDelay = 480;
    core->filter.stepSize = 0.5f;
    core->filter.windowEnergy = 4e9f;
    core->control.adaptEnabled = adapt ? 1 : 0;
    core->subBlockStart = 32;
    // The near end is the echo through a slightly different room, so the filter keeps moving.
    int16_t near[kBlockLength];
    for (int n = 0; n < kBlockLength; ++n) {
        double y = 0.0;
        for (int j = 0; j < 64; ++j)
            y += 1.05 * d.taps[j] / (tapScale == 0.0f ? 1.0f : tapScale) *
                FarHistoryF(core->filter)[79 - n + core->filter.farDelay + j];
        near[n] = bench::ToSample(y);
    }
    BlockScratch scratch;
    for (auto _ : state) {
        TapsChanged(scratch);  // each run widens the taps, as a block's first sub-block does
        FilterSubBlock(near, core->subBlockStart, core->control.adaptEnabled != 0, core->filter, core->echoEstimate,
                       core->errorBlock, scratch);
        benchmark::ClobberMemory();
    }
    SetProcessorLevel(pipelineKernel);
}

// 64 dependent lane-7 steps per sample, nothing else.
// The chain and the tail from its end to the next sample's first step, each sample's gain feeding the
// next: the floor of an adapting sample.
void LaneChainAndTail(benchmark::State& state)
{
    std::vector<float> x(kTaps), w(kTaps);
    // LaneChain uses the same seed and draws in the same order, so the floor benchmarks run on
    // identical x and w.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int j = 0; j < kTaps; ++j) {
        x[j] = u(rng);
        w[j] = u(rng) * 1e-3f;
    }
    // Stand for the finished sums of lanes 0 to 6, which the tail adds after lane 7.
    const double lanes[7] = {0.5, -0.25, 0.125, 1.0, -2.0, 0.75, 0.375};
    float g = 0.0f;
    for (auto _ : state) {
        // The returned gain goes into the next call, so the processor cannot start a sample before
        // the previous one is done. There is one chain step for each group of eight taps.
        g = bench::LaneSevenChainAndTail(g, x.data(), w.data(), lanes, kTaps / 8);
        benchmark::DoNotOptimize(g);
    }
}

void LaneChain(benchmark::State& state, bool fused)
{
    std::vector<float> x(kTaps), w(kTaps);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int j = 0; j < kTaps; ++j) {
        x[j] = u(rng);
        w[j] = u(rng) * 1e-3f;
    }
    float q = 0.0f;
    for (auto _ : state) {
        // q carries over from call to call, which makes the whole run one dependent chain.
        // Resetting it would let the processor overlap calls and report too low a floor.
        q = fused ? bench::LaneSevenFusedChain(q, x.data(), w.data(), kTaps / 8)
                  : bench::LaneSevenReferenceChain(q, x.data(), w.data(), kTaps / 8);
        benchmark::DoNotOptimize(q);
    }
}

// Keeps each run's time per iteration for the table printed at the end; with repetitions
// (--benchmark_repetitions), their median.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // Time and counters of one benchmark, taken from a single run or from the median of its
    // repetitions.
    struct Figure {
        double microsecondsPerIteration;
        std::map<std::string, double> counters;
        bool median = false;
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation. Of those, the median alone is kept.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            // The adjusted time is per iteration in the run's own unit, so it is brought to
            // microseconds here: 2500 ns * 1e-3 = 2.5.
            Figure f{run.GetAdjustedRealTime() * ToMicroseconds(run.time_unit), {}, median};
            for (const auto& [name, counter] : run.counters)
                f.counters[name] = counter.value;
            // run_name lacks the aggregate's suffix, so a median lands under the same key as the
            // single runs it summarises.
            Figure& kept = figures[run.run_name.str()];
            // A median replaces whatever is there, and a single run replaces only another single
            // run. Without repetitions the single run therefore stays, and with them the order of
            // arrival does not matter.
            if (median || !kept.median)
                kept = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Returns null for a benchmark that was filtered out or skipped, so callers must check before
    // use. The pointer refers into the map owned by the reporter.
    const Figure* Find(const std::string& name) const
    {
        const auto it = figures.find(name);
        return it == figures.end() ? nullptr : &it->second;
    }

private:
    static double ToMicroseconds(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kNanosecond:
            return 1e-3;
        case benchmark::kMicrosecond:
            return 1.0;
        case benchmark::kMillisecond:
            return 1e3;
        // The unit left over is seconds.
        default:
            return 1e6;
        }
    }
    std::map<std::string, Figure> figures;
};

// Used both to register a run and to look it up, so the two cannot drift apart. A steady run at
// 16000 Hz becomes "pipeline/steady/16000/" plus the canceller's name.
std::string PipelineName(Scenario s, int rate, const char* canceller)
{
    return std::string("pipeline/") + ScenarioName(s) + "/" + std::to_string(rate) + "/" + canceller;
}

template <class Canceller>
void RegisterPipeline(Scenario s, int rate)
{
    const std::string name = PipelineName(s, rate, Canceller::kName);
    // Start-up needs its own loop because it restarts the canceller in every iteration. The
    // lambdas capture by value since they run long after this function has returned.
    if (s == Scenario::Startup)
        benchmark::RegisterBenchmark(name.c_str(), [rate](benchmark::State& st) { StartupBench<Canceller>(st, rate); })
            ->Unit(benchmark::kMicrosecond);
    else
        benchmark::RegisterBenchmark(name.c_str(), [rate, s](benchmark::State& st) { PipelineBench<Canceller>(st, rate, s); })
            ->Unit(benchmark::kMicrosecond);
}

void PrintTable(const TableReporter& r)
{
    std::printf("\nMicroseconds per 10 ms frame, same call for all (speech-like far end, room echo, delay %d ms);\n"
                "ratios are ours / peer, lower is faster; adapting: our share of samples whose sub-block adapted:\n\n",
                kDelayMs);
    std::printf("%-12s %6s %11s %11s %14s %13s %13s %9s %8s\n", "scenario", "rate", "echocancel", "speexdsp",
                "webrtc-legacy", "ours/speexdsp", "ours/webrtc", "adapting", "allocs");
    // A filter that leaves out some runs (--benchmark_filter) leaves gaps, shown as "-".
    auto cell = [](double v, int width, const char* suffix) {
        char text[32];
        if (std::isnan(v))
            std::snprintf(text, sizeof text, "-");
        else
            std::snprintf(text, sizeof text, "%.2f%s", v, suffix);
        std::printf(" %*s", width, text);
    };
    int rows = 0;
    for (const Scenario s : {Scenario::Speech, Scenario::Steady, Scenario::DoubleTalk, Scenario::Startup})
        for (const int rate : {8000, 16000}) {
            double us[3] = {NAN, NAN, NAN};
            double allocs = NAN, share = NAN;
            const char* names[3] = {bench::OurCanceller::kName, bench::SpeexCanceller::kName,
                                    bench::WebRtcCanceller::kName};
            for (int i = 0; i < 3; ++i)
                if (const auto* f = r.Find(PipelineName(s, rate, names[i]))) {
                    us[i] = f->microsecondsPerIteration / f->counters.at("frames/iter");
                    if (i == 0) {
                        allocs = f->counters.at("allocs/frame");
                        if (const auto a = f->counters.find("adapting samples"); a != f->counters.end())
                            share = a->second;
                    }
                }
            if (std::isnan(us[0]) && std::isnan(us[1]) && std::isnan(us[2]))
                continue;
            ++rows;
            std::printf("%-12s %6d", ScenarioName(s), rate);
            cell(us[0], 11, "");
            cell(us[1], 11, "");
            cell(us[2], 14, "");
            cell(us[0] / us[1], 13, "x");
            cell(us[0] / us[2], 13, "x");
            cell(share, 9, "");
            cell(allocs, 8, "");
            std::printf("\n");
        }
    if (rows == 0)
        std::printf("(no whole-pipeline runs in this selection)\n");

    std::printf("\nProcessor level of the pipeline runs: %s (detected: %s).\n", ProcessorLevelName(pipelineKernel),
                ProcessorLevelName(DetectedProcessorLevel()));
    std::printf("Filter:\n");
    const auto* fused = r.Find("floor/lane7_fma_chain");
    const auto* reference = r.Find("floor/lane7_reference_chain");
    const auto* tail = r.Find("floor/lane7_chain_and_tail");
    if (fused && reference)
        std::printf("  lane-7 chain floor: %.1f ns per sample as float multiply-adds, %.1f ns as widen-add-narrow\n",
                    fused->microsecondsPerIteration * 1e3, reference->microsecondsPerIteration * 1e3);
    if (tail)
        std::printf("  adapting-sample floor (chain plus the tail to the next sample's first step): %.1f ns\n",
                    tail->microsecondsPerIteration * 1e3);
    for (const ProcessorLevel k : {ProcessorLevel::Baseline, ProcessorLevel::Sse2, ProcessorLevel::Avx2Fma, ProcessorLevel::Avx512}) {
        const auto* f = r.Find(std::string("filter/sub_block/") + ProcessorLevelName(k));
        const auto* sub = r.Find(std::string("filter/sub_block_subnormal/") + ProcessorLevelName(k));
        const auto* estimates = r.Find(std::string("filter/sub_block_estimates_only/") + ProcessorLevelName(k));
        if (!f)
            continue;
        const double ns = f->microsecondsPerIteration * 1e3 / kSubBlockLength;
        std::printf("  %-6s filter %.1f ns per sample (%.1f us per 16000 Hz frame)", ProcessorLevelName(k), ns,
                    ns * 160 * 1e-3);
        if (fused)
            std::printf(", %.2fx the multiply-add floor", ns / (fused->microsecondsPerIteration * 1e3));
        if (tail)
            std::printf(", %.2fx the adapting-sample floor", ns / (tail->microsecondsPerIteration * 1e3));
        if (estimates)
            std::printf("; not adapting %.1f ns", estimates->microsecondsPerIteration * 1e3 / kSubBlockLength);
        if (sub)
            std::printf("; subnormal taps %.1f ns", sub->microsecondsPerIteration * 1e3 / kSubBlockLength);
        std::printf("\n");
    }
    // A frame's floor: the adapting samples at the adapting-sample floor (chain and tail), the others
    // at the bare chain's, so a call that adapts less is not charged the chain's tail on every sample.
    if (fused && tail)
        for (const Scenario s : {Scenario::Speech, Scenario::Steady})
            for (const int rate : {8000, 16000}) {
                const auto* f = r.Find(PipelineName(s, rate, bench::OurCanceller::kName));
                if (!f)
                    continue;
                const double a = f->counters.at("adapting samples");
                const double floorUs =
                    rate / 100 * (a * tail->microsecondsPerIteration + (1.0 - a) * fused->microsecondsPerIteration);
                std::printf("  whole %s frame at %d Hz vs its floor (%.2f of the samples adapting): %.2fx"
                            " (%.1f us against %.1f); subnormal taps at the end: %.0f\n",
                            ScenarioName(s), rate, a, f->microsecondsPerIteration / floorUs,
                            f->microsecondsPerIteration, floorUs, f->counters.at("subnormal taps"));
            }
    std::printf("\nInstance: %zu bytes in one allocation (front end %zu, core %zu).\n", sizeof(AECObject),
                sizeof(FrontEndState), sizeof(CoreState));
}

// On a shared machine the load drifts while the benchmarks run one after the other, and a single
// run of each moves a ratio by several per cent. Unless asked otherwise, every benchmark therefore
// runs five times, the repetitions of all benchmarks shuffled together, and the table takes each
// one's median.
std::vector<char*> WithDefaultRepetitions(int argc, char** argv)
{
    // The returned vector points into these arrays, so they must be static to outlive the call,
    // and writable because argv holds char*.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    // Compares the start of an argument, so "--benchmark_repetitions=1" counts as given. The
    // program name at index 0 is skipped.
    auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
                return true;
        return false;
    };
    // Whoever sets the repetitions also keeps control of interleaving and display, since neither
    // default is added in that case.
    if (!given("--benchmark_repetitions")) {
        args.push_back(repetitions);
        if (!given("--benchmark_enable_random_interleaving"))
            args.push_back(interleaving);
        if (!given("--benchmark_display_aggregates_only") && !given("--benchmark_report_aggregates_only"))
            args.push_back(aggregates);
    }
    // argv ends with a null pointer by convention. main subtracts it again from the argument
    // count.
    args.push_back(nullptr);
    return args;
}

}  // namespace

int main(int originalArgc, char** originalArgv)
{
    // --no-threads leaves out the thread-scaling table, which takes about half a minute.
    bool threadsSkipped = false;
    std::vector<char*> given;
    for (int i = 0; i < originalArgc; ++i) {
        if (i > 0 && std::strcmp(originalArgv[i], "--no-threads") == 0)
            threadsSkipped = true;
        else
            given.push_back(originalArgv[i]);
    }
    originalArgc = static_cast<int>(given.size());
    originalArgv = given.data();
    std::vector<char*> args = WithDefaultRepetitions(originalArgc, originalArgv);
    int argc = static_cast<int>(args.size()) - 1;
    char** argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (const char* forced = std::getenv("ECHOCANCEL_PROCESSOR_LEVEL")) {
        bool found = false;
        for (const ProcessorLevel k : {ProcessorLevel::Baseline, ProcessorLevel::Sse2, ProcessorLevel::Avx2Fma, ProcessorLevel::Avx512})
            // The library's own names, "avx2" among them, as well as the level's printed name.
            if (std::strcmp(forced, ProcessorLevelName(k)) == 0 ||
                (k == ProcessorLevel::Avx2Fma && std::strcmp(forced, "avx2") == 0))
                found = SetProcessorLevel(k);
        if (!found) {
            std::fprintf(stderr,
                         "ECHOCANCEL_PROCESSOR_LEVEL=%s: not a processor level this build and processor can run "
                         "(baseline, sse2, avx2, avx512)\n",
                         forced);
            return 1;
        }
    }
    pipelineKernel = ActiveProcessorLevel();

    try {
        for (const Scenario s : {Scenario::Speech, Scenario::Steady, Scenario::DoubleTalk, Scenario::Startup})
            for (const int rate : {8000, 16000}) {
                RegisterPipeline<bench::OurCanceller>(s, rate);
                RegisterPipeline<bench::SpeexCanceller>(s, rate);
                RegisterPipeline<bench::WebRtcCanceller>(s, rate);
            }
        for (const ProcessorLevel k : {ProcessorLevel::Baseline, ProcessorLevel::Sse2, ProcessorLevel::Avx2Fma, ProcessorLevel::Avx512}) {
            const std::string name = ProcessorLevelName(k);
            benchmark::RegisterBenchmark(("kernel/dot/" + name).c_str(), KernelDot, k);
            benchmark::RegisterBenchmark(("kernel/update/" + name).c_str(), KernelUpdate, k);
            benchmark::RegisterBenchmark(("kernel/update_dot/" + name).c_str(), KernelUpdateDot, k);
            benchmark::RegisterBenchmark(("filter/sub_block/" + name).c_str(), FilterSamples, k, 1.0f, true);
            benchmark::RegisterBenchmark(("filter/sub_block_estimates_only/" + name).c_str(), FilterSamples, k, 1.0f,
                                         false);
            // Taps far down in the subnormal range, so lane sums and updates meet subnormals.
            benchmark::RegisterBenchmark(("filter/sub_block_subnormal/" + name).c_str(), FilterSamples, k, 1e-39f,
                                         true);
        }
        benchmark::RegisterBenchmark("floor/lane7_fma_chain", LaneChain, true);
        benchmark::RegisterBenchmark("floor/lane7_reference_chain", LaneChain, false);
        benchmark::RegisterBenchmark("floor/lane7_chain_and_tail", LaneChainAndTail);

        TableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintTable(reporter);
        if (!threadsSkipped)
            bench::PrintThreadScaling();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echocancel_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
