// The C interface as a binding sees it: its functions are found by name in the shared library, and
// every code, output sample and filter energy equals what the C++ interface gives on the same call.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <bit>
#include <thread>
#include <vector>

#include "interface/AECLIB.h"
#include "interface/echocancel.h"
#include "packaging/call_signal.h"

namespace {

// Taking the pointer types from the headers makes the compiler check each call against the
// declared signature; dlsym itself checks nothing but the name. The C++ factory is looked up in
// the same library, so both interfaces are compared within one binary.
struct CFunctions {
    decltype(&EchoCancelCreate) create;
    decltype(&EchoCancelInit) init;
    decltype(&EchoCancelPutFar) putFar;
    decltype(&EchoCancelProcessNear) processNear;
    decltype(&EchoCancelFilterEnergy) filterEnergy;
    decltype(&EchoCancelVersion) version;
    decltype(&EchoCancelDestroy) destroy;
    decltype(&GetAECObject) getAecObject;
};

class CApi : public testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here
        // and not in the middle of a test. RTLD_LOCAL keeps the library's symbols out of the
        // lookup for libraries loaded later.
        library = dlopen(ECHOCANCEL_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        Find(c.create, "EchoCancelCreate");
        Find(c.init, "EchoCancelInit");
        Find(c.putFar, "EchoCancelPutFar");
        Find(c.processNear, "EchoCancelProcessNear");
        Find(c.filterEnergy, "EchoCancelFilterEnergy");
        Find(c.version, "EchoCancelVersion");
        Find(c.destroy, "EchoCancelDestroy");
        Find(c.getAecObject, "GetAECObject");
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp failed, so the library may be null. Instances
        // must be destroyed before this point, since the code they run is unloaded here.
        if (library != nullptr)
            dlclose(library);
    }
    // A failed ASSERT returns from Find only, so SetUp goes on and reports the other missing names
    // too. The fatal failure still keeps the test body from running with null pointers.
    template <typename F>
    void Find(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(library, name));
        ASSERT_NE(f, nullptr) << name;
    }

    void* library = nullptr;
    CFunctions c{};
};

// Everything a run shows to its host, frame by frame.
struct Trace {
    std::vector<int16_t> out;
    std::vector<int32_t> codes;
    // Energies are kept as bit patterns so that equality is exact: a NaN equals the same NaN, and
    // 0 differs from -0.
    std::vector<uint32_t> energyBits;
    bool operator==(const Trace&) const = default;
};

struct Call {
    int16_t rate;
    int32_t frames;
    int16_t delayMs;
    std::vector<int16_t> far, near;
};

Call MakeCall(int16_t rate, int32_t frames, int16_t delayMs)
{
    Call call{rate, frames, delayMs, std::vector<int16_t>(frames * (rate / 100)), {}};
    // CallSignalGenerate writes through plain pointers, so both vectors need their full size
    // first: 600 frames at 16000 Hz are 96000 samples each.
    call.near.resize(call.far.size());
    CallSignalGenerate(rate, frames, call.far.data(), call.near.data());
    return call;
}

// Each run gets a fresh thread: the comfort noise's uniform source is per thread, so two runs on one
// thread would not start from the same point.
template <typename Body>
Trace OnFreshThread(Body body)
{
    Trace trace;
    // Joining at once keeps the captured references valid for the thread's whole life and makes
    // the trace complete before it is returned.
    std::thread([&] { trace = body(); }).join();
    return trace;
}

// Records one code for Init, three per frame and one for Release, so 600 frames give 1802. RunC
// has to make the same calls in the same order, because the traces are compared element by
// element.
Trace RunCxx(const CFunctions& c, const Call& call)
{
    return OnFreshThread([&] {
        Trace t;
        const int16_t length = static_cast<int16_t>(call.rate / 100);
        AECLIB* aec = c.getAecObject();
        t.codes.push_back(aec->Init(call.rate));
        std::vector<int16_t> out(length);
        for (int32_t f = 0; f < call.frames; ++f) {
            // Frames 7, 57, 107 and so on carry tag 0 and the others tag 1, so both tag values
            // pass through each interface.
            t.codes.push_back(aec->PutFarEnd(&call.far[f * length], length, f % 50 == 7 ? 0 : 1));
            t.codes.push_back(aec->ProcessNearEnd(&call.near[f * length], out.data(), length, call.delayMs));
            // The -1 start value puts a call that writes no energy into the trace.
            float energy = -1.0f;
            t.codes.push_back(aec->GetFilterEnergy(&energy));
            t.energyBits.push_back(std::bit_cast<uint32_t>(energy));
            t.out.insert(t.out.end(), out.begin(), out.end());
        }
        t.codes.push_back(aec->Release());
        return t;
    });
}

Trace RunC(const CFunctions& c, const Call& call)
{
    return OnFreshThread([&] {
        Trace t;
        const int16_t length = static_cast<int16_t>(call.rate / 100);
        EchoCancel* ec = c.create();
        t.codes.push_back(c.init(ec, call.rate));
        std::vector<int16_t> out(length);
        for (int32_t f = 0; f < call.frames; ++f) {
            t.codes.push_back(c.putFar(ec, &call.far[f * length], length, f % 50 == 7 ? 0 : 1));
            t.codes.push_back(c.processNear(ec, &call.near[f * length], out.data(), length, call.delayMs));
            float energy = -1.0f;
            t.codes.push_back(c.filterEnergy(ec, &energy));
            t.energyBits.push_back(std::bit_cast<uint32_t>(energy));
            t.out.insert(t.out.end(), out.begin(), out.end());
        }
        t.codes.push_back(c.destroy(ec));
        return t;
    });
}

}  // namespace

