// The live far-end resampler against the signal it should give: tones read at positions that
// advance 1 / (1 + drift) a sample, through changes of the drift, a queue that runs short, and
// the frames it passes unchanged before any drift is given.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/far_stream_resampler.h"

namespace {

// A queue as a live host's far-end ring reads: what was written, oldest first.
struct TestQueue {
    std::vector<int16_t> samples;
    size_t read = 0;
    size_t limit = 0;  // samples written so far
    size_t Size() const { return limit - read; }
    size_t Read(std::span<int16_t> out)
    {
        const size_t n = std::min(out.size(), Size());
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(read), n, out.begin());
        read += n;
        return n;
    }
};

double Tone(double position, double cycles)
{
    return 12000.0 * std::sin(2.0 * std::numbers::pi * cycles * position + 0.3);
}

}  // namespace

TEST(FarStreamResampler, PassesFramesUnchangedUntilADriftIsGiven)
{
    TestQueue queue;
    for (int i = 0; i < 16000; ++i)
        queue.samples.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
    FarStreamResampler resampler;
    std::vector<int16_t> frame(160);
    for (size_t f = 0; f < 90; ++f) {
        queue.limit = (f + 2) * 160;
        EXPECT_EQ(resampler.Frame(queue, 0.0, frame), 0u);
        ASSERT_TRUE(
            std::equal(frame.begin(), frame.end(), queue.samples.begin() + static_cast<std::ptrdiff_t>(f * 160)));
    }
    EXPECT_FALSE(resampler.Engaged());
    // A queue short of a frame gives silence and keeps what it holds.
    queue.limit = queue.read + 100;
    EXPECT_EQ(resampler.Frame(queue, 0.0, frame), 160u);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), int16_t{0}), 160);
    EXPECT_EQ(queue.Size(), 100u);
}

// Every output sample is the tone at its point's position: the positions the drift gives from
// where the frames passed unchanged left off, through every change of it. Low and high tones,
// both signs, a change of sign mid-way.
TEST(FarStreamResampler, GivesTheToneAtEveryPointThroughChangesOfTheDrift)
{
    struct Case {
        double cycles;  // per sample
        double maxError;  // of 12000
    };
    const Case cases[] = {{0.01, 2.0}, {0.1, 2.0}, {0.3, 2.0}, {0.4, 3.0}, {0.45, 4.0}};
    const double drifts[] = {0.0, 0.0, 200.0, 200.0, 180.5, -200.0, -350.0, 4.0, 0.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycles);
        TestQueue queue;
        for (int i = 0; i < 200000; ++i)
            queue.samples.push_back(static_cast<int16_t>(std::lround(Tone(i, c.cycles))));
        FarStreamResampler resampler;
        std::vector<int16_t> frame(160);
        double position = 0.0;  // of the next output sample, in queue samples
        double worst = 0.0;
        size_t frames = 0;
        for (const double ppm : drifts) {
            for (int f = 0; f < 100; ++f, ++frames) {
                queue.limit = std::min(queue.samples.size(), static_cast<size_t>(position) + 480);
                ASSERT_EQ(resampler.Frame(queue, ppm, frame), 0u);
                for (const int16_t sample : frame) {
                    worst = std::max(worst, std::abs(sample - Tone(position, c.cycles)));
                    position += resampler.Engaged() ? 1.0 / (1.0 + ppm * 1e-6) : 1.0;
                }
            }
        }
        EXPECT_TRUE(resampler.Engaged());
        EXPECT_LE(worst, c.maxError);
        std::printf("  tone at %.2f of the rate: largest error %.2f of 12000 over %zu frames\n", c.cycles, worst,
                    frames);
    }
}

// A host that keeps no far end ahead of the frame: the start waits a second for the look-ahead,
// then steps back over the history once; a queue that runs dry is counted, not invented.
TEST(FarStreamResampler, ShortQueueStepsBackOnceAndCountsWhatIsMissing)
{
    TestQueue queue;
    for (int i = 0; i < 100000; ++i)
        queue.samples.push_back(static_cast<int16_t>(std::lround(Tone(i, 0.02))));
    FarStreamResampler resampler;
    std::vector<int16_t> frame(160);
    for (int f = 0; f < 101; ++f) {
        queue.limit = queue.read + 160;
        const size_t before = queue.read;
        EXPECT_EQ(resampler.Frame(queue, 100.0, frame), 0u);
        if (f < 100) {
            // Still passing: a second of frames waits for the look-ahead.
            ASSERT_FALSE(resampler.Engaged());
            ASSERT_TRUE(
                std::equal(frame.begin(), frame.end(), queue.samples.begin() + static_cast<std::ptrdiff_t>(before)));
        }
    }
    EXPECT_TRUE(resampler.Engaged());
    resampler.Reset();
    EXPECT_FALSE(resampler.Engaged());
    // Given enough ahead it starts at once and nothing is missing; a dry queue is told sample
    // for sample.
    queue.limit = queue.read + 2000;
    for (int f = 0; f < 10; ++f)
        EXPECT_EQ(resampler.Frame(queue, 100.0, frame), 0u);
    EXPECT_TRUE(resampler.Engaged());
    // Dry: the points reach a frame's samples, less the look-ahead read before; the next frame
    // starts at the first sample the queue did not have.
    queue.limit = queue.read;
    const size_t missing = resampler.Frame(queue, 100.0, frame);
    EXPECT_GE(missing, 100u);
    EXPECT_LE(missing, 160u);
    const int16_t next = queue.samples[queue.read];
    queue.limit = queue.read + 2000;
    EXPECT_EQ(resampler.Frame(queue, 100.0, frame), 0u);
    EXPECT_EQ(frame[0], next);
}
