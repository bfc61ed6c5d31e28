/* A C host on the C interface: checks the result codes it relies on, runs a generated call at
 * 16000 Hz and writes the output samples (raw, native-endian) to the file named first. */
#include <stdio.h>
#include <string.h>

#include <echocancel.h>

#include "call_signal.h"

/* At 16000 Hz a 10 ms frame is 160 samples, so 400 frames make 4 s. CallSignalGenerate adds
   near-end talk only in every fourth second, here samples 48000 to 63999. */
#define FRAMES 400
#define LENGTH 160

/* Static storage starts at zero, so the calls made before CallSignalGenerate read silence. */
static int16_t farSignal[FRAMES * LENGTH], nearSignal[FRAMES * LENGTH], outSignal[FRAMES * LENGTH];

/* Returns 1 on failure so that main can add up the results and carry on after a failed check. */
static int Expect(int ok, const char* what)
{
    if (!ok)
        fprintf(stderr, "consumer.c: %s\n", what);
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    EchoCancel* ec = EchoCancelCreate();
    char version[32];
    /* Starts at a value that the check for 0.01 rejects, in case the call leaves it unwritten. */
    float energy = -1.0f;
    int failures = 0, f;
    FILE* file;

    if (argc != 2 || ec == NULL)
        return 2;
    failures += Expect(EchoCancelProcessNear(ec, nearSignal, outSignal, LENGTH, 100) == ECHOCANCEL_INVALID_ARGUMENT,
                       "a frame before Init is refused");
    failures += Expect(EchoCancelInit(ec, 11025) == ECHOCANCEL_INVALID_ARGUMENT, "11025 Hz is refused");
    failures += Expect(EchoCancelInit(ec, 16000) == ECHOCANCEL_OK, "16000 Hz is accepted");
    failures += Expect(EchoCancelFilterEnergy(ec, &energy) == 0 && energy == 0.01f, "filter energy 0.01 after Init");
    /* The expected text has 18 characters, one more than the length given here. */
    failures += Expect(EchoCancelVersion(ec, version, 17) == ECHOCANCEL_INVALID_ARGUMENT, "17 characters are too few");
    failures += Expect(EchoCancelVersion(ec, version, (int16_t)(sizeof version - 1)) == ECHOCANCEL_OK &&
                           strcmp(version, "AEC FLOAT PC 0.3.6") == 0,
                       "version text");
    failures += Expect(EchoCancelPutFar(NULL, farSignal, LENGTH, 1) == ECHOCANCEL_INVALID_ARGUMENT, "null handle");

    CallSignalGenerate(16000, FRAMES, farSignal, nearSignal);
    /* Each far-end frame goes in before the near-end frame of the same index; consumer.cpp keeps
       the same order and delay. */
    for (f = 0; f < FRAMES; ++f) {
        failures += Expect(EchoCancelPutFar(ec, &farSignal[f * LENGTH], LENGTH, 1) == ECHOCANCEL_OK, "far-end frame");
        failures += Expect(EchoCancelProcessNear(ec, &nearSignal[f * LENGTH], &outSignal[f * LENGTH], LENGTH, 60) ==
                               ECHOCANCEL_OK,
                           "near-end frame");
    }
    /* Reuses the first near-end frame and the last frame's output slot. consumer.cpp ends with the
       same call, which the comparison of the two files depends on. */
    failures += Expect(EchoCancelProcessNear(ec, nearSignal, outSignal + (FRAMES - 1) * LENGTH, LENGTH, 1200) ==
                           ECHOCANCEL_DELAY_LIMITED,
                       "delay 1200 ms is limited");
    EchoCancelFilterEnergy(ec, &energy);
    failures += Expect(energy != 0.01f, "the filter adapted");
    failures += Expect(EchoCancelDestroy(ec) == 0, "destroy");

    /* The samples are written even after failed checks, which show only in the exit code: 1 for
       those, 2 for setup or file errors. */
    file = fopen(argv[1], "wb");
    if (file == NULL || fwrite(outSignal, sizeof outSignal[0], FRAMES * LENGTH, file) != FRAMES * LENGTH)
        return 2;
    fclose(file);
    printf("consumer.c: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
