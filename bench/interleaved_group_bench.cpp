// Many calls on one core: K instances processed in one call per frame (AECProcessNearEndGroup), their
// dependent chains interleaved, against one instance at a time, on the speech call at 8000 and
// 16000 Hz. Prints frames per second per core (all instances' frames over the thread's wall time) and
// the ratio to one instance at a time, the adapting share beside it; checks that every instance's
// output is the same in both ways. Never fails on the figures.
//
//     taskset -c N build/echocancel_interleave_bench [REPETITIONS]
//
// The modes run interleaved, REPETITIONS rounds (five unless given), and the table takes each mode's
// median, since the load of a shared machine drifts while they run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AECLIB.h"
#include "call_fixture.h"
#include "instance/aec_state_view.h"
#include "output/noise_sources.h"

namespace {

constexpr int kDelayMs = 60;
constexpr double kCallSeconds = 40.0;
constexpr size_t kPrerollFrames = 1000;  // the filter has converged by then
constexpr size_t kTimedFrames = 2000;  // per instance and round

// K instances on the same call, instance k starting 7 k seconds into it (so that no two are in the
// same state), each run through its pre-roll before timing.
struct Group {
    const bench::Call& call;
    std::vector<AECLIB*> instances;
    std::vector<size_t> frame;
    std::vector<std::vector<int16_t>> out;
    // One at a time, each instance draws from a source of its own, as the group call has it draw.
    std::vector<NoiseSource> noise;
    Group(const bench::Call& c, int count) : call(c)
    {
        for (int k = 0; k < count; ++k) {
            AECLIB* aec = GetAECObject();
            if (aec == nullptr || aec->Init(static_cast<int16_t>(call.rate)) != 0) {
                std::fprintf(stderr, "the canceller did not start\n");
                std::exit(1);
            }
            instances.push_back(aec);
            frame.push_back((static_cast<size_t>(k) * 700) % call.Frames());
            out.emplace_back(call.frame);
            noise.emplace_back();
            NoiseSourceInit(noise.back());
        }
        for (size_t f = 0; f < kPrerollFrames; ++f)
            Step(false);
    }
    ~Group()
    {
        for (AECLIB* aec : instances)
            aec->Release();
    }
    const int16_t* Far(size_t k) const { return &call.far[frame[k] * call.frame]; }
    const int16_t* Near(size_t k) const { return &call.near[frame[k] * call.frame]; }
    void Advance()
    {
        for (size_t& f : frame)
            f = f + 1 == call.Frames() ? 0 : f + 1;
    }
    // One frame of every instance, in one group call or one instance at a time.
    void Step(bool grouped)
    {
        const int16_t length = static_cast<int16_t>(call.frame);
        const size_t n = instances.size();
        for (size_t k = 0; k < n; ++k)
            instances[k]->PutFarEnd(Far(k), length, 1);
        if (grouped) {
            const int16_t* nears[8];
            int16_t* outs[8];
            int16_t lengths[8], delays[8];
            int32_t results[8];
            for (size_t k = 0; k < n; ++k) {
                nears[k] = Near(k);
                outs[k] = out[k].data();
                lengths[k] = length;
                delays[k] = static_cast<int16_t>(kDelayMs);
            }
            AECProcessNearEndGroup(instances.data(), nears, outs, lengths, delays, results, static_cast<int32_t>(n));
        } else {
            for (size_t k = 0; k < n; ++k) {
                NoiseSource* const previous = SelectNoiseSource(&noise[k]);
                instances[k]->ProcessNearEnd(Near(k), out[k].data(), length, static_cast<int16_t>(kDelayMs));
                SelectNoiseSource(previous);
            }
        }
        Advance();
    }
};

// Frames per second of all instances over the wall time of kTimedFrames frames each.
double Time(Group& group, bool grouped)
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t f = 0; f < kTimedFrames; ++f)
        group.Step(grouped);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(kTimedFrames * group.instances.size()) / seconds;
}

// The share of sub-blocks that adapted over the timed stretch of one instance.
double AdaptingShare(const bench::Call& call)
{
    Group group(call, 1);
    int64_t adapting = 0;
    for (size_t f = 0; f < kTimedFrames; ++f) {
        const int32_t before = ViewCore(group.instances[0]).control.adaptCount;
        group.Step(false);
        const int32_t after = ViewCore(group.instances[0]).control.adaptCount;
        adapting += after >= before ? after - before : after;  // the count restarts on a restore
    }
    return static_cast<double>(adapting) / (static_cast<double>(kTimedFrames) * call.frame / 16);
}

// Both ways from the same start must give every instance the same output samples.
bool SameOutputs(const bench::Call& call, int count)
{
    Group a(call, count), b(call, count);
    for (size_t f = 0; f < 500; ++f) {
        a.Step(false);
        b.Step(true);
        if (a.out != b.out)
            return false;
    }
    return true;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int counts[] = {1, 2, 4};
    std::printf("Many calls on one core: frames per second per core on the speech call (%d rounds, median)\n\n",
                repetitions);
    std::printf("%6s %8s %10s %14s %14s %8s %9s\n", "rate", "adapting", "instances", "one at a time", "interleaved",
                "ratio", "same bits");
    for (const int rate : {8000, 16000}) {
        const bench::Call call = bench::MakeCall(rate, kCallSeconds, kDelayMs, -1.0, bench::kSpeechPauses,
                                                 bench::kSpeechFarFloor);
        const double share = AdaptingShare(call);
        std::vector<double> single[3], grouped[3];
        for (int r = 0; r < repetitions; ++r)
            for (int c = 0; c < 3; ++c) {
                Group a(call, counts[c]);
                single[c].push_back(Time(a, false));
                Group b(call, counts[c]);
                grouped[c].push_back(Time(b, true));
            }
        // Against one instance at a time: the frames per second a core gives without interleaving.
        const double base = Median(single[0]);
        for (int c = 0; c < 3; ++c) {
            const double g = Median(grouped[c]);
            std::printf("%6d %8.2f %10d %14.0f %14.0f %7.2fx %9s\n", rate, share, counts[c], Median(single[c]), g,
                        g / base, SameOutputs(call, counts[c]) ? "yes" : "NO");
        }
    }
    return 0;
}
