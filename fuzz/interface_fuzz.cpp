// Coverage-guided fuzzing of the exported interface: the input is a script of host calls (Init with
// any rate, far-end and near-end frames of any length, delay, tag and samples in any order and ratio,
// filter-energy and version queries, release and re-creation). Every result code is checked against
// the documented one, a refused call must leave the instance and the output untouched, and the state
// must stay finite; the sanitizers catch the rest.
//
// Script bytes (a short input simply ends the script; missing bytes read as 0):
//   op % 6 == 0  Init: mode byte m; m%4: 0 -> 8000, 1 -> 16000, 2 -> int16 from 2 bytes, 3 -> an odd rate
//   op % 6 == 1  PutFarEnd: shape, control; repeated 1 + control/16 times (bursts)
//   op % 6 == 2  ProcessNearEnd: shape, control, delay byte
//   op % 6 == 3  GetFilterEnergy (null destination when op & 8)
//   op % 6 == 4  GetVersion: length as int16 from 2 bytes
//   op % 6 == 5  with op & 8: a stretch of a hostile scenario (scenario byte, length byte: 10 to 320
//                frames, 320 per script) so that short scripts reach the long-run states; otherwise
//                release the instance and create a new one
// control bits 0-1: length (valid / 80 / 160 / int16 from 2 bytes); bits 2-3: far-end tag (1, 0, 2, int16),
// near-end in-place output (bit 2) and null output (bit 3 with the top four bits set); delay byte: a
// table entry below 224, an int16 above; the length and tag bytes come before the shape's own bytes;
// shape byte 0xFF passes a null buffer. Shapes: silence, constant, full-scale square, -32768 run,
// raw samples, tone, the other stream's last frame, noise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "AECLIB.h"
#include "instance/aec_object.h"
#include "support/hostile_scenarios.h"
#include "instance/aec_state_finite.h"
#include "echocancel_version.h"

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    int16_t Int16()
    {
        const uint16_t lo = Byte();
        const uint16_t hi = Byte();
        return static_cast<int16_t>(lo | hi << 8);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "interface_fuzz: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what)
{
    if (!condition)
        Fail(what);
}

// The whole instance as bytes, to show that a refused call changed nothing.
class Snapshot {
public:
    explicit Snapshot(const AECLIB* aec) : aec_(aec), bytes_(sizeof(AECObject))
    {
        std::memcpy(bytes_.data(), static_cast<const AECObject*>(aec), sizeof(AECObject));
    }
    bool Unchanged() const
    {
        return std::memcmp(bytes_.data(), static_cast<const AECObject*>(aec_), sizeof(AECObject)) == 0;
    }

private:
    const AECLIB* aec_;
    std::vector<unsigned char> bytes_;
};

constexpr int16_t kCanary = 0x5A5A;
constexpr int16_t kOddRates[] = {0, 100, -8000, 8001, 15999, 32000, 44100 - 65536, 11025, 22050, -1, 32767};
constexpr int16_t kDelays[] = {80, 10, 1100, 1090, 9, 1101, 0, 2000, -1, -32768, 32767, 500, 120, 40};
constexpr int16_t kTags[] = {1, 0, 2};  // index 3: any int16

struct Host {
    AECLIB* aec = nullptr;
    int16_t rate = 0;  // 0 until a successful Init
    std::vector<int16_t> lastFar = std::vector<int16_t>(160, 0);
    std::vector<int16_t> lastNear = std::vector<int16_t>(160, 0);

    int16_t ValidLength() const { return rate == 0 ? 160 : static_cast<int16_t>(rate / 100); }
};

void FillSamples(uint8_t shape, Reader& in, const std::vector<int16_t>& other, std::vector<int16_t>& x)
{
    switch (shape % 8) {
    case 0: std::fill(x.begin(), x.end(), int16_t(0)); break;
    case 1: std::fill(x.begin(), x.end(), in.Int16()); break;
    case 2: {
        const int half = 1 + in.Byte() % 40;
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (i / half) % 2 == 0 ? int16_t(32767) : int16_t(-32767);
        break;
    }
    case 3: std::fill(x.begin(), x.end(), int16_t(-32768)); break;
    case 4:
        for (int16_t& v : x)
            v = in.Int16();
        break;
    case 5: {
        const double w = 0.001 + in.Byte() * 0.0123;
        const double a = 128.0 * (in.Byte() + 1);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, a * std::sin(w * i))));
        break;
    }
    case 6:
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = other[i % other.size()];
        break;
    default: {
        uint32_t s = in.Byte() * 2654435761u + 1u;
        const int shift = in.Byte() % 16;
        for (int16_t& v : x) {
            s = s * 1664525u + 1013904223u;
            v = static_cast<int16_t>(static_cast<int32_t>(s >> 16) >> shift);
        }
        break;
    }
    }
}

