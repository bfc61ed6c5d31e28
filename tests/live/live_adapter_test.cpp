/*
 * Checks the live adapter against the echo canceller library driven directly, one 10 ms frame at a
 * time. DirectDrive produces the reference; Stream, or a loop over Process, feeds the same
 * generated call to a LiveAdapter in blocks of other sizes, and the two outputs must match sample
 * for sample. Runs that are compared start on threads of their own, because the comfort noise
 * carries state from call to call within a thread. The remaining tests cover sample conversion,
 * the parsing of settings, and the ring buffer shared by a writer and a reader thread.
 */
#include "live_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "policy/sample_conversion.h"
#include "interface/AECLIB.h"
#include "live_call.h"

namespace {

using live_test::Call;
using live_test::MakeCall;

// The library driven frame by frame as the tool drives it: far end padded with silence, the last
// near-end part-frame padded and cut back.
std::vector<int16_t> DirectDriveHere(const Call& call, int delayMs, int tag = 1)
{
    AECLIB* aec = GetAECObject();
    aec->Init(static_cast<int16_t>(call.rate));
    const size_t length = static_cast<size_t>(call.rate / 100);
    std::vector<int16_t> out;
    std::vector<int16_t> far(length), near(length), frame(length);
    // The near end sets the length: far-end samples beyond it are never used, and a shorter far
    // end is filled up with zeros.
    for (size_t start = 0; start < call.near.size(); start += length) {
        for (size_t i = 0; i < length; ++i) {
            far[i] = start + i < call.far.size() ? call.far[start + i] : 0;
            near[i] = start + i < call.near.size() ? call.near[start + i] : 0;
        }
        // The far end of a frame goes in before the near end that may hold its echo; the adapter
        // tests push in the same order.
        aec->PutFarEnd(far.data(), static_cast<int16_t>(length), static_cast<int16_t>(tag));
        aec->ProcessNearEnd(near.data(), frame.data(), static_cast<int16_t>(length), static_cast<int16_t>(delayMs));
        // With 1000 near-end samples and frames of 160, the last frame starts at 960, so 40 of its
        // samples are kept and the output is as long as the input.
        const size_t valid = std::min(length, call.near.size() - start);
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(valid));
    }
    aec->Release();
    return out;
}

// Gives the run a thread of its own, so its comfort noise starts from the generator's initial
// state. DirectDriveHere stays on the caller's thread, for a test that needs two calls in a row on
// one.
std::vector<int16_t> DirectDrive(const Call& call, int delayMs, int tag = 1)
{
    return live_test::OnFreshThread([&] { return DirectDriveHere(call, delayMs, tag); });
}

std::vector<float> ToFloat(const std::vector<int16_t>& samples)
{
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = FromSample(samples[i]);
    return out;
}

// Streams the call through the adapter in blocks of `block`, the far end of each block first.
template <typename T>
std::vector<int16_t> Stream(LiveAdapter& adapter, const std::vector<T>& far, const std::vector<T>& near, size_t block)
{
    std::vector<T> out(near.size() + static_cast<size_t>(adapter.FrameLength()));
    size_t written = 0;
    for (size_t start = 0; start < near.size(); start += block) {
        const size_t n = std::min(block, near.size() - start);
        adapter.PushFar(std::span<const T>(far).subspan(start, n));
        // Output comes in whole frames only, counted over the stream and not per block. With
        // frames of 160 and blocks of 441, the first block brings the total to 320; after the
        // second, 882 samples are in and the total is 800, so the room asked for is 480. The
        // question has to come before Cancel, which changes what is held back.
        EXPECT_EQ(adapter.OutputRoom(n) + written, (start + n) / adapter.FrameLength() * adapter.FrameLength());
        written += adapter.Cancel(std::span<const T>(near).subspan(start, n), std::span<T>(out).subspan(written));
    }
    // Cancel holds back a part-frame at the end of the stream; Finish delivers it, so the result
    // can be compared with the whole reference.
    written += adapter.Finish(std::span<T>(out).subspan(written));
    out.resize(written);
    std::vector<int16_t> samples(out.size());
    // Both sample types end as 16-bit values for one comparison. Shorts are divided by 32768,
    // which a float holds exactly, and ToSample undoes it without loss.
    for (size_t i = 0; i < out.size(); ++i)
        samples[i] = ToSample(static_cast<float>(out[i]) * (std::is_same_v<T, float> ? 1.0f : 1.0f / 32768.0f));
    return samples;
}

