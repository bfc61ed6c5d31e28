// Every kernel's form at each 64-bit ARM level, the plain form first. NEON is part of every AArch64
// processor, so the Neon level is always there; its forms sit in files of their own (*_neon.cpp) or,
// for the small ones, beside the plain form in the stage's file. A kernel without a NEON form runs its
// plain form at the Neon level too.
#include "dsp/kernel_map.h"
#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_pair.h"
#include "dsp/block_stats_forms.h"
#include "dsp/portable_log_four.h"
#include "dsp/portable_sine_four.h"
#include "levels/level_forms.h"
#include "output/output_forms.h"

#if !defined(__ARM_NEON) || !defined(__aarch64__)
#error "arm/kernel_map.cpp is built for AArch64 with NEON"
#endif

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

static constexpr KernelMap kNeon = {
    .filterDot = FilterDotNeon,
    .filterUpdate = FilterUpdateNeon,
    .filterUpdateDot = FilterUpdateDotNeon,
    .widenHistory = WidenNeon,
    .fixedTapSubBlock = FixedTapSubBlockNeon,
    .adaptingSubBlock = AdaptingSubBlockNeon,
    .squareSum16 = SquareSum16Neon,
    .squareSum16Long = SquareSum16Neon,
    .energyFInterleaved = EnergyFInterleavedNeon,
    .energyFInterleavedLong = EnergyFInterleavedNeon,
    .extremeF = ExtremeByNeon,
    .maxAbs16Whole = MaxAbs16Neon,
    .portableLogFour = PortableLogFourNeon,
    .portableSineFour = PortableSineFourNeon,
    .polarFactors = PolarFactorsNeon,
    .synthesisFirstDisagreement = FirstDisagreementNeon,
    .mixSamples = MixSamplesNeon,
    .countLoud = CountLoudNeon,
    .adaptingSubBlockPair = nullptr,
};

static constexpr ProcessorLevel kLevels[] = {ProcessorLevel::Baseline, ProcessorLevel::Neon};
static constexpr KernelMap kMaps[] = {kBaseline, kNeon};
static constexpr ArchitectureLevels kArchitecture = {kLevels, kMaps, 2};

const ArchitectureLevels& ThisArchitecture() { return kArchitecture; }

const KernelMap& KernelMapAt(ProcessorLevel level) { return level == ProcessorLevel::Neon ? kNeon : kBaseline; }

ProcessorLevel DetectArchitectureLevel() { return ProcessorLevel::Neon; }