int16_t LengthFor(uint8_t control, Reader& in, const Host& h)
{
    switch (control & 3) {
    case 0: return h.ValidLength();
    case 1: return 80;
    case 2: return 160;
    default: return in.Int16();
    }
}

void DoInit(Host& h, Reader& in)
{
    const uint8_t m = in.Byte();
    int16_t rate = 8000;
    if (m % 4 == 1)
        rate = 16000;
    else if (m % 4 == 2)
        rate = in.Int16();
    else if (m % 4 == 3)
        rate = kOddRates[(m / 4) % (sizeof kOddRates / sizeof kOddRates[0])];
    const bool valid = rate == 8000 || rate == 16000;
    const Snapshot before(h.aec);
    const int32_t result = h.aec->Init(rate);
    Check(result == (valid ? 0 : -1), "Init result");
    if (valid)
        h.rate = rate;
    else
        Check(before.Unchanged(), "refused Init changed the instance");
}

void CheckFinite(const Host& h)
{
    if (const char* field = FirstNonFiniteField(h.aec)) {
        std::fprintf(stderr, "interface_fuzz: non-finite %s\n", field);
        std::abort();
    }
}

void DoPutFarEnd(Host& h, Reader& in)
{
    const uint8_t shape = in.Byte();
    const uint8_t control = in.Byte();
    const int repeats = 1 + control / 16;
    const int16_t length = LengthFor(control, in, h);
    const int16_t tag = (control & 12) == 12 ? in.Int16() : kTags[(control >> 2) & 3];
    // Exactly one valid frame of storage: a read beyond it is caught by the address sanitizer.
    std::vector<int16_t> far(h.ValidLength());
    FillSamples(shape, in, h.lastNear, far);
    const int16_t* data = shape == 0xFF ? nullptr : far.data();
    const bool valid = h.rate != 0 && data != nullptr && length == h.ValidLength();
    for (int r = 0; r < repeats; ++r) {
        const Snapshot before(h.aec);
        const int32_t result = h.aec->PutFarEnd(data, length, tag);
        Check(result == (valid ? 0 : -1), "PutFarEnd result");
        if (!valid)
            Check(before.Unchanged(), "refused PutFarEnd changed the instance");
    }
    if (valid)
        std::copy(far.begin(), far.end(), h.lastFar.begin());
}

void DoProcessNearEnd(Host& h, Reader& in)
{
    const uint8_t shape = in.Byte();
    const uint8_t control = in.Byte();
    const uint8_t d = in.Byte();
    const int16_t length = LengthFor(control, in, h);
    const int16_t delay = d < 224 ? kDelays[d % (sizeof kDelays / sizeof kDelays[0])] : in.Int16();
    const bool inPlace = (control & 4) != 0;
    const bool nullOut = (control & 8) != 0 && (control & 0xF0) == 0xF0;
    std::vector<int16_t> near(h.ValidLength());
    FillSamples(shape, in, h.lastFar, near);
    std::vector<int16_t> out(h.ValidLength(), kCanary);
    const int16_t* nearData = shape == 0xFF ? nullptr : near.data();
    int16_t* outData = nullOut ? nullptr : inPlace ? near.data() : out.data();
    if (inPlace && nearData == nullptr)
        outData = out.data();
    const std::vector<int16_t> nearBefore = near;

    const bool valid = h.rate != 0 && nearData != nullptr && outData != nullptr && length == h.ValidLength();
    const int32_t expected = !valid ? -1 : (delay < 10 || delay > 1100) ? -2 : 0;
    const Snapshot before(h.aec);
    const int32_t result = h.aec->ProcessNearEnd(nearData, outData, length, delay);
    Check(result == expected, "ProcessNearEnd result");
    if (!valid) {
        Check(before.Unchanged(), "refused ProcessNearEnd changed the instance");
        for (int16_t v : out)
            Check(v == kCanary, "refused ProcessNearEnd wrote output");
        Check(near == nearBefore, "refused ProcessNearEnd wrote into the near-end frame");
        return;
    }
    if (!inPlace)
        Check(near == nearBefore, "ProcessNearEnd wrote into its input");
    std::copy(nearBefore.begin(), nearBefore.end(), h.lastNear.begin());
    CheckFinite(h);
}