TEST(LiveAdapter, StreamingGivesTheFrameDrivenOutputAtAnyBlockSize)
{
    for (const int rate : {8000, 16000}) {
        const Call call = MakeCall(rate, 4.05, 60);
        const std::vector<int16_t> expected = DirectDrive(call, 70);
        // The sizes lie around the frame lengths of 80 and 160: single samples, one less than a
        // frame, whole frames, one more than a frame, and blocks spanning several frames with a
        // remainder.
        for (const size_t block : {size_t{1}, size_t{79}, size_t{160}, size_t{161}, size_t{441}, size_t{4096}}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, blocks of " + std::to_string(block));
            LiveSettings settings;
            settings.rate = rate;
            settings.delayMs = 70;
            EXPECT_EQ(live_test::OnFreshThread([&] {
                          LiveAdapter shorts(settings);
                          return Stream(shorts, call.far, call.near, block);
                      }),
                      expected);
            EXPECT_EQ(live_test::OnFreshThread([&] {
                          LiveAdapter floats(settings);
                          std::vector<int16_t> out = Stream(floats, ToFloat(call.far), ToFloat(call.near), block);
                          // Stream pushes each block's far end before its near end, so no frame
                          // may find the far-end queue short.
                          EXPECT_EQ(floats.Counters().farMissingFrames, 0u);
                          return out;
                      }),
                      expected);
        }
    }
}

TEST(LiveAdapter, BlockForBlockIsUndelayedForWholeFramesAndOneFrameLessASampleOtherwise)
{
    const Call call = MakeCall(16000, 3.0, 40);
    const std::vector<int16_t> expected = DirectDrive(call, 50);
    struct Case {
        std::vector<size_t> blocks;  // repeated to the end
        int latency;
    };
    // A block that is no multiple of 160 can leave up to 159 samples waiting for their frame, and
    // Process must still fill its output at once. In the last case 1 and then 7 samples complete
    // no frame, so the silence has to cover them.
    for (const Case& c : {Case{{160}, 0}, Case{{480}, 0}, Case{{100}, 159}, Case{{1, 7, 1024}, 159}}) {
        SCOPED_TRACE(::testing::PrintToString(c.blocks));
        const std::vector<int16_t> out = live_test::OnFreshThread([&] {
            LiveSettings settings;
            settings.delayMs = 50;
            LiveAdapter adapter(settings);
            std::vector<int16_t> result(call.near.size());
            size_t start = 0;
            for (size_t k = 0; start < call.near.size(); ++k) {
                const size_t n = std::min(c.blocks[k % c.blocks.size()], call.near.size() - start);
                adapter.PushFar(std::span<const int16_t>(call.far).subspan(start, n));
                adapter.Process(std::span<const int16_t>(call.near).subspan(start, n),
                                std::span<int16_t>(result).subspan(start, n));
                start += n;
            }
            EXPECT_EQ(adapter.LatencySamples(), c.latency);
            return result;
        });
        // The first odd block comes at the start here, so the delay is silence ahead of the output.
        const size_t skip = static_cast<size_t>(c.latency);
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip), [](int16_t s) { return s == 0; }));
        // Nothing is flushed here, so the reference's last `skip` samples never come out; the
        // comparison ends with the shorter shifted output.
        EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(skip), out.end(), expected.begin()));
    }
}

