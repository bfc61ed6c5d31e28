// echocancel: acoustic echo canceller for 10 ms frames of 16-bit mono PCM at 8000 or 16000 Hz.
//
// Create an instance with GetAECObject(), call Init() with the sample rate, then every 10 ms hand
// over the far-end frame about to be played (PutFarEnd) and process the microphone frame
// (ProcessNearEnd). Finish with Release(); never delete the pointer (the class has no virtual
// destructor). A frame is rate / 100 samples: 80 at 8000 Hz, 160 at 16000 Hz.
//
// Result codes: 0 success; -1 invalid argument (rate, frame length, buffer), the call had no
// effect; -2 reported delay outside 10..1100 ms, the frame was processed with it limited to 10..1090.
//
// Threads: one instance must not be entered by two threads at once; separate instances may run on
// separate threads. Nothing throws across this boundary and nothing allocates after Init.
// Hosts may rely on the order of the six virtual operations below (their vtable slots).
//
// Windows: echocancel.dll, built for 32-bit and 64-bit hosts, needs only system DLLs. GetAECObject is
// exported under its bare name with the C calling convention. The operations use the platform's usual
// convention for C++ member functions (on 32-bit x86 thiscall: this in ECX, the callee pops the
// arguments), so a host built with the platform's own compiler may declare this class itself and
// call through the vtable; it only needs GetAECObject from the DLL.
#pragma once
#include <stdint.h>

#if defined(_WIN32)
#if defined(ECHOCANCEL_BUILDING_DLL)
#define ECHOCANCEL_API __declspec(dllexport)
#elif defined(ECHOCANCEL_STATIC)
#define ECHOCANCEL_API
#else
#define ECHOCANCEL_API __declspec(dllimport)
#endif
// The class is all pure virtual: a host needs nothing of it from the DLL, and marking it for export
// would export the type information of every class derived from it inside the library.
#define ECHOCANCEL_CLASS_API
#else
#define ECHOCANCEL_API __attribute__((visibility("default")))
// One type identity for the class across the library and its hosts.
#define ECHOCANCEL_CLASS_API __attribute__((visibility("default")))
#endif

// The delays the library takes, in ms: a delay reported outside kAecMinDelayMs..kAecMaxDelayMs gives
// -2, and the frame is processed with it limited to kAecMinDelayMs..kAecLongestQueueDelayMs (the
// far-end queue holds at most 109 frames). The echo path the core aligns is at most
// kAecLongestBulkDelaySamples long. Plain constants, so that any C++ host can read them.
static const int kAecMinDelayMs = 10;
static const int kAecMaxDelayMs = 1100;
static const int kAecLongestQueueDelayMs = 1090;
static const int kAecLongestBulkDelaySamples = 2048;

class ECHOCANCEL_CLASS_API AECLIB {
public:
    // Sets up for 8000 or 16000 Hz and starts afresh (queue emptied, start-up mode).
    // Returns 0, or -1 for any other rate, leaving the instance as it was.
    virtual int32_t Init(int16_t sampleRate) = 0;

    // Writes one output frame for one microphone frame; out may be the same buffer as nearEnd.
    // delayMs: the host's delay from the far-end stream to its echo in the microphone stream.
    // Returns 0; -1 for a wrong length or null buffer, or before Init (nothing written);
    // -2 when delayMs lies outside 10..1100 (the frame is still processed).
    virtual int32_t ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs) = 0;

    // Queues one far-end frame. tag 0 forbids adapting on it; 1 is the usual value.
    // Returns 0; -1 for a wrong length or null buffer, or before Init.
    virtual int32_t PutFarEnd(const int16_t* farEnd, int16_t length, int16_t tag) = 0;

    // Writes the smoothed energy of the filter taps (0.01 right after Init, 0 before it). Returns 0.
    virtual int16_t GetFilterEnergy(float* energy) = 0;

    // Copies the version text and a terminating zero; length counts characters without the zero,
    // so the buffer holds length + 1 bytes. Returns 0, or -1 if the text is longer than length.
    virtual int32_t GetVersion(char* buffer, int16_t length) = 0;

    // Destroys the instance. Returns 0; the pointer is invalid afterwards.
    virtual int16_t Release() = 0;
};

// Creates one instance, or returns null when memory cannot be had.
extern "C" ECHOCANCEL_API AECLIB* GetAECObject();

// Many calls on one thread (a conference bridge, a batch of recordings): ProcessNearEnd for each of
// count instances in one call, their work interleaved so that several instances' dependent chains
// run at once; about twice the frames per second of one instance at a time on a core.
// results[i] receives what instances[i]->ProcessNearEnd(nearEnd[i], out[i], length[i], delayMs[i])
// would return (a null instance: -1). The instances may differ in rate, state and delay. Each
// instance's output is bit for bit what it gives alone, with one difference: an instance processed
// here draws its comfort noise from a generator of its own, started at Init as a fresh thread's (so
// its output is what it gives alone on a thread of its own, whatever else the thread runs), where
// ProcessNearEnd draws from the calling thread's. An instance named twice is processed twice, in
// order. Buffers of different instances must not overlap. Returns 0, or -1 when an array is null or
// count is negative (nothing done). The same rules as ProcessNearEnd for threads; nothing allocates.
extern "C" ECHOCANCEL_API int32_t AECProcessNearEndGroup(AECLIB* const* instances, const int16_t* const* nearEnd,
                                                         int16_t* const* out, const int16_t* length,
                                                         const int16_t* delayMs, int32_t* results, int32_t count);