void DoGetFilterEnergy(Host& h, uint8_t op)
{
    if (op & 8) {
        Check(h.aec->GetFilterEnergy(nullptr) == 0, "GetFilterEnergy(null) result");
        return;
    }
    float energy = -1.0f;
    Check(h.aec->GetFilterEnergy(&energy) == 0, "GetFilterEnergy result");
    if (h.rate == 0)
        Check(energy == 0.0f, "filter energy before Init");
    else
        Check(energy >= 0.001f && energy <= 30.0f, "filter energy outside 0.001..30");
}

void DoGetVersion(Host& h, Reader& in)
{
    static const char kText[] = ECHOCANCEL_VERSION_TEXT;
    const int16_t length = in.Int16();
    // The buffer holds length + 1 bytes, as the contract asks; a write past it is caught.
    const size_t size = length < 0 ? 1 : static_cast<size_t>(length) + 1;
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memset(buffer.get(), 0x5A, size);
    const int32_t result = h.aec->GetVersion(buffer.get(), length);
    if (length >= 18) {
        Check(result == 0, "GetVersion result");
        Check(std::memcmp(buffer.get(), kText, sizeof kText) == 0, "version text");
        for (size_t i = sizeof kText; i < size; ++i)
            Check(buffer[i] == 0x5A, "GetVersion wrote past the text");
    } else {
        Check(result == -1, "GetVersion result for a short buffer");
        for (size_t i = 0; i < size; ++i)
            Check(buffer[i] == 0x5A, "refused GetVersion wrote");
    }
}

// At most this many stretch frames per script, so that one run stays well under a second.
constexpr int kStretchBudget = 320;

void DoStretch(Host& h, Reader& in, int& budget)
{
    const hostile::Scenario s = hostile::kAllScenarios[in.Byte() % std::size(hostile::kAllScenarios)];
    const int frames = std::min(10 * (1 + in.Byte() % 32), budget);
    budget -= frames;
    if (h.rate == 0)
        return;
    const int16_t length = h.ValidLength();
    hostile::Frames f;
    std::vector<int16_t> out(length);
    for (int i = 0; i < frames; ++i) {
        hostile::MakeFrames(s, h.rate, i, f);
        for (size_t b = 0; b < f.far.size(); ++b)
            Check(h.aec->PutFarEnd(f.far[b].data(), length, f.farTags[b]) == 0, "PutFarEnd result in a stretch");
        const int32_t expected = f.delayMs < 10 || f.delayMs > 1100 ? -2 : 0;
        Check(h.aec->ProcessNearEnd(f.near.data(), out.data(), length, f.delayMs) == expected,
              "ProcessNearEnd result in a stretch");
        CheckFinite(h);
    }
    std::copy(f.near.begin(), f.near.end(), h.lastNear.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    Host h;
    int stretchBudget = kStretchBudget;
    h.aec = GetAECObject();
    Check(h.aec != nullptr, "GetAECObject");
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        switch (op % 6) {
        case 0: DoInit(h, in); break;
        case 1: DoPutFarEnd(h, in); break;
        case 2: DoProcessNearEnd(h, in); break;
        case 3: DoGetFilterEnergy(h, op); break;
        case 4: DoGetVersion(h, in); break;
        default:
            if (op & 8) {
                DoStretch(h, in, stretchBudget);
                break;
            }
            Check(h.aec->Release() == 0, "Release result");
            h = Host{};
            h.aec = GetAECObject();
            Check(h.aec != nullptr, "GetAECObject");
            break;
        }
    }
    Check(h.aec->Release() == 0, "Release result");
    return 0;
}