TEST(LiveAdapter, AWholeFrameBlockAfterAnOddOneKeepsTheStreamContinuous)
{
    // 320 undelayed, then an odd block: 159 samples of silence once, then the output goes on whole.
    const Call call = MakeCall(16000, 2.0, 40);
    const std::vector<int16_t> expected = DirectDrive(call, 50);
    const std::vector<int16_t> out = live_test::OnFreshThread([&] {
        LiveSettings settings;
        settings.delayMs = 50;
        LiveAdapter adapter(settings);
        std::vector<int16_t> result(call.near.size());
        size_t start = 0;
        for (size_t k = 0; start < call.near.size(); ++k) {
            const size_t n = std::min<size_t>(k % 2 == 0 ? 320 : 100, call.near.size() - start);
            adapter.PushFar(std::span<const int16_t>(call.far).subspan(start, n));
            adapter.Process(std::span<const int16_t>(call.near).subspan(start, n), std::span<int16_t>(result).subspan(start, n));
            start += n;
        }
        return result;
    });
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 320, expected.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 320, out.begin() + 320 + 159, [](int16_t s) { return s == 0; }));
    // The 100-sample block is silence throughout and the next block opens with the other 59 zeros;
    // sample 479 of the output is then sample 320 of the reference, with nothing lost or repeated.
    EXPECT_TRUE(std::equal(out.begin() + 320 + 159, out.end(), expected.begin() + 320));
}

TEST(LiveAdapter, FarEndQueuedLateIsTakenInOrderAfterSilence)
{
    // Two near-end frames before any far end: both meet silence; the far end then queued is used
    // from its first sample, as if the call had started two frames later on the far side.
    Call call = MakeCall(16000, 2.0, 40);
    std::vector<int16_t> out = live_test::OnFreshThread([&] {
        LiveSettings settings;
        settings.delayMs = 50;
        LiveAdapter adapter(settings);
        std::vector<int16_t> result(call.near.size() + 160);
        size_t written = adapter.Cancel(std::span<const int16_t>(call.near).first(320), result);
        EXPECT_EQ(adapter.Counters().farMissingFrames, 2u);
        adapter.PushFar(call.far);
        written += adapter.Cancel(std::span<const int16_t>(call.near).subspan(320), std::span<int16_t>(result).subspan(written));
        // Still two: the count must not grow once the far end is queued.
        EXPECT_EQ(adapter.Counters().farMissingFrames, 2u);
        result.resize(written);
        return result;
    });
    const size_t written = out.size();

    Call shifted = call;
    // The two silent frames become 320 zeros ahead of the far end. That makes it longer than the
    // near end, and DirectDrive ignores the excess, just as the adapter never reaches the last 320
    // queued samples.
    shifted.far.insert(shifted.far.begin(), 320, int16_t{0});
    const std::vector<int16_t> expected = DirectDrive(shifted, 50);
    // Without Finish only whole frames have come out, so the output is compared with as much of
    // the reference.
    EXPECT_EQ(out, std::vector<int16_t>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(written)));
}

TEST(LiveAdapter, RestartStartsTheCallAfresh)
{
    // The second call on a thread: its comfort noise goes on where the first one's stopped.
    const Call first = MakeCall(8000, 2.0, 30, 5), second = MakeCall(8000, 2.0, 30, 9);
    const std::vector<int16_t> expected = live_test::OnFreshThread([&] {
        // Run only for its effect on this thread's noise generator; its output is dropped.
        DirectDriveHere(first, 40);
        return DirectDriveHere(second, 40);
    });
    EXPECT_EQ(live_test::OnFreshThread([&] {
                  LiveSettings settings;
                  settings.rate = 8000;
                  settings.delayMs = 40;
                  LiveAdapter adapter(settings);
                  Stream(adapter, first.far, first.near, 123);
                  // Half a frame at 8000 Hz. If Restart kept it, the second call's far end would
                  // be 40 samples late against its near end.
                  adapter.PushFar(std::span<const int16_t>(first.far).first(40));  // left over from the old call
                  adapter.Restart();
                  return Stream(adapter, second.far, second.near, 80);
              }),
              expected);
}

