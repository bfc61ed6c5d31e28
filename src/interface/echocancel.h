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
