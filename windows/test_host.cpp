// A host as a Windows application would write it: it loads the library at run time, finds the
// factory under its bare name and drives the instance through its own declaration of the class.
// The same source builds on Linux (dlopen), so both platforms process a recording identically.
//
//   test_host generate RATE SECONDS FAR NEAR   writes a generated call (16-bit little-endian PCM)
//   test_host run LIBRARY RATE FAR NEAR OUT    checks the interface, then processes FAR and NEAR to OUT
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The host's own copy of the exported class: six operations in this order, no destructor.
class AECLIB {
public:
    // Declaration order is the binary contract: Init is vtable entry 0 and Release entry 5, the
    // indices CheckInterface passes to VtableSlot. Inserting or reordering a virtual here would
    // send calls to the wrong operation.
    virtual int32_t Init(int16_t sampleRate) = 0;
    virtual int32_t ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs) = 0;
    virtual int32_t PutFarEnd(const int16_t* farEnd, int16_t length, int16_t tag) = 0;
    virtual int16_t GetFilterEnergy(float* energy) = 0;
    virtual int32_t GetVersion(char* buffer, int16_t length) = 0;
    virtual int16_t Release() = 0;
};

using GetAECObjectFunction = AECLIB* (*)();

// Calls through raw vtable slots with the platform's member-function convention spelt out: on 32-bit
// Windows that is thiscall (this in ECX, the callee pops the arguments), elsewhere this comes first.
#if defined(_WIN32) && defined(__i386__)
#define HOST_THISCALL __attribute__((thiscall))
#else
#define HOST_THISCALL
#endif
using InitSlot = int32_t(HOST_THISCALL*)(void* self, int16_t sampleRate);
using GetFilterEnergySlot = int16_t(HOST_THISCALL*)(void* self, float* energy);
using GetVersionSlot = int32_t(HOST_THISCALL*)(void* self, char* buffer, int16_t length);
using ReleaseSlot = int16_t(HOST_THISCALL*)(void* self);

namespace {

// Thrown for the host's own failures; main catches it as std::exception, prints the message and
// exits with 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Owns the loaded module. It must outlive every Instance, because the objects' code and vtables
// live inside the module.
class Library {
public:
    explicit Library(const std::string& path)
    {
#if defined(_WIN32)
        handle_ = LoadLibraryA(path.c_str());
#else
        // RTLD_NOW resolves function symbols here, so an unresolved one fails the load and not a
        // later call in mid-recording.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
        // Throwing from the constructor means the destructor never runs, so a null handle is never
        // closed.
        if (handle_ == nullptr)
            throw Failure("cannot load " + path);
    }
    // A copy would close the same handle twice.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library()
    {
#if defined(_WIN32)
        FreeLibrary(handle_);
#else
        dlclose(handle_);
#endif
    }

