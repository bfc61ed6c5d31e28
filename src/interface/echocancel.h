/* echocancel C interface: the same canceller as AECLIB.h behind an opaque handle, for hosts and
 * bindings (C, Rust, Go, ctypes, ...) that cannot use a C++ class.
 *
 *   EchoCancel* ec = EchoCancelCreate();          null when out of memory
 *   EchoCancelInit(ec, 16000);                    8000 or 16000
 *   every 10 ms:
 *     EchoCancelPutFar(ec, far, 160, 1);          the frame the loudspeaker plays now
 *     EchoCancelProcessNear(ec, mic, out, 160, 120);
 *   EchoCancelDestroy(ec);
 *
 * Every call forwards to the one instance behind the handle, so results, output samples and codes
 * are exactly those of the C++ interface. A frame is rate / 100 samples (80 at 8000 Hz, 160 at
 * 16000 Hz). A null handle gives ECHOCANCEL_INVALID_ARGUMENT (Destroy accepts it and does nothing).
 *
 * Threads: a handle must not be entered by two threads at once; separate handles may run on
 * separate threads. Nothing allocates after Init. */
#ifndef ECHOCANCEL_H
#define ECHOCANCEL_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(ECHOCANCEL_BUILDING_DLL)
#define ECHOCANCEL_C_API __declspec(dllexport)
#elif defined(ECHOCANCEL_STATIC)
#define ECHOCANCEL_C_API
#else
#define ECHOCANCEL_C_API __declspec(dllimport)
#endif
#else
#define ECHOCANCEL_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes, the same values as the C++ interface. */
enum {
    ECHOCANCEL_OK = 0,
    /* Sample rate, frame length, buffer or handle invalid, or a frame call before Init; no effect. */
    ECHOCANCEL_INVALID_ARGUMENT = -1,
    /* Reported delay outside 10..1100 ms; the frame was processed with it limited to 10..1090. */
    ECHOCANCEL_DELAY_LIMITED = -2
};

typedef struct EchoCancel EchoCancel;

/* Creates one instance, or returns null when memory cannot be had. */
ECHOCANCEL_C_API EchoCancel* EchoCancelCreate(void);

/* Sets up for 8000 or 16000 Hz and starts afresh; any other rate leaves the instance as it was. */
ECHOCANCEL_C_API int32_t EchoCancelInit(EchoCancel* ec, int16_t sampleRate);

/* Queues one far-end frame. tag 0 forbids adapting on it; 1 is the usual value. */
ECHOCANCEL_C_API int32_t EchoCancelPutFar(EchoCancel* ec, const int16_t* farEnd, int16_t length,
                                          int16_t tag);

/* Writes one output frame for one microphone frame; out may be the same buffer as nearEnd.
 * delayMs: the delay from the far-end stream to its echo in the microphone stream. */
ECHOCANCEL_C_API int32_t EchoCancelProcessNear(EchoCancel* ec, const int16_t* nearEnd, int16_t* out,
                                               int16_t length, int16_t delayMs);

/* Many calls on one thread (a conference bridge, a batch of recordings): EchoCancelProcessNear for
 * each of count handles in one call, their work interleaved so that several instances' dependent
 * chains run at once, for about twice the frames per second of one handle at a time on a core.
 * results[i] receives what EchoCancelProcessNear(ecs[i], nearEnd[i], out[i], length[i], delayMs[i])
 * returns. Handles may differ in rate, state and delay; each one's output is bit for bit what it
 * gives alone, except that a handle processed here draws its comfort noise from a generator of its
 * own, started at Init as a fresh thread's (its output is what it gives alone on a thread of its
 * own), where EchoCancelProcessNear draws from the calling thread's. A handle named twice is
 * processed twice, in order; buffers of different handles must not overlap. Returns ECHOCANCEL_OK,
 * or ECHOCANCEL_INVALID_ARGUMENT when an array is null or count negative (nothing done). */
ECHOCANCEL_C_API int32_t EchoCancelProcessNearGroup(EchoCancel* const* ecs, const int16_t* const* nearEnd,
                                                    int16_t* const* out, const int16_t* length, const int16_t* delayMs,
                                                    int32_t* results, int32_t count);

/* Writes the smoothed energy of the filter taps (0.01 right after Init, 0 before it). */
ECHOCANCEL_C_API int16_t EchoCancelFilterEnergy(EchoCancel* ec, float* energy);

/* Copies the version text and a terminating zero; length counts characters without the zero, so the
 * buffer holds length + 1 bytes. ECHOCANCEL_INVALID_ARGUMENT if the text is longer than length. */
ECHOCANCEL_C_API int32_t EchoCancelVersion(EchoCancel* ec, char* buffer, int16_t length);

/* Destroys the instance; the handle is invalid afterwards. */
ECHOCANCEL_C_API int16_t EchoCancelDestroy(EchoCancel* ec);

#ifdef __cplusplus
}
#endif

#endif
