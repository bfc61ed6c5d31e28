/* A generated call, in integer arithmetic so that C and C++ builds make the very same samples: a
 * far end of noise bursts with a speech-like rhythm, its echo through a short room response after
 * a bulk delay, microphone hiss, and a stretch of near-end talk on top. */
#ifndef ECHOCANCEL_CALL_SIGNAL_H
#define ECHOCANCEL_CALL_SIGNAL_H

#include <stdint.h>

static uint32_t CallSignalNext(uint32_t* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state >> 16;
}

/* A low-passed noise sample, amplitude about +-amplitude. */
static int32_t CallSignalNoise(uint32_t* state, int32_t* smooth, int32_t amplitude)
{
    const int32_t white = (int32_t)(CallSignalNext(state) & 0xFFFF) - 32768;
    *smooth += (white - *smooth) / 4;
    return (int32_t)((int64_t)*smooth * amplitude / 16384);
}

static int16_t CallSignalClip(int32_t v)
{
    return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

/* Fills far and near with frames * rate / 100 samples each. */
static void CallSignalGenerate(int32_t rate, int32_t frames, int16_t* far, int16_t* near)
{
    const int32_t count = frames * (rate / 100);
    const int32_t bulk = rate / 25; /* 40 ms from loudspeaker to microphone */
    const int32_t burst = rate * 2 / 5, pause = rate / 4;
    uint32_t farState = 12345u, nearState = 777u;
    int32_t farSmooth = 0, nearSmooth = 0, hissSmooth = 0;
    int32_t n;
    for (n = 0; n < count; ++n) {
        const int32_t phase = n % (burst + pause);
        const int32_t amplitude = phase < burst ? 3000 + 2500 * ((n / (burst + pause)) % 3) : 0;
        far[n] = CallSignalClip(CallSignalNoise(&farState, &farSmooth, amplitude));
    }
    for (n = 0; n < count; ++n) {
        int32_t echo = 0, talk = 0;
        if (n >= bulk)
            echo += 18 * far[n - bulk];
        if (n >= bulk + 7)
            echo -= 7 * far[n - bulk - 7];
        if (n >= bulk + 23)
            echo += 3 * far[n - bulk - 23];
        talk = CallSignalNoise(&nearState, &nearSmooth, (n / rate) % 4 == 3 ? 4000 : 0);
        near[n] = CallSignalClip(echo / 32 + talk + CallSignalNoise(&nearState, &hissSmooth, 40));
    }
}

#endif
