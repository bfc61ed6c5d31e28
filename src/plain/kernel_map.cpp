// The one level of an architecture that has no vector forms here: the plain form of every kernel.
#include "dsp/kernel_map.h"
#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_pair.h"
#include "dsp/block_stats_forms.h"
#include "levels/level_forms.h"
#include "output/output_forms.h"

// Offers a single kernel map and a single level, so detection, lookup and the architecture's list
// all lead to the same table. MixOutputBlock calls mixSamples with no null check, so that entry
// must stay filled.
static constexpr KernelMap kBaseline = {
    .filterDot = FilterDotScalar,
    .filterUpdate = FilterUpdateScalar,
    .filterUpdateDot = FilterUpdateDotScalar,
    .widenHistory = nullptr,
    .fixedTapSubBlock = nullptr,
    .adaptingSubBlock = nullptr,
    .squareSum16 = SquareSum16Plain,
    .squareSum16Long = SquareSum16Plain,
    .energyFInterleaved = EnergyFInterleavedPlain,
    .energyFInterleavedLong = EnergyFInterleavedPlain,
    .extremeF = nullptr,
    .maxAbs16Whole = nullptr,
    .portableLogFour = nullptr,
    .portableSineFour = nullptr,
    .polarFactors = PolarFactorsPlain,
    .synthesisFirstDisagreement = FirstDisagreementPlain,
    .mixSamples = MixSamplesPlain,
    .countLoud = CountLoudPlain,
    .adaptingSubBlockPair = AdaptingSubBlockPairPlain,
};

static constexpr ProcessorLevel kLevels[] = {ProcessorLevel::Baseline};
// The address of kBaseline stands in for an array of one map, so the count has to be 1, the length
// of kLevels.
static constexpr ArchitectureLevels kArchitecture = {kLevels, &kBaseline, 1};

const ArchitectureLevels& ThisArchitecture() { return kArchitecture; }

// The level is ignored, so one that belongs to another architecture gets the plain map too.
const KernelMap& KernelMapAt(ProcessorLevel) { return kBaseline; }

ProcessorLevel DetectArchitectureLevel() { return ProcessorLevel::Baseline; }
