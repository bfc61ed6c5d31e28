// Soak: an hour (by default) of 16000 Hz audio through one instance, cycling through the hostile
// situations of the robustness tests every half minute. Reports whether every float of the state
// stayed finite, whether the filter energy stayed within 0.001..30, the heap allocations made inside
// the canceller's calls and the resident memory at the start and the end.
//
//   echocancel_soak [--minutes N] [--segment-seconds S]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "AECLIB.h"
#include "allocation_counter.h"
#include "support/hostile_scenarios.h"
#include "instance/aec_state_finite.h"

namespace {

// Returns the VmRSS figure the kernel reports for this process, or -1 where the file cannot be
// opened or has no such line. The six characters of the label are cut off; std::stol then skips
// the blanks and stops at the unit.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

struct Options {
    double minutes = 60.0;
    double segmentSeconds = 30.0;
};

// Options come in name and value pairs: the extra ++i consumes the value, so a name in last place
// is rejected before it is even recognised. Text that std::stod cannot convert throws too, and
// main catches it like the other errors.
Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            throw std::invalid_argument("missing value after " + std::string(arg));
        if (arg == "--minutes")
            o.minutes = std::stod(argv[++i]);
        else if (arg == "--segment-seconds")
            o.segmentSeconds = std::stod(argv[++i]);
        else
            throw std::invalid_argument("unknown option " + std::string(arg));
    }
    // The 0.01 s floor is one frame: anything shorter would truncate segmentFrames to 0, and the
    // loop in Soak divides by it.
    if (o.minutes <= 0 || o.segmentSeconds < 0.01)
        throw std::invalid_argument("minutes and segment length must be positive");
    return o;
}

// Owns one canceller for the length of a scope, so Release also runs when Soak leaves by an
// exception. Copying is deleted because two owners would release the same object twice.
class Instance {
public:
    Instance() : aec_(GetAECObject())
    {
        if (aec_ == nullptr)
            throw std::bad_alloc();
    }
    ~Instance() { aec_->Release(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    AECLIB* operator->() const { return aec_; }
    AECLIB* get() const { return aec_; }

private:
    AECLIB* aec_;
};

int Soak(const Options& o)
{
    constexpr int16_t kRate = 16000;
    constexpr int kLength = kRate / 100;
    const int64_t frames = static_cast<int64_t>(o.minutes * 60.0 * 100.0);
    const int64_t segmentFrames = static_cast<int64_t>(o.segmentSeconds * 100.0);
    // A tenth of the run, capped at one minute: 60 minutes is 360000 frames and gives 6000, 5
    // minutes is 30000 frames and gives 3000.
    const int64_t settleFrames = std::min<int64_t>(frames / 10, 6000);  // resident memory is taken after this

    Instance aec;
    if (aec->Init(kRate) != 0)
        throw std::runtime_error("Init failed");

    hostile::Frames f;
    std::vector<int16_t> out(kLength);
    // The harness's own buffers reach their largest size here (a burst of 20 far-end frames), before
    // any memory is measured.
    hostile::MakeFrames(hostile::Scenario::FarBursts, kRate, 13, f);
    // The result is dropped: this first call gets the stream's and string's own first-use memory
    // taken before the reading that counts.
    ResidentKiB();
    uint64_t outputHash = 1469598103934665603ull;
    uint64_t resultErrors = 0;
    uint64_t allocationsInside = 0;  // heap allocations made by the canceller's calls
    int64_t firstNonFinite = -1;
    const char* nonFiniteField = nullptr;
    int64_t energyOutside = 0;
    bool energyInRange = false;
    long residentStart = -1;

    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < frames; ++i) {
        if (i == settleFrames)
            residentStart = ResidentKiB();
        // With 30 s segments of 3000 frames, frame 7000 is in segment 2, a plain call, and frame
        // 10000 in segment 3, which takes entry 1 of kAllScenarios. The modulo starts the list
        // again when it runs out.
        const int64_t segment = i / segmentFrames;
        // Every other segment is a plain call; the others step through the hostile situations.
        const hostile::Scenario s = segment % 2 == 0
                                        ? hostile::Scenario::NearToneBackground
                                        : hostile::kAllScenarios[(segment / 2) % std::size(hostile::kAllScenarios)];
        hostile::MakeFrames(s, kRate, i, f);
        {
            // The two readings enclose only the canceller's calls; MakeFrames before them and the
            // state scan after them may allocate without being counted.
            const uint64_t allocationsBefore = bench::AllocationCount();
            for (size_t b = 0; b < f.far.size(); ++b)
                resultErrors += aec->PutFarEnd(f.far[b].data(), kLength, f.farTags[b]) != 0;
            // A delay outside 10..1100 must be answered with -2, so a 0 there counts as an error
            // just as a failure on a valid delay does.
            const int32_t expected = f.delayMs < 10 || f.delayMs > 1100 ? -2 : 0;
            resultErrors += aec->ProcessNearEnd(f.near.data(), out.data(), kLength, f.delayMs) != expected;
            allocationsInside += bench::AllocationCount() - allocationsBefore;
        }
        // The cast keeps a negative sample to 16 bits instead of sign-extending it over the whole
        // hash. The multiplication makes the order of samples matter.
        for (const int16_t v : out)
            outputHash = (outputHash ^ static_cast<uint16_t>(v)) * 1099511628211ull;
        // Only the first bad frame and its field are kept; the scan is skipped from then on.
        if (firstNonFinite < 0) {
            if (const char* field = FirstNonFiniteField(aec.get())) {
                firstNonFinite = i;
                nonFiniteField = field;
            }
        }
        float energy = 0.0f;
        aec->GetFilterEnergy(&energy);
        const bool within = energy >= 0.001f && energy <= 30.0f;
        // Frames count as outside only once the energy has been in range, so the start from an
        // unadapted filter is not held against it: 0, 0.2, 35 counts one. A NaN fails both
        // comparisons and is outside too.
        energyOutside += energyInRange && !within;
        energyInRange = energyInRange || within;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long residentEnd = ResidentKiB();

    std::printf("soak: %.1f min of 16000 Hz audio (%lld frames) in %.1f s, %.0fx real time\n", o.minutes,
                static_cast<long long>(frames), seconds, o.minutes * 60.0 / seconds);
    std::printf("  state finite:            %s\n",
                firstNonFinite < 0 ? "yes" : ("NO, " + std::string(nonFiniteField) + " at frame " +
                                              std::to_string(firstNonFinite)).c_str());
    std::printf("  filter energy 0.001..30: %s\n", energyOutside == 0 ? "yes" : "NO");
    std::printf("  result codes as documented: %s\n", resultErrors == 0 ? "yes" : "NO");
    std::printf("  allocations inside the canceller: %llu\n", static_cast<unsigned long long>(allocationsInside));
    std::printf("  resident memory: %ld KiB after %lld frames, %ld KiB at the end\n", residentStart,
                static_cast<long long>(settleFrames), residentEnd);
    std::printf("  output hash: %016llx\n", static_cast<unsigned long long>(outputHash));
    // Resident memory may not grow by even 1 KiB after the settling point. Speed and output hash
    // are printed but do not affect the verdict.
    const bool ok = firstNonFinite < 0 && energyOutside == 0 && resultErrors == 0 && allocationsInside == 0 &&
                    residentEnd <= residentStart;
    std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

}  // namespace

// Exit status is 0 for a pass, 1 for a failed soak and 2 when the options or the set-up threw.
int main(int argc, char** argv)
{
    try {
        return Soak(ParseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echocancel_soak: %s\n", e.what());
        return 2;
    }
}
