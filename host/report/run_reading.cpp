/*
 * Reads a saved run's JSON into the bins and number lists the plots use. ReadBins takes the column
 * arrays under "bins" and turns them into one StatsBin per time entry, and Regroup then merges
 * neighbours down to a number that can be drawn. Missing or null figures are tolerated and become
 * NaN, 0 or -1 depending on the reader, while Need stops the run with an input error when a
 * required member is absent.
 */
#include "report/run_reading.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "files/errors.h"
#include "analysis/report_data.h"

// Entries that are not numbers become NaN instead of being dropped, so index i still means the
// same bin or column in each array read this way.
std::vector<double> Numbers(const Json* array)
{
    std::vector<double> out;
    if (array == nullptr || !array->is_array())
        return out;
    out.reserve(array->size());
    for (const Json& v : *array)
        out.push_back(v.is_number() ? v.get<double>() : NAN);
    return out;
}

const Json& Need(const Json& parent, const char* key)
{
    const Json* v = Member(parent, key);
    if (v == nullptr)
        Fail(ExitCode::Input, std::string("the run's JSON has no \"") + key + "\" (written by an older echocancel?)");
    return *v;
}

std::vector<StatsBin> ReadBins(const Json& report)
{
    const Json& b = Need(report, "bins");
    const std::vector<double> t = Numbers(Member(b, "t")), frames = Numbers(Member(b, "frames")),
                              processed = Numbers(Member(b, "processedFrames")), near = Numbers(Member(b, "nearEnergy")),
                              out = Numbers(Member(b, "outEnergy")), far = Numbers(Member(b, "farEnergy")),
                              active = Numbers(Member(b, "farActiveFrames")), only = Numbers(Member(b, "farOnlyFrames")),
                              onlyNear = Numbers(Member(b, "farOnlyNear")), onlyOut = Numbers(Member(b, "farOnlyOut")),
                              delay = Numbers(Member(b, "farDelaySum")), queue = Numbers(Member(b, "queueSum")),
                              reported = Numbers(Member(b, "reportedDelaySum")),
                              energy = Numbers(Member(b, "filterEnergy")), suppressed = Numbers(Member(b, "suppressed")),
                              subBlocks = Numbers(Member(b, "subBlocks")), pdt = Numbers(Member(b, "peakDoubleTalkFrames")),
                              adapt = Numbers(Member(b, "adaptFrames"));
    std::array<std::vector<double>, 4> talk;
    for (int s = 0; s < 4; ++s)
        talk[s] = Numbers(Member(b, ("talk" + std::to_string(s + 1)).c_str()));
    // The "t" column alone decides how many bins there are: extra entries in other columns are
    // ignored, and without "t" the result is empty.
    std::vector<StatsBin> bins(t.size());
    // A column that is absent, too short or holds a null counts as 0 here, which also keeps NaN
    // away from the int casts below.
    auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() && std::isfinite(v[i]) ? v[i] : 0.0; };
    for (size_t i = 0; i < t.size(); ++i) {
        StatsBin& s = bins[i];
        s.startSeconds = at(t, i);
        s.frames = static_cast<int>(at(frames, i));
        s.processedFrames = static_cast<int>(at(processed, i));
        s.nearEnergy = at(near, i);
        s.outEnergy = at(out, i);
        s.farEnergy = at(far, i);
        s.farActiveFrames = static_cast<int>(at(active, i));
        s.farOnlyFrames = static_cast<int>(at(only, i));
        s.farOnlyNear = at(onlyNear, i);
        s.farOnlyOut = at(onlyOut, i);
        s.farDelaySum = at(delay, i);
        s.queueSum = at(queue, i);
        // Runs saved before the reported delay was kept per bin have none: -1 says so.
        s.reportedDelaySum = i < reported.size() && std::isfinite(reported[i]) ? reported[i] : -1.0;
        s.filterEnergy = static_cast<float>(at(energy, i));
        for (int k = 0; k < 4; ++k)
            s.talkStates[k] = static_cast<int>(at(talk[k], i));
        s.suppressed = static_cast<int>(at(suppressed, i));
        s.subBlocks = static_cast<int>(at(subBlocks, i));
        s.peakDoubleTalkFrames = static_cast<int>(at(pdt, i));
        s.adaptFrames = static_cast<int>(at(adapt, i));
    }
    return bins;
}

std::vector<StatsBin> Regroup(const std::vector<StatsBin>& bins, size_t most)
{
    if (bins.size() <= most)
        return bins;
    // Rounded up so the limit holds: 2000 bins with most = 960 give groups of 3, so 667 bins, the
    // last merged from only 2. The limit must not be 0, as it is the divisor.
    const size_t per = (bins.size() + most - 1) / most;
    std::vector<StatsBin> out;
    for (size_t i = 0; i < bins.size(); i += per) {
        StatsBin merged = bins[i];
        for (size_t j = i + 1; j < std::min(bins.size(), i + per); ++j)
            MergeBins(merged, bins[j]);
        out.push_back(merged);
    }
    return out;
}

double Share(int part, int whole) { return whole > 0 ? static_cast<double>(part) / whole : 0.0; }

std::string Shown(const std::string& text)
{
    constexpr size_t kKept = 240;  // bytes at each end; a few lines of the header table
    // The extra 64 bytes mean a cut drops at least 65, more than the note replacing them takes. A
    // 1000-byte ASCII text keeps 240 at each end and reports 520 not shown.
    if (text.size() <= 2 * kKept + 64)
        return text;
    // Cut at character boundaries, so the page stays valid UTF-8.
    size_t head = kKept;
    // UTF-8 continuation bytes have the form 10xxxxxx. The head moves back and the tail forward,
    // so a character split by either cut is left out whole and counted in the note.
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80)
        --head;
    size_t tail = text.size() - kKept;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80)
        ++tail;
    std::string shown(text, 0, head);
    shown += " ... (";
    shown += std::to_string(tail - head);
    shown += " bytes not shown) ... ";
    shown.append(text, tail, std::string::npos);
    return shown;
}
