// A front end and core outside an instance, and small frame generators, for the front-end tests.
#pragma once
#include <stdint.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/core_state.h"
#include "frontend/front_end_state.h"

struct FrontEnd {
    FrontEndState fe;
    CoreState core;
};

// Initialised at the rate, with the far-end noise floor at its initial value.
inline std::unique_ptr<FrontEnd> MakeFrontEnd(int16_t sampleRate)
{
    auto f = std::make_unique<FrontEnd>();
    FrontEndInit(sampleRate, f->fe, f->core);
    f->core.levelTrackers.farNoiseFloor = 2605.4f;
    return f;
}

// A frame of `length` samples: runs of (count, value) from the start, the rest 0.
inline std::vector<int16_t> Frame(int32_t length, std::initializer_list<std::pair<int32_t, int16_t>> runs = {})
{
    std::vector<int16_t> frame(length, 0);
    int32_t at = 0;
    for (const auto& [count, value] : runs)
        for (int32_t i = 0; i < count; ++i)
            frame[at++] = value;
    return frame;
}

inline std::vector<int16_t> Constant(int32_t length, int16_t value) { return Frame(length, {{length, value}}); }
