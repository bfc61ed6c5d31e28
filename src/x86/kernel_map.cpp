// Every kernel's form at each x86 level, the plain form first. The SSE2 forms sit beside the plain ones
// in the stages' files (every x86 build targets SSE2, the 32-bit ones with -msse2); the AVX2 and
// AVX-512 ones in files of their own, each built for its instruction set (src/extra_sources.cmake).
// Which level runs is asked of the processor once.
#include "dsp/kernel_map.h"
#include "core/filter/filter_forms.h"
#include "core/filter/filter_kernels.h"
#include "core/filter/filter_pair.h"
#include "dsp/block_stats_forms.h"
#include "dsp/portable_log_four.h"
#include "dsp/portable_sine_four.h"
#include "levels/level_forms.h"
#include "output/output_forms.h"

#if !defined(__SSE2__)
#error "x86/kernel_map.cpp is built for x86 with SSE2"
#endif

// Holds one complete kernel map per x86 level and picks among them. DetectArchitectureLevel turns
// the processor's features into a level, and KernelMapAt turns a level into its map by using the
// level's number as an index. A lookup returns one whole map and merges nothing from the levels
// below, so each map has to name every form it wants, including those it shares with a lower
// level. MixOutputBlock calls mixSamples with no null check, so that entry must be filled in every
// map.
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

// A null here does not fall back to the baseline's entry: adaptingSubBlockPair is null although
// kBaseline names a plain form, while extremeF and maxAbs16Whole gain forms that kBaseline lacks.
static constexpr KernelMap kSse2 = {
    .filterDot = FilterDotSse2,
    .filterUpdate = FilterUpdateSse2,
    .filterUpdateDot = FilterUpdateDotSse2,
    .widenHistory = nullptr,
    .fixedTapSubBlock = nullptr,
    .adaptingSubBlock = nullptr,
    .squareSum16 = SquareSum16Sse2,
    .squareSum16Long = SquareSum16Sse2,
    .energyFInterleaved = EnergyFInterleavedSse2,
    .energyFInterleavedLong = EnergyFInterleavedSse2,
    .extremeF = ExtremeBySse2,
    .maxAbs16Whole = MaxAbs16Sse2,
    .portableLogFour = nullptr,
    .portableSineFour = nullptr,
    .polarFactors = PolarFactorsSse2,
    .synthesisFirstDisagreement = FirstDisagreementSse2,
    .mixSamples = MixSamplesSse2,
    .countLoud = CountLoudSse2,
    .adaptingSubBlockPair = nullptr,
};

// The ordinary and Long entries part at this level: squareSum16 and energyFInterleaved keep their
// SSE2 forms, and only the Long ones move to AVX2.
static constexpr KernelMap kAvx2Fma = {
    .filterDot = FilterDotAvx2,
    .filterUpdate = FilterUpdateAvx2,
    .filterUpdateDot = FilterUpdateDotAvx2,
    .widenHistory = WidenAvx2,
    .fixedTapSubBlock = FixedTapSubBlockAvx2,
    .adaptingSubBlock = AdaptingSubBlockAvx2,
    .squareSum16 = SquareSum16Sse2,
    .squareSum16Long = SquareSum16Avx2,
    .energyFInterleaved = EnergyFInterleavedSse2,
    .energyFInterleavedLong = EnergyFInterleavedAvx2,
    .extremeF = ExtremeByAvx2,
    .maxAbs16Whole = MaxAbs16Sse2,
    .portableLogFour = PortableLogFourAvx2,
    .portableSineFour = PortableSineFourAvx2,
    .polarFactors = PolarFactorsSse2,
    .synthesisFirstDisagreement = FirstDisagreementSse2,
    .mixSamples = MixSamplesSse2,
    .countLoud = CountLoudSse2,
    .adaptingSubBlockPair = AdaptingSubBlockPairAvx2,
};

// AVX-512 has forms of the filter's sub-block; everything else runs as at AVX2.
static constexpr KernelMap kAvx512 = {
    .filterDot = FilterDotAvx2,
    .filterUpdate = FilterUpdateAvx2,
    .filterUpdateDot = FilterUpdateDotAvx2,
    .widenHistory = WidenAvx2,
    .fixedTapSubBlock = FixedTapSubBlockAvx512,
    .adaptingSubBlock = AdaptingSubBlockAvx512,
    .squareSum16 = SquareSum16Sse2,
    .squareSum16Long = SquareSum16Avx2,
    .energyFInterleaved = EnergyFInterleavedSse2,
    .energyFInterleavedLong = EnergyFInterleavedAvx2,
    .extremeF = ExtremeByAvx2,
    .maxAbs16Whole = MaxAbs16Sse2,
    .portableLogFour = PortableLogFourAvx2,
    .portableSineFour = PortableSineFourAvx2,
    .polarFactors = PolarFactorsSse2,
    .synthesisFirstDisagreement = FirstDisagreementSse2,
    .mixSamples = MixSamplesSse2,
    .countLoud = CountLoudSse2,
    .adaptingSubBlockPair = nullptr,
};

static constexpr ProcessorLevel kLevels[] = {ProcessorLevel::Baseline, ProcessorLevel::Sse2, ProcessorLevel::Avx2Fma,
                                             ProcessorLevel::Avx512};
// The order must follow both kLevels and the numbers of ProcessorLevel, since KernelMapAt indexes
// this array directly: Avx2Fma is number 2 and so finds kAvx2Fma. The maps are copied in, so
// kMaps[0] and kBaseline have equal contents but different addresses.
static constexpr KernelMap kMaps[] = {kBaseline, kSse2, kAvx2Fma, kAvx512};

// The count, 4 here, comes from kLevels alone, yet it also bounds the index into kMaps, so a new
// level needs an entry in both arrays.
static constexpr ArchitectureLevels kArchitecture = {kLevels, kMaps, sizeof kLevels / sizeof kLevels[0]};

const ArchitectureLevels& ThisArchitecture() { return kArchitecture; }

const KernelMap& KernelMapAt(ProcessorLevel level)
{
    const int32_t index = static_cast<int32_t>(level);  // the x86 levels are numbered in rising order from 0
    // A number outside 0 to 3 gets the plain map instead of a read past the array.
    return index >= 0 && index < kArchitecture.count ? kMaps[index] : kBaseline;
}

// Climbs from the lowest level and stops at the first missing feature, so a level is returned only
// when the tests of those below it have passed as well. The AVX-512 map relies on this, as it also
// names SSE2 and AVX2 forms.
ProcessorLevel DetectArchitectureLevel()
{
    // Fills in the feature data that __builtin_cpu_supports reads, which matters if this runs
    // before the runtime's own constructors have done so.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("sse2"))
        return ProcessorLevel::Baseline;
    // AVX2 and FMA are separate features, so a processor with only one of them stays at Sse2.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        return ProcessorLevel::Sse2;
    // All four AVX-512 subsets are required: a processor with avx512f but no avx512vl gets
    // Avx2Fma.
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq") ||
        !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vl"))
        return ProcessorLevel::Avx2Fma;
    return ProcessorLevel::Avx512;
}
