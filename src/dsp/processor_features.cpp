/*
 * Caches one AVX2 query in a thread-safe static; other builds answer false.
 */
#include "dsp/processor_features.h"

bool ProcessorRunsAvx2()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    static const bool runs = [] {
        // Must precede the query if constructors have not run yet.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return runs;
#else
    return false;
#endif
}
