// A host's view of the library: it loads the shared library at run time, finds the factory by its
// bare name and drives the instance through its own declaration of the abstract class, knowing only
// the order and widths of the six operations.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

// External linkage on purpose: in an unnamed namespace the compiler sees that nothing in this program
// derives from it and turns every call into a pure-virtual trap.
class HostAec {
public:
    // Calls go through the vtable by position, so the order of these declarations has to match the
    // library's. A virtual destructor, an insertion or a swap would shift the slots and send a
    // call to another function.
    virtual int32_t Init(int16_t sampleRate) = 0;
    virtual int32_t ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs) = 0;
    virtual int32_t PutFarEnd(const int16_t* farEnd, int16_t length, int16_t tag) = 0;
    virtual int16_t GetFilterEnergy(float* energy) = 0;
    virtual int32_t GetVersion(char* buffer, int16_t length) = 0;
    virtual int16_t Release() = 0;
};

namespace {

using Factory = HostAec* (*)();

class Host : public testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves symbols during loading, so a missing one fails here rather than at the
        // first call. RTLD_LOCAL keeps the library's names out of the global scope, which is why
        // the factory is looked up through the handle.
        library = dlopen(ECHOCANCEL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        create = reinterpret_cast<Factory>(dlsym(library, "GetAECObject"));
        // A fatal assertion leaves SetUp at once and the test body is skipped, but TearDown still
        // runs, so it has to cope with members that are still null.
        ASSERT_NE(create, nullptr) << dlerror();
        aec = create();
        ASSERT_NE(aec, nullptr);
    }
    void TearDown() override
    {
        // The instance goes before dlclose, because Release runs code that lives in the library
        // being unloaded.
        if (aec != nullptr) {
            EXPECT_EQ(aec->Release(), 0);
        }
        if (library != nullptr)
            dlclose(library);
    }

    void* library = nullptr;
    Factory create = nullptr;
    HostAec* aec = nullptr;
};

// Rises by 37 a sample, so a shifted or reordered copy differs from the source. The highest value
// used in this program is 5100 + 37 x 159 = 10983, well inside int16_t.
std::vector<int16_t> Ramp(int32_t length, int16_t start)
{
    std::vector<int16_t> frame(length);
    for (int32_t n = 0; n < length; ++n)
        frame[n] = static_cast<int16_t>(start + 37 * n);
    return frame;
}

}  // namespace

TEST_F(Host, VersionTextNeedsRoomForEighteenCharactersAndItsTerminator)
{
    struct Case { int16_t length; int32_t result; };
    for (const Case c : {Case{18, 0}, {19, 0}, {1000, 0}, {17, -1}, {0, -1}, {-1, -1}, {-32768, -1}}) {
        SCOPED_TRACE(c.length);
        char buffer[24];
        // The '#' fill tells untouched bytes from written ones: a refused call must leave all 24
        // in place.
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(aec->GetVersion(buffer, c.length), c.result);
        if (c.result == 0) {
            EXPECT_EQ(memcmp(buffer, "AEC FLOAT PC 0.3.6\0#", 20), 0);  // 19 bytes written, no more
        } else {
            EXPECT_EQ(memcmp(buffer, "########################", 24), 0);
        }
    }
    EXPECT_EQ(aec->GetVersion(nullptr, 18), -1);
}

TEST_F(Host, InitAcceptsOnly8000And16000)
{
    for (const int16_t rate : {0, 100, -8000, 7999, 8001, 11025, -16000, 32767})
        EXPECT_EQ(aec->Init(rate), -1) << rate;
    for (const int16_t rate : {8000, 16000, 8000})
        EXPECT_EQ(aec->Init(rate), 0) << rate;
}

