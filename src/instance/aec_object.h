#pragma once
#include "core/core_state.h"
#include "frontend/front_end_state.h"
#include "interface/AECLIB.h"
#include "output/noise_sources.h"

extern const char kVersionText[];

class AECObject : public AECLIB {
public:
    AECObject();
    int32_t Init(int16_t sampleRate) override;
    int32_t ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs) override;
    int32_t PutFarEnd(const int16_t* farEnd, int16_t length, int16_t tag) override;
    int16_t GetFilterEnergy(float* energy) override;
    int32_t GetVersion(char* buffer, int16_t length) override;
    int16_t Release() override;
    virtual ~AECObject();

    FrontEndState frontEnd;
    CoreState core;
    bool initialised;  // frame operations are refused until a successful Init
    // The comfort noise's source when the instance runs in a group (ProcessNearEndGroup), started
    // at Init as a fresh thread's, so that its output is what it gives alone on a thread of its own.
    NoiseSource groupNoise;
};