    GetAECObjectFunction Factory() const
    {
#if defined(_WIN32)
        FARPROC f = GetProcAddress(handle_, "GetAECObject");
#else
        void* f = dlsym(handle_, "GetAECObject");
#endif
        // The lookup matches the exact string, so a C++-mangled or otherwise decorated export ends
        // up here.
        if (f == nullptr)
            throw Failure("GetAECObject is not exported under its bare name");
        GetAECObjectFunction factory;
        // Copying the bytes turns the looked-up address into the typed function pointer without a
        // cast between unrelated pointer types. It relies on both having the same size.
        std::memcpy(&factory, &f, sizeof factory);
        return factory;
    }

private:
#if defined(_WIN32)
    HMODULE handle_;
#else
    void* handle_;
#endif
};

// Owns one instance and gives it back with Release, never delete.
class Instance {
public:
    // If the factory gives null, the throw below leaves the destructor unrun, so Release is not
    // called on null.
    explicit Instance(GetAECObjectFunction factory) : object_(factory())
    {
        if (object_ == nullptr)
            throw Failure("GetAECObject returned null");
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance()
    {
        if (object_ != nullptr)
            object_->Release();
    }
    AECLIB* operator->() const { return object_; }
    AECLIB* get() const { return object_; }
    // Gives up ownership without calling Release: the member becomes null and the destructor then
    // does nothing.
    AECLIB* release() { return std::exchange(object_, nullptr); }

private:
    AECLIB* object_;
};

// Throws on the first failed check, so later checks don't run, and unwinding destroys the Instance
// in scope.
void Expect(bool condition, const std::string& what)
{
    if (!condition)
        throw Failure("interface check failed: " + what);
}

// Reads the vtable pointer from the start of the object and returns the entry as the given
// function type. The index counts from zero, whereas the check messages count from one, so index 4
// is reported as slot 5. Slot must match the entry's real signature, since nothing here verifies
// it.
template <typename Slot>
Slot VtableSlot(AECLIB* object, int slot)
{
    void** vtable = *reinterpret_cast<void***>(object);
    Slot f;
    std::memcpy(&f, &vtable[slot], sizeof f);
    return f;
}

void CheckInterface(GetAECObjectFunction factory, int16_t rate)
{
    const char kVersion[] = "AEC FLOAT PC 0.3.6";
    {
        Instance aec(factory);
        char buffer[32];
        // The filler shows which bytes a call has touched.
        std::memset(buffer, 'x', sizeof buffer);
        Expect(aec->GetVersion(buffer, 17) == -1, "GetVersion with length 17 returns -1");
        Expect(buffer[0] == 'x', "GetVersion with length 17 writes nothing");
        Expect(aec->GetVersion(buffer, -1) == -1, "GetVersion with a negative length returns -1");
        // The length leaves out the terminator: 18 is accepted although 19 bytes get written, so a
        // caller's buffer needs one byte more than the length it passes.
        Expect(aec->GetVersion(buffer, 18) == 0, "GetVersion with length 18 returns 0");
        // sizeof kVersion is 19, so the comparison includes the zero byte; an intact buffer[19]
        // shows that nothing was written after it.
        Expect(std::memcmp(buffer, kVersion, sizeof kVersion) == 0 && buffer[19] == 'x',
               "GetVersion writes the 18 characters and one zero byte");

        // These run before the first successful Init, so the rejections are seen on an instance
        // not yet set up.
        for (const int16_t bad : {int16_t{0}, int16_t{100}, int16_t{-8000}})
            Expect(aec->Init(bad) == -1, "Init with rate " + std::to_string(bad) + " returns -1");
        Expect(aec->Init(rate) == 0, "Init with the rate returns 0");
        // Starting at -1 exposes a call that returns 0 without storing a value.
        float energy = -1.0f;
        Expect(aec->GetFilterEnergy(&energy) == 0 && energy == 0.01f, "GetFilterEnergy after Init gives 0.01f");

        // One frame is 10 ms: 80 samples at 8000 Hz, 160 at 16000 Hz.
        const int16_t length = static_cast<int16_t>(rate / 100);
        // The 7s tell an untouched output from one filled with silence.
        std::vector<int16_t> frame(length, 0), out(length, 7);
        Expect(aec->PutFarEnd(frame.data(), static_cast<int16_t>(length - 1), 1) == -1, "PutFarEnd with a short frame");
        Expect(aec->ProcessNearEnd(frame.data(), out.data(), static_cast<int16_t>(length - 1), 40) == -1 &&
                   out[0] == 7,
               "ProcessNearEnd with a short frame returns -1 and writes nothing");
        Expect(aec->PutFarEnd(frame.data(), length, 1) == 0, "PutFarEnd returns 0");
        Expect(aec->ProcessNearEnd(frame.data(), out.data(), length, 40) == 0, "ProcessNearEnd returns 0");
        Expect(aec->PutFarEnd(frame.data(), length, 1) == 0, "PutFarEnd returns 0");
        Expect(aec->ProcessNearEnd(frame.data(), out.data(), length, 5) == -2, "ProcessNearEnd with delay 5 returns -2");
        Expect(aec->PutFarEnd(frame.data(), length, 1) == 0, "PutFarEnd returns 0");
        Expect(aec->ProcessNearEnd(frame.data(), out.data(), length, 1200) == -2, "ProcessNearEnd with delay 1200 returns -2");
        Expect(aec->Release() == 0, "Release returns 0");
        // Release was already called by hand in the check above; dropping the pointer keeps the
        // destructor from calling it again.
        aec.release();
    }
    {
        // The same operations through the raw slots, with the calling convention named explicitly.
        Instance aec(factory);
        void* self = aec.get();
        char buffer[32] = {};
        Expect(VtableSlot<GetVersionSlot>(aec.get(), 4)(self, buffer, 18) == 0 && std::strcmp(buffer, kVersion) == 0,
               "GetVersion through vtable slot 5");
        Expect(VtableSlot<InitSlot>(aec.get(), 0)(self, 12345) == -1, "Init through vtable slot 1 rejects 12345");
        Expect(VtableSlot<InitSlot>(aec.get(), 0)(self, rate) == 0, "Init through vtable slot 1");
        float energy = -1.0f;
        Expect(VtableSlot<GetFilterEnergySlot>(aec.get(), 3)(self, &energy) == 0 && energy == 0.01f,
               "GetFilterEnergy through vtable slot 4");
        Expect(VtableSlot<ReleaseSlot>(aec.get(), 5)(self) == 0, "Release through vtable slot 6");
        aec.release();
    }
    std::printf("interface ok at %d Hz: version \"%s\", result codes, vtable slots\n", rate, kVersion);
}

std::vector<int16_t> ReadPcm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure("cannot read " + path);
    // The extra parentheses around the first iterator stop the line from being parsed as a
    // function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An odd trailing byte is dropped: 5 bytes give 2 samples.
    std::vector<int16_t> samples(bytes.size() / 2);
    // Going through uint8_t prevents sign extension of the low byte from overwriting the high one.
    // Bytes 0x34 0xFF give 0xFF34, which is -204. Building the value by shifts makes it
    // independent of the host's byte order.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return samples;
}

void WritePcm(const std::string& path, std::span<const int16_t> samples)
{
    std::vector<char> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The unsigned view gives well-defined bytes for negative samples: -204 becomes 0xFF34 and
        // is stored as 0x34, 0xFF, the reverse of ReadPcm.
        const auto u = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<char>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(u >> 8);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open is also caught here, as the stream stays in its error state through the write.
    if (!out)
        throw Failure("cannot write " + path);
}

// The host's schedule, the same on every platform: a few frames with a delay out of range and now
// and then a far-end frame that must not be learnt from.
int16_t ReportedDelay(size_t frame) { return frame >= 700 && frame < 710 ? 1200 : 60; }
// Tag 0 falls on frames 13, 110, 207 and so on.
int16_t FarTag(size_t frame) { return frame % 97 == 13 ? 0 : 1; }

void Process(GetAECObjectFunction factory, int16_t rate, const std::string& farPath, const std::string& nearPath,
             const std::string& outPath)
{
    const std::vector<int16_t> farSignal = ReadPcm(farPath);
    const std::vector<int16_t> nearSignal = ReadPcm(nearPath);
    const size_t length = static_cast<size_t>(rate / 100);
    // Equal sizes and whole frames keep the indexing in the loop below within both recordings. Two
    // empty files pass and produce an empty output.
    if (farSignal.size() != nearSignal.size() || farSignal.size() % length != 0)
        throw Failure("far and near recordings must hold the same whole number of frames");

    Instance aec(factory);
    Expect(aec->Init(rate) == 0, "Init");
    std::vector<int16_t> out(nearSignal.size());
    for (size_t f = 0; f * length < nearSignal.size(); ++f) {
        // Frames 700 to 709 are the 100 ms starting at second 7, so a shorter recording never
        // reaches the out-of-range delay.
        const int16_t delay = ReportedDelay(f);
        // The far-end frame goes in before the near-end frame of the same index, as in
        // CheckInterface.
        Expect(aec->PutFarEnd(&farSignal[f * length], static_cast<int16_t>(length), FarTag(f)) == 0, "PutFarEnd");
        const int32_t result = aec->ProcessNearEnd(&nearSignal[f * length], &out[f * length], static_cast<int16_t>(length), delay);
        // -2 is the expected answer to a delay of 1200 and does not stop the run; whatever out
        // holds for that frame goes into the file.
        Expect(result == (delay > 1100 ? -2 : 0), "ProcessNearEnd result in frame " + std::to_string(f));
    }
    float energy = 0.0f;
    aec->GetFilterEnergy(&energy);
    WritePcm(outPath, out);
    // %a prints the float exactly in hexadecimal, so results from two platforms can be compared
    // bit for bit.
    std::printf("processed %zu frames at %d Hz, filter energy %a\n", nearSignal.size() / length, rate, static_cast<double>(energy));
}

// ---- Generated call -------------------------------------------------------------------------------
// Speech-like far end (voiced bursts with syllable envelopes), its echo through a synthetic room 60 ms
// late, a near-end talker in some stretches and a quiet background throughout, so that the canceller
// adapts, detects double talk and fills suppressed stretches with comfort noise.

struct Lcg {
    // Arithmetic wraps modulo 2^32, so a seed yields the same sequence on every platform.
    uint32_t state;
    double Uniform()  // [0, 1)
    {
        state = state * 1664525u + 1013904223u;
        // Keeps the upper 24 bits, as the low bits of such a generator repeat quickly. The largest
        // result is 1 - 2^-24, so 1 is never returned.
        return (state >> 8) * 0x1p-24;
    }
};

// Fills the signal burst by burst, each either voiced or silent, with talkShare as the chance of a
// voiced one. The draws are separate statements because their order determines the whole signal.
std::vector<double> SpeechLike(int rate, size_t count, uint32_t seed, double level, double talkShare)
{
    Lcg rng{seed};
    std::vector<double> x(count, 0.0);
    size_t n = 0;
    while (n < count) {
        // At 8000 Hz a burst has 1200 to 3999 samples; it is never empty, so the outer loop always
        // advances.
        const size_t burst = static_cast<size_t>((0.15 + 0.35 * rng.Uniform()) * rate);
        const bool talking = rng.Uniform() < talkShare;
        const double pitch = 90.0 + 160.0 * rng.Uniform();
        const double formant = 400.0 + 2000.0 * rng.Uniform();
        for (size_t i = 0; i < burst && n < count; ++i, ++n) {
            // Silent samples keep their initial zero, while continue still advances both i and n.
            if (!talking)
                continue;
            const double t = static_cast<double>(i) / rate;
            // Half a sine: zero at the start, one in the middle and near zero at the end, so the
            // voiced part has no jumps at burst edges.
            const double envelope = std::sin(3.141592653589793 * i / burst);
            double v = 0.0;
            for (int h = 1; h <= 12; ++h) {
                const double f = pitch * h;
                // Stays below half the sample rate, where a harmonic would alias: the limit is
                // 3600 Hz at 8000 Hz.
                if (f > 0.45 * rate)
                    break;
                // A harmonic at the formant has weight 1, one 300 Hz away 0.5 and one 900 Hz away
                // 0.1.
                const double weight = 1.0 / (1.0 + std::pow((f - formant) / 300.0, 2.0));
                v += weight * std::sin(2.0 * 3.141592653589793 * f * t);
            }
            x[n] = level * envelope * v + 0.05 * level * (rng.Uniform() - 0.5);
        }
    }
    return x;
}

// Clamps before converting, because a double outside the int16_t range would not survive the cast.
int16_t ToPcm(double v)
{
    if (v > 32767.0)
        return 32767;
    if (v < -32768.0)
        return -32768;
    return static_cast<int16_t>(std::lround(v));
}

void Generate(int rate, double seconds, const std::string& farPath, const std::string& nearPath)
{
    // Truncates to whole 10 ms frames, as Process requires: 2.345 seconds at 8000 Hz give 234
    // frames, or 18720 samples.
    const size_t count = static_cast<size_t>(seconds * 100) * static_cast<size_t>(rate / 100);
    // Different seeds make the two talkers independent, so their bursts overlap in some places and
    // not in others.
    const std::vector<double> farSignal = SpeechLike(rate, count, 11u, 4000.0, 0.6);
    const std::vector<double> talker = SpeechLike(rate, count, 29u, 3000.0, 0.25);

    // Room: 60 ms bulk delay, then an exponentially decaying random tail of 30 ms.
    Lcg rng{7u};
    // 480 samples at 8000 Hz, matching the delay of 60 that ReportedDelay gives for ordinary
    // frames.
    const size_t bulk = static_cast<size_t>(rate) * 60 / 1000;
    std::vector<double> room(static_cast<size_t>(rate) * 30 / 1000);
    for (size_t i = 0; i < room.size(); ++i)
        room[i] = 0.5 * (rng.Uniform() - 0.5) * std::exp(-6.0 * static_cast<double>(i) / room.size());
    // Replaces the random first tap with a dominant one; the others stay within 0.25 in magnitude.
    room[0] = 0.6;

    std::vector<int16_t> farPcm(count), nearPcm(count);
    for (size_t n = 0; n < count; ++n) {
        double echo = 0.0;
        // Testing k + bulk <= n keeps the unsigned index from wrapping below zero, so the first 60
        // ms carry no echo.
        for (size_t k = 0; k < room.size() && k + bulk <= n; ++k)
            echo += room[k] * farSignal[n - bulk - k];
        // The sum of two draws is centred on zero and stays within 30 either way. It continues the
        // generator used for the room, so changing the tail length changes this noise too.
        const double background = 30.0 * (rng.Uniform() + rng.Uniform() - 1.0);
        farPcm[n] = ToPcm(farSignal[n]);
        nearPcm[n] = ToPcm(echo + talker[n] + background);
    }
    WritePcm(farPath, farPcm);
    WritePcm(nearPath, nearPcm);
}

// Comparing the text exactly rejects inputs such as "8000Hz" and ensures that the value fits in
// int16_t.
int16_t ParseRate(const std::string& text)
{
    if (text != "8000" && text != "16000")
        throw Failure("rate must be 8000 or 16000");
    return static_cast<int16_t>(std::stoi(text));
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 5 && args[0] == "generate") {
            // Text that std::stod cannot convert throws, which ends in the handler below with exit
            // code 1.
            Generate(ParseRate(args[1]), std::stod(args[2]), args[3], args[4]);
            return 0;
        }
        if (args.size() == 6 && args[0] == "run") {
            // Declared first, so the module is unloaded only after both calls below have destroyed
            // their instances.
            const Library library(args[1]);
            const int16_t rate = ParseRate(args[2]);
            // Runs first so that a library failing a check ends the run before OUT is written.
            CheckInterface(library.Factory(), rate);
            Process(library.Factory(), rate, args[3], args[4], args[5]);
            return 0;
        }
        // Reached for an unknown command as well as a wrong argument count; exit code 2 separates
        // this from a failed run.
        std::fprintf(stderr, "usage: test_host generate RATE SECONDS FAR NEAR | run LIBRARY RATE FAR NEAR OUT\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test_host: %s\n", e.what());
        return 1;
    }
}