TEST_F(Host, FrameOperationsAreRefusedUntilASuccessfulInit)
{
    const std::vector<int16_t> frame = Ramp(80, 5);
    // Both rates are refused, so the instance stays uninitialised throughout this loop; the energy
    // reads 0 here and 0.01 after the Init(8000) below.
    for (const int16_t rate : {0, 100}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(aec->Init(rate), -1);
        std::vector<int16_t> out(80, -7);
        EXPECT_EQ(aec->ProcessNearEnd(frame.data(), out.data(), 80, 100), -1);
        EXPECT_EQ(aec->PutFarEnd(frame.data(), 80, 1), -1);
        EXPECT_EQ(out, std::vector<int16_t>(80, -7));
        float energy = -1.0f;
        EXPECT_EQ(aec->GetFilterEnergy(&energy), 0);
        EXPECT_EQ(energy, 0.0f);
    }
    ASSERT_EQ(aec->Init(8000), 0);
    float energy = -1.0f;
    EXPECT_EQ(aec->GetFilterEnergy(&energy), 0);
    EXPECT_EQ(energy, 0.01f);
    EXPECT_EQ(aec->GetFilterEnergy(nullptr), 0);
}

TEST_F(Host, FrameResultCodesAndNullBuffers)
{
    ASSERT_EQ(aec->Init(8000), 0);
    const std::vector<int16_t> frame = Ramp(80, -900);
    // Twice the 80-sample frame, so that a write beyond the frame shows up in the second half.
    std::vector<int16_t> out(160, -7);
    const std::vector<int16_t> untouched(160, -7);

    // A frame at 8000 Hz has 80 samples: one fewer is refused, and so is 160, the length for 16000
    // Hz.
    EXPECT_EQ(aec->ProcessNearEnd(frame.data(), out.data(), 79, 100), -1);
    EXPECT_EQ(aec->ProcessNearEnd(frame.data(), out.data(), 160, 100), -1);
    EXPECT_EQ(aec->ProcessNearEnd(nullptr, out.data(), 80, 100), -1);
    EXPECT_EQ(aec->ProcessNearEnd(frame.data(), nullptr, 80, 100), -1);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(aec->PutFarEnd(frame.data(), 160, 1), -1);
    EXPECT_EQ(aec->PutFarEnd(nullptr, 80, 1), -1);
    EXPECT_EQ(aec->PutFarEnd(frame.data(), 80, 1), 0);

    // Out-of-range delays still process the frame (passed through in start-up) and say so.
    for (const int16_t delay : {5, 1200}) {
        SCOPED_TRACE(delay);
        std::fill(out.begin(), out.end(), -7);
        EXPECT_EQ(aec->ProcessNearEnd(frame.data(), out.data(), 80, delay), -2);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
        EXPECT_EQ(out[80], -7);
    }
    EXPECT_EQ(aec->ProcessNearEnd(frame.data(), out.data(), 80, 1100), 0);
}

TEST_F(Host, StartupPassesFiftyOneFramesThroughUnchanged)
{
    for (const int16_t rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        // Init on the same instance has to restart the start-up count, or the 16000 Hz pass would
        // begin with it already used up.
        ASSERT_EQ(aec->Init(rate), 0);
        const int16_t length = static_cast<int16_t>(rate / 100);
        const std::vector<int16_t> silence(length, 0);
        for (int32_t frame = 1; frame <= 51; ++frame) {
            // Each frame starts 100 higher than the last, so output that is a frame late or
            // repeated would not compare equal.
            const std::vector<int16_t> nearFrame = Ramp(length, static_cast<int16_t>(100 * frame));
            std::vector<int16_t> out(length, -7);
            ASSERT_EQ(aec->PutFarEnd(silence.data(), length, 1), 0);
            ASSERT_EQ(aec->ProcessNearEnd(nearFrame.data(), out.data(), length, 1090), 0);
            ASSERT_EQ(out, nearFrame) << frame;
        }
    }
}

TEST_F(Host, InstancesAreIndependentAndReleaseReturnsZero)
{
    HostAec* other = create();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(aec->Init(8000), 0);
    // A 160-sample frame probes the rate each instance holds: 16000 Hz accepts it and 8000 Hz
    // refuses it, so a shared setting would change one of the results.
    const std::vector<int16_t> frame = Ramp(160, 3);
    std::vector<int16_t> out(160);
    EXPECT_EQ(other->ProcessNearEnd(frame.data(), out.data(), 160, 100), -1);  // the other is not initialised
    ASSERT_EQ(other->Init(16000), 0);
    EXPECT_EQ(other->ProcessNearEnd(frame.data(), out.data(), 160, 100), 0);
    EXPECT_EQ(aec->ProcessNearEnd(frame.data(), out.data(), 160, 100), -1);  // still 8000 Hz
    EXPECT_EQ(other->Release(), 0);
}