TEST_F(CApi, ACallGivesTheSameSamplesCodesAndEnergiesAsTheCxxInterface)
{
    struct Case { int16_t rate; int16_t delayMs; };
    // A delay of 1200 ms is outside the accepted range, so that case compares the delay-limited
    // code on each near-end frame while processing continues.
    for (const Case k : {Case{8000, 60}, {16000, 60}, {16000, 1200}}) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.delayMs << " ms");
        const Call call = MakeCall(k.rate, 600, k.delayMs);
        const Trace cxx = RunCxx(c, call);
        const Trace viaC = RunC(c, call);
        EXPECT_TRUE(viaC == cxx);
        // The samples are compared again because the check above only says that the traces differ,
        // while this one prints the vectors.
        EXPECT_EQ(viaC.out, cxx.out);
        // The call must have exercised the canceller, not just the start-up pass-through.
        EXPECT_NE(cxx.out, call.near);
        EXPECT_NE(cxx.energyBits.back(), std::bit_cast<uint32_t>(0.01f));
    }
}

TEST_F(CApi, ResultCodesMatchTheCxxInterfaceAndANullHandleIsRefused)
{
    EchoCancel* ec = c.create();
    ASSERT_NE(ec, nullptr);
    AECLIB* aec = c.getAecObject();
    ASSERT_NE(aec, nullptr);
    // Both outputs start with the same fill, so samples that a refused call leaves alone still
    // compare equal.
    std::vector<int16_t> frame(160, 321), outC(160, -7), outCxx(160, -7);
    float energyC = -1.0f, energyCxx = -1.0f;

    // Before Init, then with invalid and valid arguments, in the same order on both.
    EXPECT_EQ(c.processNear(ec, frame.data(), outC.data(), 80, 100), aec->ProcessNearEnd(frame.data(), outCxx.data(), 80, 100));
    EXPECT_EQ(c.putFar(ec, frame.data(), 80, 1), aec->PutFarEnd(frame.data(), 80, 1));
    EXPECT_EQ(c.filterEnergy(ec, &energyC), aec->GetFilterEnergy(&energyCxx));
    EXPECT_EQ(energyC, energyCxx);
    // 8000 comes last because the frame lengths below rely on it: 80 samples fit, 79 and 160 do
    // not.
    for (const int16_t rate : {0, 11025, 8000})
        EXPECT_EQ(c.init(ec, rate), aec->Init(rate)) << rate;
    struct Case { int16_t length, delayMs; bool nullIn; };
    // The few frames accepted here stay within start-up, so the core never runs and the noise
    // source, which both instances share on this thread, cannot make their outputs differ.
    for (const Case k : {Case{79, 100, false}, {160, 100, false}, {80, 100, true}, {80, 5, false}, {80, 1200, false}, {80, 100, false}}) {
        SCOPED_TRACE(testing::Message() << k.length << " " << k.delayMs << " " << k.nullIn);
        const int16_t* in = k.nullIn ? nullptr : frame.data();
        EXPECT_EQ(c.putFar(ec, in, k.length, 1), aec->PutFarEnd(in, k.length, 1));
        EXPECT_EQ(c.processNear(ec, in, outC.data(), k.length, k.delayMs),
                  aec->ProcessNearEnd(in, outCxx.data(), k.length, k.delayMs));
        EXPECT_EQ(outC, outCxx);
    }
    // From here only the C handle gets frames, so the two instances are no longer in step and
    // samples must not be compared below.
    EXPECT_EQ(c.processNear(ec, frame.data(), nullptr, 80, 100), ECHOCANCEL_INVALID_ARGUMENT);
    EXPECT_EQ(c.processNear(ec, frame.data(), outC.data(), 80, 1200), ECHOCANCEL_DELAY_LIMITED);

    for (const int16_t length : {18, 17, -1}) {
        SCOPED_TRACE(length);
        char textC[24], textCxx[24];
        memset(textC, '#', sizeof textC);
        memset(textCxx, '#', sizeof textCxx);
        EXPECT_EQ(c.version(ec, textC, length), aec->GetVersion(textCxx, length));
        // Comparing all 24 bytes also covers what lies beyond the length passed in.
        EXPECT_EQ(memcmp(textC, textCxx, sizeof textC), 0);
    }

    // A null handle is refused like any other invalid argument; destroying it does nothing.
    char text[24];
    EXPECT_EQ(c.init(nullptr, 8000), ECHOCANCEL_INVALID_ARGUMENT);
    EXPECT_EQ(c.putFar(nullptr, frame.data(), 80, 1), ECHOCANCEL_INVALID_ARGUMENT);
    EXPECT_EQ(c.processNear(nullptr, frame.data(), outC.data(), 80, 100), ECHOCANCEL_INVALID_ARGUMENT);
    EXPECT_EQ(c.filterEnergy(nullptr, &energyC), ECHOCANCEL_INVALID_ARGUMENT);
    EXPECT_EQ(c.version(nullptr, text, 18), ECHOCANCEL_INVALID_ARGUMENT);
    EXPECT_EQ(c.destroy(nullptr), ECHOCANCEL_OK);

    // Each instance is given back through the interface that created it, and neither may be used
    // afterwards.
    EXPECT_EQ(c.destroy(ec), aec->Release());
}