TEST(LiveAdapter, FloatSamplesConvertAsTheToolReadsThem)
{
    struct Case {
        float in;
        int16_t out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Halves round to the even neighbour: 0.5 gives 0, 1.5 gives 2 and -2.5 gives -2. Full scale
    // is 32768, so 1.0 is clipped to 32767 while -1.0 fits; infinities clip too, and NaN becomes
    // 0.
    for (const Case c : {Case{0.5f / 32768, 0}, {1.5f / 32768, 2}, {-2.5f / 32768, -2}, {-1.0f, -32768}, {1.0f, 32767},
                         {2.0f, 32767}, {-inf, -32768}, {inf, 32767}, {std::nanf(""), 0}, {1000.49f / 32768, 1000}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ToSample(c.in), c.out);
    }
    EXPECT_EQ(FromSample(-32768), -1.0f);
    EXPECT_EQ(ToSample(FromSample(12345)), 12345);
}

TEST(LiveSettings, DelayAndTagTextsAreCheckedWithTheirRange)
{
    struct Case {
        const char* text;
        bool ok;
        bool track;
        int delay;
    };
    // 10 and 1100 are both accepted, their outer neighbours refused. A number followed by anything
    // else is refused as a whole, not read up to the first odd character.
    for (const Case c : {Case{"auto", true, true, kDefaultDelayMs}, {"10", true, false, 10}, {"1100", true, false, 1100},
                         {"9", false}, {"1101", false}, {"12.5", false}, {"", false}, {"120ms", false}, {"-40", false}}) {
        SCOPED_TRACE(c.text);
        LiveSettings settings;
        if (!c.ok) {
            try {
                ParseLiveDelay(c.text, settings);
                ADD_FAILURE() << "accepted";
            } catch (const LiveError& error) {
                // The message must quote the refused text, which is why the exception is caught
                // here and not just expected.
                EXPECT_NE(std::string(error.what()).find(std::string("'") + c.text + "'"), std::string::npos) << error.what();
            }
            continue;
        }
        ParseLiveDelay(c.text, settings);
        EXPECT_EQ(settings.trackDelay, c.track);
        EXPECT_EQ(settings.delayMs, c.delay);
    }
    // The tag is handed to the library as a 16-bit value, so 32768 must be refused: a cast would
    // turn it into -32768.
    EXPECT_EQ(ParseLiveTag("-32768"), -32768);
    EXPECT_EQ(ParseLiveTag("0"), 0);
    EXPECT_THROW(ParseLiveTag("32768"), LiveError);
    LiveSettings wrongRate;
    wrongRate.rate = 48000;
    // Braces are needed: with parentheses the statement would declare a variable named wrongRate.
    EXPECT_THROW(LiveAdapter{wrongRate}, LiveError);
}

TEST(SampleRing, KeepsOrderBetweenAWriterAndAReaderThread)
{
    // Neither the writer's 37 nor the reader's 53 divides the ring's 1000, so blocks keep meeting
    // its end at different places.
    SampleRing<int16_t> ring(1000);
    constexpr int kTotal = 200000;
    std::thread writer([&] {
        int16_t block[37];
        for (int next = 0; next < kTotal;) {
            const int n = std::min(37, kTotal - next);
            for (int i = 0; i < n; ++i)
                block[i] = static_cast<int16_t>(next + i);
            // The ring may take only part of a block. If 20 of 37 samples fit, `next` moves by 20
            // and the following block is rebuilt from there, so nothing is skipped or sent twice.
            const size_t written = ring.Write(std::span<const int16_t>(block, static_cast<size_t>(n)));
            next += static_cast<int>(written);
            if (written == 0)
                std::this_thread::yield();
        }
    });
    int16_t block[53];
    int expected = 0, errors = 0;
    while (expected < kTotal) {
        const size_t n = ring.Read(block);
        // The count passes the 16-bit range, so both sides cast it alike: 40000 travels as -25536,
        // and 65536 as 0.
        for (size_t i = 0; i < n; ++i, ++expected)
            errors += block[i] != static_cast<int16_t>(expected);
        if (n == 0)
            std::this_thread::yield();
    }
    // Joining first means that the writer is done with the ring when its size is read.
    writer.join();
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(ring.Size(), 0u);
}

}  // namespace
