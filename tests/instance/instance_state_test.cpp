// Instance state seen from inside, on instances made by the statically linked factory.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "instance/aec_state_view.h"

namespace {

// Owns one instance and releases it on every way out, including the early return of a failed
// ASSERT. It must not be copied, since both copies would release the same object.
struct Instance {
    AECLIB* aec = GetAECObject();
    ~Instance()
    {
        if (aec != nullptr)
            aec->Release();
    }
};

// Snapshot of the whole object, padding included, so comparing two of them also catches changes in
// fields no test names.
std::vector<unsigned char> Bytes(const AECLIB* aec)
{
    const AECObject& object = ViewInstance(aec);
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(&object);
    return std::vector<unsigned char>(begin, begin + sizeof object);
}

}  // namespace

TEST(InstanceState, ConstructionZeroFillsFrontEndAndCore)
{
    Instance instance;
    ASSERT_NE(instance.aec, nullptr);
    // Comparing bytes is stricter than comparing values: a float of -0.0 would fail.
    const auto zeroBytes = [](const void* p, size_t n) {
        const std::vector<unsigned char> zeros(n, 0);
        return memcmp(p, zeros.data(), n) == 0;
    };
    EXPECT_TRUE(zeroBytes(&ViewFrontEnd(instance.aec), sizeof(FrontEndState)));
    EXPECT_TRUE(zeroBytes(&ViewCore(instance.aec), sizeof(CoreState)));
}

TEST(InstanceState, FailedInitLeavesTheInstanceExactlyAsItWas)
{
    Instance instance;
    AECLIB* aec = instance.aec;
    const std::vector<unsigned char> fresh = Bytes(aec);
    EXPECT_EQ(aec->Init(0), -1);
    EXPECT_EQ(Bytes(aec), fresh);

    ASSERT_EQ(aec->Init(16000), 0);
    std::vector<int16_t> frame(160), out(160);
    for (int32_t n = 0; n < 160; ++n)
        frame[n] = static_cast<int16_t>(300 * (n % 7) - 900);
    // Sixty frames go past the 51 of start-up, so the core has run and holds state that a
    // half-done Init would disturb.
    for (int32_t k = 0; k < 60; ++k) {
        ASSERT_EQ(aec->PutFarEnd(frame.data(), 160, 1), 0);
        ASSERT_EQ(aec->ProcessNearEnd(frame.data(), out.data(), 160, 120), 0);
    }
    // One far-end frame without a near-end frame after it leaves farAheadMs at 10, one more value
    // that a failed Init could lose.
    ASSERT_EQ(aec->PutFarEnd(frame.data(), 160, 1), 0);
    const std::vector<unsigned char> running = Bytes(aec);
    for (const int16_t rate : {0, 100, -8000, 16001}) {
        EXPECT_EQ(aec->Init(rate), -1) << rate;
        EXPECT_EQ(Bytes(aec), running) << rate;
    }
    EXPECT_EQ(ViewFrontEnd(aec).sampleRate, 16000);
}

TEST(InstanceState, CoreRunsFromFrame52OncePerEightySamples)
{
    for (const int16_t rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        Instance instance;
        ASSERT_EQ(instance.aec->Init(rate), 0);
        const int16_t length = static_cast<int16_t>(rate / 100);
        const int32_t blocksPerFrame = length / 80;
        std::vector<int16_t> nearFrame(length), out(length);
        for (int32_t frame = 1; frame <= 54; ++frame) {
            for (int32_t n = 0; n < length; ++n)
                nearFrame[n] = static_cast<int16_t>(frame * 50 + n);
            ASSERT_EQ(instance.aec->ProcessNearEnd(nearFrame.data(), out.data(), length, 100), 0);
            // With no far-end frames the queue stays empty and only the frame limit ends start-up.
            // Silence on the far end never restarts the core, so the count just grows: at 16000 Hz
            // frame 54 gives 3 x 2 = 6.
            const int32_t coreFrames = frame <= 51 ? 0 : frame - 51;
            ASSERT_EQ(ViewCore(instance.aec).blockCount, coreFrames * blocksPerFrame) << frame;
            if (frame <= 51) {
                ASSERT_EQ(out, nearFrame) << frame;
            }
        }
    }
}
