/*
 * Builds the table at the head of the report, turning the run's saved figures into rows of text.
 * Sections reached through Need are used directly, while those reached through Member are tested
 * first, so that a figure a run does not have changes the wording or drops the row. The longer
 * texts, for the delay and the attenuation, are put together piece by piece before they become a
 * row.
 */
#include "report/report_plots.h"
#include "report/run_reading.h"

namespace {

// Name and value pass through Html, but id goes into the markup as it stands, so it must stay a
// fixed word from this code and not come from the run.
std::string Row(const std::string& name, const std::string& id, const std::string& value)
{
    return "<tr><th>" + Html(name) + "</th><td id=\"" + id + "\">" + Html(Shown(value)) + "</td></tr>\n";
}

// A missing key or a value of another type counts as false, where a plain get<bool> would throw on
// the wrong type.
bool True(const Json& object, std::string_view key)
{
    const Json* v = Member(object, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Says which delay was used and where it came from, in up to three parts: the starting delay with
// its origin, the changes made by the tracker, and the true delay if the run has one. A run with
// neither estimate, track nor true delay reads "60 ms (given)".
std::string DelayText(const Json& delay)
{
    std::string text = Fixed(NumberOr(delay, "usedMs"), 0) + " ms";
    // The presence of an estimate alone tells a given delay from an estimated one; an unreliable
    // estimate is still quoted, with its reason, next to the default that was used instead.
    if (const Json* e = Member(delay, "estimate")) {
        const std::string value = Fixed(NumberOr(*e, "delayMs")) + " ms, confidence " + Fixed(NumberOr(*e, "confidence"), 2);
        // Runs saved before the estimate counted its windows have no window counts.
        const std::string windows = Member(*e, "windows") != nullptr
                                        ? ": " + Fixed(NumberOr(*e, "agreeingWindows"), 0) + " of " +
                                              Fixed(NumberOr(*e, "windows"), 0) + " windows agree"
                                        : "";
        if (True(*e, "reliable"))
            text += " (estimated " + value + windows + ")";
        else
            text += " (the default; estimate " + value + ", unreliable: " + TextOr(*e, "reason", "low confidence") + ")";
    } else {
        text += " (given)";
    }
    // An empty array and a missing one differ: empty means that tracking ran and found no path,
    // missing adds no text about tracking.
    if (const Json* track = Member(delay, "track"); track != nullptr && track->is_array()) {
        text += track->empty() ? "; tracked, no path found" : "; tracked, then";
        for (const Json& change : *track)
            text += " " + Fixed(NumberOr(change, "usedMs"), 0) + " ms from " + Fixed(NumberOr(change, "t")) + " s";
    }
    if (Member(delay, "trueDelayMs") != nullptr)
        text += "; true delay " + Fixed(NumberOr(delay, "trueDelayMs")) + " ms";
    return text;
}

}  // namespace

std::string HeaderTable(const Json& run)
{
    const Json& files = Need(run, "files");
    const Json& rates = Need(run, "rates");
    const Json& summary = Need(run, "summary");
    std::string h = "<table class=\"header\">\n";
    h += Row("far end", "far-file", TextOr(files, "far"));
    h += Row("near end", "near-file", TextOr(files, "near"));
    h += Row("output", "out-file", TextOr(files, "out"));
    h += Row("rates", "rates", Fixed(NumberOr(rates, "input"), 0) + " Hz in, " + Fixed(NumberOr(rates, "processing"), 0) +
                                   " Hz processed, " + Fixed(NumberOr(rates, "output"), 0) + " Hz out");
    h += Row("delay used", "delay", DelayText(Need(run, "delay")));
    h += Row("duration", "duration", Fixed(NumberOr(summary, "durationSeconds"), 2) + " s");
    h += Row("speed", "speed", Fixed(NumberOr(summary, "speed"), 0) + "x real time");
    const Json* attenuation = Member(summary, "attenuationDb");
    const Json* echoFound = Member(summary, "echoFound");
    // Explains a missing figure. Only an explicit false in echoFound blames the absent echo; a run
    // without that key gets the other reason. Either text is replaced below once there is a
    // numeric attenuation.
    std::string attenuationText = echoFound != nullptr && echoFound->is_boolean() && !echoFound->get<bool>()
        ? "- (no echo of the far end found in the microphone)"
        : "- (the far end was never active alone)";
    if (attenuation != nullptr && attenuation->is_number()) {
        attenuationText = Fixed(attenuation->get<double>()) + " dB";
        if (const Json* u = Member(summary, "attenuationUncertaintyDb"); u != nullptr && u->is_number())
            attenuationText += " +-" + Fixed(u->get<double>());
        attenuationText += " over " + Fixed(NumberOr(summary, "farOnlySeconds")) + " s of far end alone";
        const Json* linear = Member(summary, "linearAttenuationDb");
        const Json* suppression = Member(summary, "suppressionDb");
        // The split is shown only when both parts are numbers, as one alone would not account for
        // the total.
        if (linear != nullptr && linear->is_number() && suppression != nullptr && suppression->is_number())
            attenuationText += " (linear filter " + Fixed(linear->get<double>()) + " dB, suppression " +
                Fixed(suppression->get<double>()) + " dB)";
        const Json* ceiling = Member(summary, "attenuationCeilingDb");
        // The same 3 dB margin as in the attenuation plot, so that the table and the plot's key
        // carry the note for the same runs: with a ceiling of 40 dB it appears above 37.
        if (ceiling != nullptr && ceiling->is_number() && attenuation->get<double>() > ceiling->get<double>() - 3.0)
            attenuationText += " (the microphone's background allows at most " + Fixed(ceiling->get<double>()) + " dB)";
    }
    h += Row("echo attenuation", "attenuation", attenuationText);
    if (const Json* list = Member(run, "diagnostics"); list != nullptr && list->is_array())
        for (const Json& d : *list)
            if (d.is_object() && d.contains("code") && d["code"].is_string() && d.contains("message") &&
                d["message"].is_string())
                h += Row("diagnostic", "diagnostic",
                         d["code"].get<std::string>() + ": " + d["message"].get<std::string>());
    // Left out entirely, with no placeholder, unless the run holds a number here.
    if (const Json* truth = Member(summary, "trueAttenuationDb"); truth != nullptr && truth->is_number())
        h += Row("true attenuation", "true-attenuation",
                 Fixed(truth->get<double>()) + " dB over the stretches the simulation knows to be far end alone");
    h += Row("final filter energy", "filter-energy", Fixed(NumberOr(summary, "filterEnergy"), 4));
    if (const Json* share = Member(summary, "talkStateShare")) {
        // The shares are fractions of 1 and each is rounded by itself, so the percentages need not
        // add up to 100: three equal thirds show as 33% each.
        h += Row("talk state", "talk-share",
                 "no near speech " + Fixed(100 * NumberOr(*share, "noNearSpeech"), 0) + "%, onset " +
                     Fixed(100 * NumberOr(*share, "nearOnset"), 0) + "%, near speech " +
                     Fixed(100 * NumberOr(*share, "nearSpeech"), 0) + "%, hangover " +
                     Fixed(100 * NumberOr(*share, "nearHangover"), 0) + "%");
    }
    h += Row("suppression", "suppression", Fixed(100 * NumberOr(summary, "suppressionShare"), 0) + "% of the time");
    h += Row("library", "version", TextOr(run, "version"));
    h += "</table>\n";
    return h;
}
