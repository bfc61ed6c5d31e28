// Compares the C runtime's log and sin with the portable implementation on the arguments the two
// comfort-noise generators actually produce, on whichever platform it is built for.
//
//   runtime_math_check ci DUMP          representative and hard arguments (a few hundred thousand):
//                                       per set the runtime's mismatches against the portable results
//                                       and digests of both; the runtime's results go to DUMP. Where
//                                       quad precision is available both are checked against the
//                                       correctly rounded result, and a wrong portable one fails
//   runtime_math_check compare A B      per set, how many results differ between two DUMP files
//   runtime_math_check fastpath [THREADS]
//                                       every argument of all three sets: PortableLog and PortableSine
//                                       (fast path, else double-double) against the double-double
//                                       evaluation alone; mismatches (must be 0), fast-path hit rate
//                                       and nanoseconds per call of both
//   runtime_math_check sweep SET [THREADS]
//                                       every argument of SET (log-seeded, sin-seeded or log-shared):
//                                       runtime mismatches, the digest of the portable results and the
//                                       arguments closest to a rounding boundary; where quad precision
//                                       is available each mismatch is settled against it
//
// The exhaustive sweep takes minutes per set and is run by hand, e.g.
//   build/runtime_math_check sweep log-seeded 16
//   wine build-win64/runtime_math_check.exe sweep log-seeded 16
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(ECHOCANCEL_HAVE_QUADMATH)
#include <quadmath.h>
#endif

#include "dsp/portable_math.h"

