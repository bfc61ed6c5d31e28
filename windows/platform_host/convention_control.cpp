// The platform host's control: a stand-in library with the interface's six operations in their slot
// order and the same result codes, but no canceller (the output is the microphone frame). Built with
// CONVENTION_WRONG its operations use a convention other than the platform's for member functions,
// the mistake of a library built by the wrong compiler: cdecl with `this` on the stack on 32-bit x86
// (the convention of MinGW's GCC before it adopted thiscall), the System V convention on 64-bit. The
// host must then fail; built without it, the host's interface checks must pass.
//
// The operations look at their arguments only once `this` is the one instance, so that a call with
// its arguments in the wrong places returns -1 instead of writing through a stray pointer.
#include <stddef.h>
#include <stdint.h>

#if !defined(CONVENTION_WRONG)
#define MEMBER_CONVENTION
#elif defined(__x86_64__)
#define MEMBER_CONVENTION __attribute__((sysv_abi))
#else
#define MEMBER_CONVENTION __attribute__((cdecl))
#endif

extern "C" int _fltused = 0;

namespace {

const char kVersion[] = "AEC FLOAT PC 0.3.6";

class ControlObject {
public:
    virtual int32_t MEMBER_CONVENTION Init(int16_t sampleRate);
    virtual int32_t MEMBER_CONVENTION ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs);
    virtual int32_t MEMBER_CONVENTION PutFarEnd(const int16_t* farEnd, int16_t length, int16_t tag);
    virtual int16_t MEMBER_CONVENTION GetFilterEnergy(float* energy);
    virtual int32_t MEMBER_CONVENTION GetVersion(char* buffer, int16_t length);
    virtual int16_t MEMBER_CONVENTION Release();

    int16_t rate = 0;
};

constinit ControlObject instance;

bool IsInstance(const ControlObject* self) { return self == &instance; }

int32_t ControlObject::Init(int16_t sampleRate)
{
    if (!IsInstance(this) || (sampleRate != 8000 && sampleRate != 16000))
        return -1;
    rate = sampleRate;
    return 0;
}

int32_t ControlObject::ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs)
{
    if (!IsInstance(this) || rate == 0 || nearEnd == nullptr || out == nullptr || length != rate / 100)
        return -1;
    for (int16_t i = 0; i < length; ++i)
        out[i] = nearEnd[i];
    return delayMs < 10 || delayMs > 1100 ? -2 : 0;
}

int32_t ControlObject::PutFarEnd(const int16_t* farEnd, int16_t length, int16_t)
{
    if (!IsInstance(this) || rate == 0 || farEnd == nullptr || length != rate / 100)
        return -1;
    return 0;
}

int16_t ControlObject::GetFilterEnergy(float* energy)
{
    if (!IsInstance(this) || energy == nullptr)
        return -1;
    *energy = rate == 0 ? 0.0f : 0.01f;
    return 0;
}

int32_t ControlObject::GetVersion(char* buffer, int16_t length)
{
    if (!IsInstance(this) || buffer == nullptr || length < static_cast<int16_t>(sizeof kVersion - 1))
        return -1;
    for (size_t i = 0; i < sizeof kVersion; ++i)
        buffer[i] = kVersion[i];
    return 0;
}

int16_t ControlObject::Release()
{
    if (!IsInstance(this))
        return -1;
    rate = 0;
    return 0;
}

}  // namespace

extern "C" __declspec(dllexport) void* GetAECObject()
{
    return &instance;
}
