// Several instances' near-end frames in one call: up to kMaxInterleavedCores at a time go through
// the front end's group driver, which interleaves their core blocks.
#include "interface/AECLIB.h"
#include "instance/aec_object.h"
#include "interface/echocancel.h"

// Chunks of distinct instances: a repeat starts a new chunk, so that it runs after the first.
static void ProcessChunks(AECLIB* const* instances, const int16_t* const* nearEnd, int16_t* const* out,
                          const int16_t* length, const int16_t* delayMs, int32_t* results, int32_t count)
{
    NearEndJob jobs[kMaxInterleavedCores];
    int32_t index[kMaxInterleavedCores];
    int32_t n = 0;
    auto flush = [&] {
        if (n == 0)
            return;
        NearEndProcessGroup(jobs, n);
        for (int32_t j = 0; j < n; ++j)
            results[index[j]] = jobs[j].result;
        n = 0;
    };
    for (int32_t i = 0; i < count; ++i) {
        AECObject* const object = static_cast<AECObject*>(instances[i]);
        if (object == nullptr || !object->initialised || nearEnd[i] == nullptr || out[i] == nullptr) {
            results[i] = -1;
            continue;
        }
        for (int32_t j = 0; j < n; ++j)
            if (jobs[j].core == &object->core)
                flush();
        jobs[n] = NearEndJob{nearEnd[i],        out[i],        length[i],           delayMs[i],
                             &object->frontEnd, &object->core, &object->groupNoise, 0};
        index[n++] = i;
        if (n == kMaxInterleavedCores)
            flush();
    }
    flush();
}

extern "C" int32_t AECProcessNearEndGroup(AECLIB* const* instances, const int16_t* const* nearEnd, int16_t* const* out,
                                          const int16_t* length, const int16_t* delayMs, int32_t* results,
                                          int32_t count)
{
    if (instances == nullptr || nearEnd == nullptr || out == nullptr || length == nullptr || delayMs == nullptr ||
        results == nullptr || count < 0)
        return -1;
    ProcessChunks(instances, nearEnd, out, length, delayMs, results, count);
    return 0;
}

extern "C" int32_t EchoCancelProcessNearGroup(EchoCancel* const* ecs, const int16_t* const* nearEnd,
                                              int16_t* const* out, const int16_t* length, const int16_t* delayMs,
                                              int32_t* results, int32_t count)
{
    // A handle is the instance's AECLIB pointer (echocancel_c_api.cpp).
    return AECProcessNearEndGroup(reinterpret_cast<AECLIB* const*>(ecs), nearEnd, out, length, delayMs, results, count);
}
