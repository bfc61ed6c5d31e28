// A whole call through the exported interface with each filter kernel forced: the output and the
// filter-energy trace must be the same bytes as with the scalar kernel.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "AECLIB.h"
#include "core/filter/filter_kernels.h"
#include "dsp/processor_level.h"
#include "support/processor_levels.h"

namespace {

struct Trace {
    std::vector<int16_t> output;
    std::vector<uint32_t> filterEnergy;  // bit patterns, one per frame
};

// Far end: noise bursts under a syllable envelope; near end: its echo through a short room after
// the reported delay, background noise, and a near talker over the last third (double talk).
struct CallSignals {
    std::vector<int16_t> far, near;
};

CallSignals MakeCall(int rate, int frames, int delayMs)
{
    uint32_t state = 0x2545F491u;
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state / 2147483648.0 - 1.0;
    };
    const int n = frames * rate / 100;
    std::vector<double> far(n);
    double lowpass = 0.0;
    for (int i = 0; i < n; ++i) {
        const double syllable = std::sin(3.14159265358979 * (i % (rate / 4)) / (rate / 4));
        lowpass = 0.6 * lowpass + noise();
        far[i] = 3000.0 * syllable * lowpass;
    }
    const int ms = rate / 1000, bulk = delayMs * ms;
    const double room[4][2] = {{3.0, 0.42}, {7.0, -0.2}, {12.0, 0.12}, {19.0, -0.08}};
    CallSignals call{std::vector<int16_t>(n), std::vector<int16_t>(n)};
    for (int i = 0; i < n; ++i) {
        call.far[i] = static_cast<int16_t>(std::lround(far[i]));
        double echo = 10.0 * noise();
        for (const auto& [at, gain] : room) {
            const int m = i - bulk - static_cast<int>(at) * ms;
            if (m >= 0)
                echo += gain * std::lround(far[m]);
        }
        if (i > 2 * n / 3)
            echo += 2000.0 * std::sin(0.013 * i) * std::sin(0.0007 * i);
        call.near[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, echo))));
    }
    return call;
}

Trace RunOnThisThread(int16_t rate, const CallSignals& call, int16_t delayMs)
{
    Trace t;
    const int frame = rate / 100;
    AECLIB* aec = GetAECObject();
    EXPECT_NE(aec, nullptr);
    if (aec == nullptr)
        return t;
    EXPECT_EQ(aec->Init(rate), 0);
    std::vector<int16_t> out(frame);
    for (size_t start = 0; start + frame <= call.far.size(); start += frame) {
        aec->PutFarEnd(&call.far[start], static_cast<int16_t>(frame), 1);
        aec->ProcessNearEnd(&call.near[start], out.data(), static_cast<int16_t>(frame), delayMs);
        t.output.insert(t.output.end(), out.begin(), out.end());
        float energy = 0.0f;
        aec->GetFilterEnergy(&energy);
        t.filterEnergy.push_back(std::bit_cast<uint32_t>(energy));
    }
    aec->Release();
    return t;
}

// Each call on a fresh thread: the comfort noise's shared source keeps one uniform state per thread,
// so every call then hears the same noise.
Trace RunCall(int16_t rate, const CallSignals& call, int16_t delayMs)
{
    Trace t;
    std::thread([&] { t = RunOnThisThread(rate, call, delayMs); }).join();
    return t;
}

}  // namespace

TEST(FilterKernelsRun, EveryKernelGivesTheSameCall)
{
    std::string ran, missing;
    for (const int16_t rate : {int16_t{8000}, int16_t{16000}}) {
        SCOPED_TRACE(rate);
        const CallSignals call = MakeCall(rate, 600, 60);
        ASSERT_TRUE(SetProcessorLevel(ProcessorLevel::Baseline));
        const Trace reference = RunCall(rate, call, 60);
        // The run means something: the filter has moved far from its start and the echo is cut.
        ASSERT_FALSE(reference.filterEnergy.empty());
        EXPECT_GT(std::bit_cast<float>(reference.filterEnergy.back()), 0.05f);
        double nearEnergy = 0.0, outEnergy = 0.0;
        for (size_t i = reference.output.size() / 3; i < 2 * reference.output.size() / 3; ++i) {
            nearEnergy += static_cast<double>(call.near[i]) * call.near[i];
            outEnergy += static_cast<double>(reference.output[i]) * reference.output[i];
        }
        EXPECT_GT(nearEnergy, 100.0 * outEnergy);

        for (const ProcessorLevel kernel : kAllProcessorLevels) {
            if (kernel == ProcessorLevel::Baseline)
                continue;
            const bool available = SetProcessorLevel(kernel);
            if (rate == 8000)
                (available ? ran : missing) += std::string(" ") + ProcessorLevelName(kernel);
            if (!available)
                continue;
            SCOPED_TRACE(ProcessorLevelName(kernel));
            const Trace t = RunCall(rate, call, 60);
            EXPECT_TRUE(t.output == reference.output);
            EXPECT_TRUE(t.filterEnergy == reference.filterEnergy);
        }
    }
    SetProcessorLevel(DetectedProcessorLevel());
    ReportLevelsChecked("calls compared with the plain form", ran, missing);
}