namespace {

enum class Function { Log, Sine };

struct ArgumentSet {
    std::string name;
    Function function;
    std::vector<double> arguments;
};

// The generators' arguments, formed exactly as the synthesis forms them.
double SeededLogArgument(uint32_t u1) { return (u1 + 0.5) * 0x1p-31; }
double SeededSineArgument(uint32_t u2) { return u2 * 2.9258361585438252e-09; }
float SharedUniform(uint32_t u) { return static_cast<float>(2.0 * u * 3.0518509447574615e-05 - 1.0); }
double SharedLogArgument(float p, float q) { return static_cast<double>(p) * p + static_cast<double>(q) * q; }

uint32_t SeedNext(uint32_t seed) { return (seed * 69069u + 1u) & 0x7FFFFFFFu; }

// Arguments closest to a rounding boundary, found by the exhaustive sweep, plus the ends of each range.
constexpr uint32_t kHardSeededLog[] = {0u, 1u, 2u, 0x7FFFFFFFu, 0x40000000u, 0x3FFFFFFFu,
#include "hard_cases_log_seeded.inc"
};
constexpr uint32_t kHardSeededSine[] = {0u, 1u, 0x7FFFFFFFu, 0x20000000u, 0x40000000u, 0x60000000u,
#include "hard_cases_sin_seeded.inc"
};
constexpr uint32_t kHardSharedLog[][2] = {{16383u, 16384u}, {16384u, 16384u}, {0u, 16384u}, {1u, 16383u},
#include "hard_cases_log_shared.inc"
};

std::vector<ArgumentSet> CiSets()
{
    std::vector<ArgumentSet> sets;
    constexpr int kCount = 100000;

    // The seed walk from its initial value 777: u1 and u2 alternate.
    ArgumentSet seededLog{"log-seeded", Function::Log, {}};
    ArgumentSet seededSine{"sin-seeded", Function::Sine, {}};
    uint32_t seed = 777;
    for (int i = 0; i < kCount; ++i) {
        seed = SeedNext(seed);
        seededLog.arguments.push_back(SeededLogArgument(seed));
        seed = SeedNext(seed);
        seededSine.arguments.push_back(SeededSineArgument(seed));
    }
    // An even spread over the whole range, which reaches the small arguments the walk rarely visits.
    for (uint32_t i = 0; i < kCount; ++i) {
        const uint32_t u = static_cast<uint32_t>((static_cast<uint64_t>(i) * 0x7FFFFFFFu) / (kCount - 1));
        seededLog.arguments.push_back(SeededLogArgument(u));
        seededSine.arguments.push_back(SeededSineArgument(u));
    }
    for (const uint32_t u : kHardSeededLog)
        seededLog.arguments.push_back(SeededLogArgument(u));
    for (const uint32_t u : kHardSeededSine)
        seededSine.arguments.push_back(SeededSineArgument(u));

    // The polar method's accepted pairs from the uniform generator's first state, then pairs of a
    // different generator spread over all of [-1, 1]^2.
    ArgumentSet sharedLog{"log-shared", Function::Log, {}};
    uint32_t state = 1;
    auto rand15 = [&state] {
        state = state * 214013u + 2531011u;
        return (state >> 16) & 0x7FFFu;
    };
    while (sharedLog.arguments.size() < kCount) {
        const float p = SharedUniform(rand15());
        const float q = SharedUniform(rand15());
        const double s = SharedLogArgument(p, q);
        if (s < 1.0)
            sharedLog.arguments.push_back(s);
    }
    uint32_t other = 12345;
    while (sharedLog.arguments.size() < 2 * kCount) {
        other = SeedNext(other);
        const float p = SharedUniform(other >> 16);
        other = SeedNext(other);
        const float q = SharedUniform(other >> 16);
        const double s = SharedLogArgument(p, q);
        if (s < 1.0)
            sharedLog.arguments.push_back(s);
    }
    for (const auto& pq : kHardSharedLog)
        sharedLog.arguments.push_back(SharedLogArgument(SharedUniform(pq[0]), SharedUniform(pq[1])));

    sets.push_back(std::move(seededLog));
    sets.push_back(std::move(seededSine));
    sets.push_back(std::move(sharedLog));
    return sets;
}

double Runtime(Function f, double x) { return f == Function::Log ? std::log(x) : std::sin(x); }
double Public(Function f, double x) { return f == Function::Log ? PortableLog(x) : PortableSine(x); }
DoubleDouble Portable(Function f, double x)
{
    return f == Function::Log ? PortableLogExtended(x) : PortableSineExtended(x);
}

struct Digest {
    uint64_t value = 0xcbf29ce484222325ull;  // FNV-1a over the bytes of each result
    void Add(double d)
    {
        uint64_t bits = std::bit_cast<uint64_t>(d);
        for (int i = 0; i < 8; ++i) {
            value ^= (bits >> (8 * i)) & 0xFF;
            value *= 0x100000001b3ull;
        }
    }
};

// Distance of the double-double value from the nearest rounding boundary, in units of the result.
double BoundaryDistance(DoubleDouble v)
{
    if (v.hi == 0.0 || !std::isfinite(v.hi))
        return 1.0;
    const double neighbour = std::nextafter(v.hi, v.lo >= 0.0 ? INFINITY : -INFINITY);
    const double halfUlp = std::fabs(neighbour - v.hi) * 0.5;
    return (halfUlp - std::fabs(v.lo)) / std::fabs(v.hi);
}

#if defined(ECHOCANCEL_HAVE_QUADMATH)
// Correctly rounded result from quad precision; false when even that lies too close to a boundary.
bool CorrectlyRounded(Function f, double x, double& out)
{
    const __float128 q = f == Function::Log ? logq(x) : sinq(x);
    out = static_cast<double>(q);
    const __float128 up = (static_cast<__float128>(out) + std::nextafter(out, INFINITY)) / 2;
    const __float128 down = (static_cast<__float128>(out) + std::nextafter(out, -INFINITY)) / 2;
    const __float128 distance = std::min(fabsq(q - up), fabsq(q - down));
    return distance > fabsq(q) * static_cast<__float128>(0x1p-104);
}
#endif

void WriteDump(const std::string& path, const std::vector<double>& values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<double> ReadDump(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> values(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    return values;
}

int RunCi(const std::string& dumpPath)
{
    std::vector<double> dump;
    long portableWrongTotal = 0;
    for (const ArgumentSet& set : CiSets()) {
        Digest portableDigest, runtimeDigest;
        long mismatches = 0;
        long portableWrong = 0;
        long fastSlowMismatches = 0;
        [[maybe_unused]] long runtimeWrong = 0, undecided = 0;
        for (const double x : set.arguments) {
            // What the library computes (fast path first), which must equal the double-double result.
            const double portable = Public(set.function, x);
            if (std::bit_cast<uint64_t>(portable) != std::bit_cast<uint64_t>(Portable(set.function, x).hi)) {
                ++fastSlowMismatches;
                std::printf("  fast path differs from double-double %s at %a\n", set.name.c_str(), x);
            }
            const double runtime = Runtime(set.function, x);
            portableDigest.Add(portable);
            runtimeDigest.Add(runtime);
            dump.push_back(runtime);
            if (std::bit_cast<uint64_t>(portable) != std::bit_cast<uint64_t>(runtime))
                ++mismatches;
#if defined(ECHOCANCEL_HAVE_QUADMATH)
            double reference;
            if (!CorrectlyRounded(set.function, x, reference)) {
                ++undecided;
                continue;
            }
            if (std::bit_cast<uint64_t>(portable) != std::bit_cast<uint64_t>(reference)) {
                ++portableWrong;
                std::printf("  portable %s not correctly rounded at %a\n", set.name.c_str(), x);
            }
            runtimeWrong += std::bit_cast<uint64_t>(runtime) != std::bit_cast<uint64_t>(reference);
#endif
        }
        std::printf("%s arguments=%zu runtime-mismatches=%ld portable-digest=%016llx runtime-digest=%016llx "
                    "fast-slow-mismatches=%ld\n",
                    set.name.c_str(), set.arguments.size(), mismatches,
                    static_cast<unsigned long long>(portableDigest.value),
                    static_cast<unsigned long long>(runtimeDigest.value), fastSlowMismatches);
#if defined(ECHOCANCEL_HAVE_QUADMATH)
        std::printf("%s against quad precision: portable-wrong=%ld runtime-wrong=%ld undecided=%ld\n",
                    set.name.c_str(), portableWrong, runtimeWrong, undecided);
#endif
        portableWrongTotal += portableWrong + fastSlowMismatches;
    }
    WriteDump(dumpPath, dump);
    return portableWrongTotal == 0 ? 0 : 1;
}

int RunCompare(const std::string& a, const std::string& b)
{
    const std::vector<double> first = ReadDump(a);
    const std::vector<double> second = ReadDump(b);
    size_t offset = 0;
    for (const ArgumentSet& set : CiSets()) {
        const size_t n = set.arguments.size();
        if (first.size() < offset + n || second.size() < offset + n)
            throw std::runtime_error("dump files are shorter than the argument sets");
        long differences = 0;
        for (size_t i = offset; i < offset + n; ++i)
            differences += std::bit_cast<uint64_t>(first[i]) != std::bit_cast<uint64_t>(second[i]);
        std::printf("%s arguments=%zu runtimes-differ=%ld\n", set.name.c_str(), n, differences);
        offset += n;
    }
    return 0;
}

// ---- Exhaustive sweep -----------------------------------------------------------------------------

struct SweepSpace {
    Function function;
    uint64_t size;
    // Argument number i, or false when it is not one the generator uses (a rejected pair).
    bool (*argument)(uint64_t i, double& x);
};

bool SeededLogAt(uint64_t i, double& x)
{
    x = SeededLogArgument(static_cast<uint32_t>(i));
    return true;
}
bool SeededSineAt(uint64_t i, double& x)
{
    x = SeededSineArgument(static_cast<uint32_t>(i));
    return true;
}
bool SharedLogAt(uint64_t i, double& x)
{
    x = SharedLogArgument(SharedUniform(static_cast<uint32_t>(i >> 15)), SharedUniform(static_cast<uint32_t>(i & 0x7FFF)));
    return x < 1.0;
}

struct Closest {
    double distance;
    uint64_t index;
    double x;
};

struct ChunkResult {
    uint64_t digest = 0;
    uint64_t checked = 0;
    uint64_t mismatches = 0;
    std::vector<uint64_t> mismatchIndices;  // kept up to a bound, for the quad check
    std::vector<Closest> closest;
};

constexpr size_t kClosestKept = 6;
constexpr size_t kMismatchesKept = 1 << 16;  // more than any chunk has, so all are settled

// Several pairs give the same sum of squares; each argument is listed once.
void KeepClosest(std::vector<Closest>& list, Closest c)
{
    for (const Closest& kept : list)
        if (kept.x == c.x)
            return;
    list.push_back(c);
    std::sort(list.begin(), list.end(), [](Closest a, Closest b) { return a.distance < b.distance; });
    if (list.size() > kClosestKept)
        list.pop_back();
}

ChunkResult SweepChunk(const SweepSpace& space, uint64_t begin, uint64_t end)
{
    ChunkResult r;
    Digest digest;
    double worstKept = INFINITY;
    for (uint64_t i = begin; i < end; ++i) {
        double x;
        if (!space.argument(i, x))
            continue;
        ++r.checked;
        const DoubleDouble portable = Portable(space.function, x);
        digest.Add(portable.hi);
        if (std::bit_cast<uint64_t>(portable.hi) != std::bit_cast<uint64_t>(Runtime(space.function, x))) {
            ++r.mismatches;
            if (r.mismatchIndices.size() < kMismatchesKept)
                r.mismatchIndices.push_back(i);
        }
        const double distance = BoundaryDistance(portable);
        if (distance < worstKept || r.closest.size() < kClosestKept) {
            KeepClosest(r.closest, {distance, i, x});
            worstKept = r.closest.back().distance;
        }
    }
    r.digest = digest.value;
    return r;
}

int RunSweep(const std::string& name, int threads)
{
    SweepSpace space;
    if (name == "log-seeded")
        space = {Function::Log, 1ull << 31, SeededLogAt};
    else if (name == "sin-seeded")
        space = {Function::Sine, 1ull << 31, SeededSineAt};
    else if (name == "log-shared")
        space = {Function::Log, 1ull << 30, SharedLogAt};
    else
        throw std::runtime_error("unknown set " + name + " (log-seeded, sin-seeded, log-shared)");

    constexpr uint64_t kChunk = 1ull << 22;
    const uint64_t chunks = space.size / kChunk;
    std::vector<ChunkResult> results(chunks);
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t)
        pool.emplace_back([&] {
            for (uint64_t c; (c = next++) < chunks;)
                results[c] = SweepChunk(space, c * kChunk, (c + 1) * kChunk);
        });
    for (std::thread& t : pool)
        t.join();

    Digest total;
    uint64_t checked = 0, mismatches = 0;
    std::vector<uint64_t> mismatchIndices;
    std::vector<Closest> closest;
    for (const ChunkResult& r : results) {
        total.Add(std::bit_cast<double>(r.digest));
        checked += r.checked;
        mismatches += r.mismatches;
        mismatchIndices.insert(mismatchIndices.end(), r.mismatchIndices.begin(), r.mismatchIndices.end());
        for (const Closest c : r.closest)
            KeepClosest(closest, c);
    }
    std::printf("%s arguments=%llu runtime-mismatches=%llu portable-digest=%016llx\n", name.c_str(),
                static_cast<unsigned long long>(checked), static_cast<unsigned long long>(mismatches),
                static_cast<unsigned long long>(total.value));
    for (const Closest c : closest) {
        double x;
        space.argument(c.index, x);
        std::printf("  closest to a boundary: index %llu (%a) distance %.3g result %a\n",
                    static_cast<unsigned long long>(c.index), x, c.distance, Portable(space.function, x).hi);
    }
#if defined(ECHOCANCEL_HAVE_QUADMATH)
    // Settle the mismatches kept and the closest cases against quad precision.
    long portableWrong = 0, runtimeRight = 0, undecided = 0;
    auto settle = [&](uint64_t index, bool isMismatch) {
        double x, reference;
        space.argument(index, x);
        if (!CorrectlyRounded(space.function, x, reference)) {
            ++undecided;
            return;
        }
        if (Portable(space.function, x).hi != reference) {
            ++portableWrong;
            std::printf("  portable not correctly rounded at %a\n", x);
        }
        if (isMismatch && Runtime(space.function, x) == reference)
            ++runtimeRight;
    };
    for (const uint64_t i : mismatchIndices)
        settle(i, true);
    for (const Closest c : closest)
        settle(c.index, false);
    std::printf("  quad check of %zu mismatches and %zu closest cases: portable wrong %ld, runtime right %ld, "
                "undecided %ld\n", mismatchIndices.size(), closest.size(), portableWrong, runtimeRight, undecided);
#endif
    return 0;
}


// ---- Fast path against the double-double evaluation ----------------------------------------------
// Also the batched logarithm and sine, which must give the same bits.

struct FastChunk {
    uint64_t checked = 0;
    uint64_t hits = 0;
    uint64_t mismatches = 0;
    std::vector<double> mismatchArguments;  // the first few
};

FastChunk FastChunkCheck(const SweepSpace& space, uint64_t begin, uint64_t end)
{
    FastChunk r;
    const bool isLog = space.function == Function::Log;
    // The batched form (four lanes at a time where the processor allows) on the same arguments.
    constexpr int32_t kBatch = 256;
    double batch[kBatch], batchSlow[kBatch], batchOut[kBatch];
    int32_t batched = 0;
    auto flush = [&] {
        if (isLog)
            PortableLogMany(batch, batchOut, batched);
        else
            PortableSineMany(batch, batchOut, batched);
        for (int32_t k = 0; k < batched; ++k)
            if (std::bit_cast<uint64_t>(batchOut[k]) != std::bit_cast<uint64_t>(batchSlow[k])) {
                ++r.mismatches;
                if (r.mismatchArguments.size() < 8)
                    r.mismatchArguments.push_back(batch[k]);
            }
        batched = 0;
    };
    for (uint64_t i = begin; i < end; ++i) {
        double x;
        if (!space.argument(i, x))
            continue;
        ++r.checked;
        double fast;
        const bool hit = isLog ? PortableLogFast(x, fast) : PortableSineFast(x, fast);
        const uint64_t slow = std::bit_cast<uint64_t>(Portable(space.function, x).hi);
        r.hits += hit;
        const bool wrong = (hit && std::bit_cast<uint64_t>(fast) != slow) ||
                           std::bit_cast<uint64_t>(Public(space.function, x)) != slow;
        if (wrong) {
            ++r.mismatches;
            if (r.mismatchArguments.size() < 8)
                r.mismatchArguments.push_back(x);
        }
        batch[batched] = x;
        batchSlow[batched++] = std::bit_cast<double>(slow);
        if (batched == kBatch)
            flush();
    }
    if (batched > 0)
        flush();
    return r;
}

// Single-threaded nanoseconds per call over a spread of the set's arguments.
template <typename F>
double NanosecondsPerCall(const std::vector<double>& arguments, F f)
{
    double sink = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (const double x : arguments)
        sink += f(x);
    const auto stop = std::chrono::steady_clock::now();
    volatile double keep = sink;
    (void)keep;
    return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(arguments.size());
}

int RunFastPath(int threads)
{
    const struct {
        const char* name;
        SweepSpace space;
    } sets[] = {{"log-seeded", {Function::Log, 1ull << 31, SeededLogAt}},
                {"sin-seeded", {Function::Sine, 1ull << 31, SeededSineAt}},
                {"log-shared", {Function::Log, 1ull << 30, SharedLogAt}}};
    uint64_t totalMismatches = 0;
    for (const auto& set : sets) {
        constexpr uint64_t kChunk = 1ull << 22;
        const uint64_t chunks = set.space.size / kChunk;
        std::vector<FastChunk> results(chunks);
        std::atomic<uint64_t> next{0};
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> pool;
            for (int t = 0; t < std::max(1, threads); ++t)
                pool.emplace_back([&] {
                    for (uint64_t c; (c = next++) < chunks;)
                        results[c] = FastChunkCheck(set.space, c * kChunk, (c + 1) * kChunk);
                });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        FastChunk total;
        for (const FastChunk& r : results) {
            total.checked += r.checked;
            total.hits += r.hits;
            total.mismatches += r.mismatches;
            total.mismatchArguments.insert(total.mismatchArguments.end(), r.mismatchArguments.begin(),
                                           r.mismatchArguments.end());
        }
        totalMismatches += total.mismatches;

        // Timing on every 512th argument (a few million calls).
        std::vector<double> sample;
        for (uint64_t i = 0; i < set.space.size; i += 512) {
            double x;
            if (set.space.argument(i, x))
                sample.push_back(x);
        }
        const Function f = set.space.function;
        const double fastNs = NanosecondsPerCall(sample, [f](double x) { return Public(f, x); });
        const double slowNs = NanosecondsPerCall(sample, [f](double x) { return Portable(f, x).hi; });

        std::printf("%s arguments=%llu mismatches=%llu fast-path-hits=%llu (%.4f%%) fallbacks=%llu "
                    "ns/call fast=%.1f double-double=%.1f (%.0f s)\n",
                    set.name, static_cast<unsigned long long>(total.checked),
                    static_cast<unsigned long long>(total.mismatches), static_cast<unsigned long long>(total.hits),
                    100.0 * static_cast<double>(total.hits) / static_cast<double>(total.checked),
                    static_cast<unsigned long long>(total.checked - total.hits), fastNs, slowNs, seconds);
        for (const double x : total.mismatchArguments)
            std::printf("  mismatch at %a\n", x);
        std::fflush(stdout);
    }
    return totalMismatches == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 2 && args[0] == "ci")
            return RunCi(args[1]);
        if (args.size() == 3 && args[0] == "compare")
            return RunCompare(args[1], args[2]);
        if ((args.size() == 1 || args.size() == 2) && args[0] == "fastpath")
            return RunFastPath(args.size() == 2 ? std::stoi(args[1]) : 1);
        if ((args.size() == 2 || args.size() == 3) && args[0] == "sweep")
            return RunSweep(args[1], args.size() == 3 ? std::stoi(args[2]) : 1);
        std::fprintf(stderr, "usage: runtime_math_check ci DUMP | compare DUMP DUMP | sweep SET [THREADS] | "
                             "fastpath [THREADS]\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "runtime_math_check: %s\n", e.what());
        return 1;
    }
}
