#include "report/run_checks.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "files/errors.h"
#include "interface/AECLIB.h"

namespace {

// Deeper than anything the tool writes (four levels), shallow enough that no walk runs out of stack.
constexpr int kMaxDepth = 16;
// Sums of sample squares and delays over a run of 2^31 frames stay far below this.
constexpr double kMaxSum = 1e25;
constexpr double kMaxSeconds = 1e9;

std::string Number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

[[noreturn]] void Refuse(const std::string& where, const std::string& what, const std::string& expected)
{
    Fail(ExitCode::Input, where + " is " + what + ", expected " + expected);
}

// Every number finite (an overflowing literal such as 1e999 reads as infinity) and no nesting
// deeper than kMaxDepth; walked with a stack of its own, as the input decides the depth.
void CheckNumbersAndDepth(const Json& run)
{
    std::vector<std::pair<const Json*, int>> pending{{&run, 0}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (value->is_number_float() && !std::isfinite(value->get<double>()))
            Fail(ExitCode::Input, "a number beyond the range of a double (" + Number(value->get<double>()) +
                                      ") is not a figure the tool writes");
        if (!value->is_structured())
            continue;
        if (depth >= kMaxDepth)
            Fail(ExitCode::Input, "nested more than " + std::to_string(kMaxDepth) + " levels deep, not a run");
        for (const Json& child : *value)
            pending.emplace_back(&child, depth + 1);
    }
}

const Json& Object(const Json& parent, const std::string& key, const std::string& where)
{
    const Json* v = Member(parent, key);
    if (v == nullptr)
        Fail(ExitCode::Input, "the run's JSON has no \"" + key + "\" (written by an older echocancel?)");
    if (!v->is_object())
        Refuse(where + key, v->type_name() + std::string(""), "an object");
    return *v;
}

// A number member, when present, within [lo, hi] (and whole if asked).
void Range(const Json& parent, const std::string& key, const std::string& where, double lo, double hi,
           bool whole = false)
{
    const Json* v = Member(parent, key);
    if (v == nullptr || v->is_null())
        return;
    if (!v->is_number())
        Refuse(where + key, v->type_name() + std::string(""), "a number");
    const double x = v->get<double>();
    if (x < lo || x > hi || (whole && x != std::floor(x)))
        Refuse(where + key, Number(x), std::string(whole ? "a whole number " : "") + Number(lo) + ".." + Number(hi));
}

// Numbers within [lo, hi] (nulls, the tool's gaps, pass), with a limit on their total.
void Numbers(const Json& array, const std::string& where, double lo, double hi, bool whole, double most = INFINITY)
{
    if (!array.is_array())
        Refuse(where, array.type_name() + std::string(""), "an array");
    double total = 0;
    for (size_t i = 0; i < array.size(); ++i) {
        const Json& item = array[i];
        if (item.is_null())
            continue;
        if (!item.is_number())
            Refuse(where + "[" + std::to_string(i) + "]", item.type_name() + std::string(""), "a number");
        const double x = item.get<double>();
        if (x < lo || x > hi || (whole && x != std::floor(x)))
            Refuse(where + "[" + std::to_string(i) + "]", Number(x),
                   std::string(whole ? "a whole number " : "") + Number(lo) + ".." + Number(hi));
        total += x;
    }
    if (total > most)
        Refuse(where, "adding up to " + Number(total), "at most " + Number(most) + " in all");
}

// An array member, when present, checked as Numbers.
void Column(const Json& parent, const std::string& key, const std::string& where, double lo, double hi, bool whole,
            double most = INFINITY)
{
    if (const Json* v = Member(parent, key))
        Numbers(*v, where + key, lo, hi, whole, most);
}

}  // namespace

void CheckRunData(const Json& run)
{
    if (!run.is_object())
        Fail(ExitCode::Input, "not a run written by echocancel process --json");
    CheckNumbersAndDepth(run);

    const Json& report = Object(run, "report", "");
    const Json& rates = Object(run, "rates", "");
    const Json* processing = Member(rates, "processing");
    if (processing == nullptr || !processing->is_number() ||
        (processing->get<double>() != 8000 && processing->get<double>() != 16000))
        Refuse("rates.processing", processing != nullptr && processing->is_number() ? Number(processing->get<double>())
                                                                                    : std::string("missing"),
               "8000 or 16000 (Hz)");
    Range(rates, "input", "rates.", 1, 768000);
    Range(rates, "output", "rates.", 1, 768000);

    const Json& summary = Object(run, "summary", "");
    Range(summary, "durationSeconds", "summary.", 0, kMaxSeconds);
    const Json& delay = Object(run, "delay", "");
    Range(delay, "usedMs", "delay.", 0, kAecMaxDelayMs);
    Object(run, "files", "");

    Range(report, "framesPerColumn", "report.", 1, INT_MAX, true);
    Range(report, "framesPerBin", "report.", 1, INT_MAX, true);
    for (const char* envelope : {"farMin", "farMax", "nearMin", "nearMax", "outMin", "outMax"})
        Column(report, envelope, "report.", -32768, 32767, true);
    Range(report, "heatSeconds", "report.", 1e-3, kMaxSeconds);
    Range(report, "finalQueueMs", "report.", 0, kMaxSeconds);
    Range(report, "finalFarDelayMs", "report.", 0, kMaxSeconds);
    Column(report, "heatStart", "report.", 0, kMaxSeconds, false);
    Column(run, "finalTaps", "", -kMaxSum, kMaxSum, false);

    // Counts are held as int and merged bin into bin: their totals must fit one.
    const Json& bins = Object(report, "bins", "report.");
    Column(bins, "t", "report.bins.", 0, kMaxSeconds, false);
    for (const char* count : {"frames", "processedFrames", "farActiveFrames", "farOnlyFrames", "talk1", "talk2", "talk3",
                              "talk4", "suppressed", "subBlocks", "peakDoubleTalkFrames", "adaptFrames"})
        Column(bins, count, "report.bins.", 0, INT_MAX, true, INT_MAX);
    for (const char* sum : {"nearEnergy", "outEnergy", "farEnergy", "farOnlyNear", "farOnlyOut", "farDelaySum",
                            "queueSum", "filterEnergy"})
        Column(bins, sum, "report.bins.", 0, kMaxSum, false, kMaxSum);
    // Kept since the delay can be tracked (absent in runs saved before); -1 once merged with such a bin.
    Column(bins, "reportedDelaySum", "report.bins.", -1, kMaxSum, false, kMaxSum);

    // The heat map is drawn cell by cell over the first column's height: every column must have it.
    if (const Json* heat = Member(report, "heat"); heat != nullptr) {
        if (!heat->is_array())
            Refuse("report.heat", heat->type_name() + std::string(""), "an array");
        const size_t rows = heat->empty() ? 0 : (*heat)[0].size();
        for (size_t c = 0; c < heat->size(); ++c) {
            const std::string where = "report.heat[" + std::to_string(c) + "]";
            const Json& column = (*heat)[c];
            if (!column.is_array() || column.size() != rows)
                Refuse(where, column.is_array() ? std::to_string(column.size()) + " rows" : column.type_name(),
                       std::to_string(rows) + " rows, as the first column");
            Numbers(column, where, 0, kMaxSum, false);
        }
    }
}
