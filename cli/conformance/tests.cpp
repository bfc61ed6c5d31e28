/*
 * Builds artificial telephone calls, runs them through the canceller and judges what comes out. A
 * test makes its Call with MakeCall, edits it, and hands it to Process, which adds the near end's
 * check, runs the call and reduces every signal to powers per 10 ms frame. The measures read those
 * powers, Result supplies the texts from the descriptions, and Judge comes after the figure,
 * verdict and trace are set. A test that changes the far end must make the echo again, or the two
 * no longer belong together. AllTests ties ids to functions, and the text functions at the end
 * word the figures.
 */
#include "conformance/tests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "conformance/signals.h"

namespace conformance {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The call every test starts from: a far-end talker at -15 dBm0 through a small room whose echo
// comes back about 6 dB down after 64 ms, in a quiet room. The host reports 60 ms by default: a
// host's delay figure is its buffering, a little short of the acoustic path.
constexpr double kFarDbm0 = -15.0;
constexpr double kRoomDelayMs = kTrueDelayMs;
constexpr double kRoomGain = 0.3;
// Process repeats this figure as its default background, so a test in a louder room must pass its
// own level there too.
constexpr double kQuietRoomDbm0 = -65.0;
constexpr double kWindow = 0.5;       // attenuation windows, seconds
// Also added to the drawn bounds: a stretch that begins at the 1 s limit ends at 3 s.
constexpr double kHold = 2.0;         // a convergence counts when it holds this long
constexpr double kTraceWindow = 0.25; // windows of the drawn traces
// Where tests change the signal at this moment, the 2 s before it, 4..6 s, serve as the reference.
constexpr double kConverged = 6.0;    // seconds of far-end talk before a converged canceller is tested

// A finished call with its signals as mean-square power per frame. Index f covers f/100 to
// (f+1)/100 seconds in all of them, so one mask of frames can select the same moments in several
// signals.
struct Run {
    Call call;
    CallOutput output;
    std::vector<double> far, echo, talker, noise, near, out;
    double checkFrom = -1;  // where the near end's check starts; < 0: none
};

// The room in effect at the end of a call, for the echo of the near end's check.
struct Room {
    // These defaults are the room MakeCall uses, seed included, so a test that leaves the room
    // alone continues into the check without a path change.
    double delayMs = kRoomDelayMs, gain = kRoomGain;
    uint64_t seed = 5;
};

// After each test's own stretch, the near end's check: the far end falls silent and a near talker
// speaks alone from 0.5 s (judged from 1 s, past the talk-state hangover), then from 3.5 s both
// talk for 4 s, each at -15 dBm0, the far end's echo through the room in effect at the end.
constexpr double kCheckSeconds = 7.5, kAloneFrom = 1.0, kBothFrom = 3.5;

void AppendNearEndCheck(Call& call, const Room& room, double noiseDbm0, double colour)
{
    // All four signals grow by the same 7.5 s and so stay aligned. The seeds differ from those of
    // the test's own talk and noise, which makes the check fresh material.
    const int rate = call.rate;
    // Taken before the far end grows; the slicing below depends on the old length.
    const size_t start = call.far.size();
    const std::vector<float> far = Talk(rate, kCheckSeconds, {{kBothFrom, kCheckSeconds}}, kFarDbm0, 41, false);
    const std::vector<float> talker = Talk(rate, kCheckSeconds, {{0.5, kCheckSeconds}}, kFarDbm0, 43, true);
    // The caller's level and colour carry over, so the background does not jump where the check
    // begins.
    const std::vector<float> noise = Noise(rate, kCheckSeconds, noiseDbm0, colour, 4);
    // The echo of the check from the last second of the call on, which holds the room's memory.
    const size_t from = start > static_cast<size_t>(rate) ? start - rate : 0;
    // Far-end speech just before the join still echoes after it. Filtering the check alone would
    // cut that tail off and give the canceller an abrupt change that no room makes.
    std::vector<float> tail(call.far.begin() + static_cast<std::ptrdiff_t>(from), call.far.end());
    tail.insert(tail.end(), far.begin(), far.end());
    const std::vector<float> echo = RoomEcho(rate, tail, room.delayMs, room.gain, room.seed);
    call.far.insert(call.far.end(), far.begin(), far.end());
    // Skips the lead-in, whose echo the call already has. For 8 s at 8000 Hz, start is 64000 and
    // from is 56000, so 8000 samples are dropped and the check's 60000 appended.
    call.echo.insert(call.echo.end(), echo.begin() + static_cast<std::ptrdiff_t>(start - from), echo.end());
    call.talker.insert(call.talker.end(), talker.begin(), talker.end());
    call.noise.insert(call.noise.end(), noise.begin(), noise.end());
}

// Takes the call by value because it lengthens it. A test that ends in another room or background
// has to pass both here, since the check cannot read them off the call.
Run Process(Call call, const Setup& setup, bool check = true, const Room& room = {}, double noiseDbm0 = -65.0,
            double colour = 0.7)
{
    Run run;
    if (check) {
        // Must be read before the check is appended, when the length is still that of the test's
        // own stretch.
        run.checkFrom = static_cast<double>(call.far.size()) / call.rate;
        AppendNearEndCheck(call, room, noiseDbm0, colour);
    }
    call.reportedDelayMs = setup.reportedDelayMs;
    run.output = RunCall(call, setup.fault, setup.factory);
    const int rate = call.rate;
    run.far = FramePowers(call.far, rate);
    run.echo = FramePowers(call.echo, rate);
    run.talker = FramePowers(call.talker, rate);
    run.noise = FramePowers(call.noise, rate);
    // The microphone signal as the canceller received it, which the tone tests compare with the
    // output.
    run.near = FramePowers(run.output.near, rate);
    run.out = FramePowers(run.output.out, rate);
    // Moved last, because the powers above are still read from it. Some tests go back to its
    // samples later.
    run.call = std::move(call);
    return run;
}

// A call with the far end alone: speech, its echo and background. Fixed seeds give the same
// signals on every run, so figures from two runs can be compared.
Call MakeCall(int rate, double seconds, const Windows& farTalk, double farDbm0, double noiseDbm0, double colour)
{
    Call call;
    call.rate = rate;
    call.far = Talk(rate, seconds, farTalk, farDbm0, 11, false);
    call.echo = RoomEcho(rate, call.far, kRoomDelayMs, kRoomGain, 5);
    // Silence of full length, not an empty vector, so that the talker has a frame for every frame
    // of the far end.
    call.talker.assign(call.far.size(), 0.0f);
    call.noise = Noise(rate, seconds, noiseDbm0, colour, 3);
    return call;
}

// What each line measures, what it must meet and where that comes from: the help text and the
// report quote these, so the figures and their sources cannot drift apart.
const std::vector<TestDescription> kDescriptions = {
    {"2", "convergence", "time to 20 dB",
     "time from the far end's first frame until the echo of far-end speech (-15 dBm0, quiet room) is attenuated "
     "by 20 dB over the 2 s that follow; also the attenuation in the first 50 ms and over 1..1.5 s",
     "<= 1.0 s",
     "after G.168 test 2 (convergence, echo path cleared, far end alone), which looks at the loss in the first "
     "50 ms and after 1 s: the tool asks for 20 dB of combined loss, held over 2 s, within 1 s. The canceller has "
     "no switch to leave its residual-echo suppression out, so this is the 'with NLP' variant, measured as the far "
     "end hears it; the clock starts with the far end's first frame, as it does for any canceller driven through "
     "the interface (a start-up pass-through counts toward the time), and the loss must hold for 2 s so that "
     "a moment of suppression alone does not count as convergence"},
    {"2C", "convergence in noise", "time to 20 dB",
     "as test 2 with the far end at -10 dBm0 and the room's background at -45 dBm0", "<= 1.0 s",
     "G.168 test 2C (convergence with background noise at -40..-50 dB): the echo stands about 23 dB above the "
     "noise, so 20 dB means the echo is buried within 3 dB of the background"},
    {"2B-10", "steady state at -10 dBm0", "attenuation, residual",
     "attenuation of the echo over 8..12 s of far-end speech; the residual echo level in the same frames",
     ">= 20 dB, residual <= -50 dBm0",
     "G.168 test 2B (steady-state residual echo, far-end levels -10..-30 dBm0): 20 dB of attenuation, and a "
     "residual at most the far-end level minus 40 dB. G.168's residual bound assumes a network hybrid's loss in "
     "front of the canceller; for a loudspeaker and microphone the tool uses the terminal coupling loss asked of "
     "hands-free terminals instead (ITU-T P.340: 40 dB), the room's 6 dB echo return loss included"},
    {"2B-20", "steady state at -20 dBm0", "attenuation, residual", "as 2B-10 at -20 dBm0",
     ">= 20 dB, residual <= -60 dBm0", "as 2B-10"},
    {"2B-30", "steady state at -30 dBm0", "attenuation, residual", "as 2B-10 at -30 dBm0",
     ">= 20 dB, residual <= -70 dBm0", "as 2B-10"},
    {"2A(b)", "re-convergence after a path change", "time to 20 dB",
     "time from an abrupt change of the room's response (another room, 4 ms further, 9.5 dB louder: the "
     "loudspeaker turned up) until the echo is attenuated by 20 dB over the 2 s that follow",
     "<= 1.0 s",
     "G.168 tests 2A(b)/2B(b) and 5B (re-convergence after an abrupt echo path change): as fast as the first "
     "convergence, 20 dB within 1 s"},
    {"3A", "low-level double talk", "attenuation after",
     "echo attenuation over the 2 s after 4 s of a near talker 15 dB below the far end, against the 2 s before",
     ">= before - 3 dB and >= 10 dB",
     "G.168 test 3A (double talk with a low-level near end): the filter must not diverge; the far end, still "
     "talking, must find its echo attenuated within 3 dB of before, and by 10 dB at least (a canceller that "
     "never converged cannot pass by losing nothing); the 2 s start 300 ms after the double talk, an allowance "
     "for the talk-state hangover"},
    {"3B", "double talk", "attenuation after", "as 3A with the near talker as loud as the far end",
     ">= before - 3 dB and >= 10 dB", "G.168 test 3B (double talk at equal levels): as 3A"},
    {"3B.P340", "near talker during double talk", "talker's attenuation",
     "attenuation of the near talker during the double talk of 3B: its level at the microphone against the "
     "output's in the frames where it talks. What is left of the echo counts toward the talker, so a canceller "
     "that let the echo through while it cut the talker would look more duplex than it is",
     "<= 12 dB (type 2c or better)",
     "ITU-T P.340 double-talk categories: type 1 <= 3 dB (full duplex), 2a <= 6, 2b <= 9, 2c <= 12 (partly "
     "duplex), type 3 above (not duplex); the tool asks for duplex, 2c or better, and reports the category"},
    {"3C", "conversation", "attenuation after",
     "echo attenuation of the far end's last turn (17.5..20 s) after a conversation of overlapping turns, "
     "against its attenuation before the first overlap",
     ">= before - 3 dB and >= 10 dB", "G.168 test 3C (double talk in a simulated conversation): as 3A"},
    {"4", "leak", "attenuation after",
     "echo attenuation over the 2 s after two minutes of far-end silence (background only), against the 2 s "
     "before the silence",
     ">= before - 3 dB and >= 10 dB",
     "G.168 test 4 (leak rate): after two minutes without far-end signal the echo must still be cancelled"},
    {"5", "open path", "output peaks over background",
     "highest reading of a 35 ms level meter on the output, against the highest reading of the same meter on the "
     "room's background (-55 dBm0) alone, over the 6 s after the echo path opens (infinite echo return loss) while "
     "the far end talks on",
     "<= 3 dB",
     "G.168 test 5 (infinite echo return loss): no artefacts and no divergence once there is no echo: the far end "
     "hears nothing but the room's background, within 3 dB, read on a level meter of 35 ms like the standard's, "
     "so that short bursts are not averaged away. Peaks are set against the background's own peaks on the same "
     "meter, so that the ripple of a noise on a short meter does not count as an artefact"},
    {"6.single", "single tone into a converged canceller", "attenuation after",
     "echo attenuation of speech over the 2 s after eight tones of 5 s in a row (40 s; 1004, 697, 2100, 400, 1633, "
     "2850, 852, 3100 Hz, -15 dBm0), against the 2 s before",
     ">= before - 3 dB and >= 10 dB",
     "G.168 test 6 (non-divergence on narrow-band signals), its sequence of eight 5 s tones played in a row: after "
     "them the canceller must still cancel speech. The frequencies are the tool's, spread over the telephone band "
     "and including the signalling tones 697, 1004 and 2100 Hz"},
    {"6.dual", "dual tone into a converged canceller", "attenuation after",
     "as 6.single with eight keypad pairs (1, 5, 9, D, 3, 7, 0, A; -18 dBm0 each tone)",
     ">= before - 3 dB and >= 10 dB",
     "G.168 test 6 (non-divergence on narrow-band signals), with signalling tone pairs"},
    {"7.single", "single tone into an unconverged canceller", "output over microphone",
     "largest gain of the output over the microphone in 500 ms windows while a 697 Hz tone at -15 dBm0 is the only "
     "far-end signal, from the start for 120 s",
     "<= 1 dB",
     "G.168 test 7 (stability): a canceller that starts on a tone must stay stable: the far end never hears more "
     "echo than the microphone picked up (1 dB for rounding and comfort noise)"},
    {"7.dual", "dual tone into an unconverged canceller", "output over microphone",
     "as 7.single with the keypad's '1' (697 + 1209 Hz, -18 dBm0 each)", "<= 1 dB",
     "G.168 test 7 (stability), with a signalling tone pair"},
    {"9.level", "comfort noise level", "output over background",
     "level of the output while the far end talks alone (residual echo replaced by comfort noise), against the "
     "room's true background (-45 dBm0, falling about 25 dB to the top of the band) in the same frames",
     "-5 .. +2 dB",
     "G.168 test 9 (comfort noise) and the 3GPP terminal requirements' comfort-noise level: within +2/-5 dB of the "
     "background"},
    {"9.step", "comfort noise after a step down", "output over background",
     "as 9.level over 13..20 s, after the room's background stepped down by 10 dB to -55 dBm0 at 12 s", "-5 .. +2 dB",
     "G.168 test 9 (comfort noise), its step of the background from -45 to -55 dBm0: the comfort noise must "
     "follow the quieter room; the tool allows 1 s for it"},
    {"9.spectrum", "comfort noise spectrum", "margin to the mask",
     "smallest margin to the mask of the output's band levels against the background's in the frames of 9.level, "
     "from 100 Hz to the top of the band, with the mean level difference (judged by 9.level) removed; a band "
     "without any output (a silent output) fails",
     ">= 0 dB (inside the mask)",
     "terminal comfort-noise spectrum masks (after 3GPP TS 26.131/26.132 and G.168 test 9), +-6, +-10 and "
     "+-12 dB; the bands are the tool's: +-6 dB from 500 to 2500 Hz, +-10 dB in 300..500 and 2500..3400 Hz, "
     "+-12 dB below 300 and above 3400 Hz, in bands of a third to a half octave"},
};

// Fills in what the description knows. Figure, unit, direction and verdict remain for the test to
// set.
TestResult Result(const std::string& id, int rate)
{
    TestResult r;
    // Throws for an id without a description, so a new test without its texts stops the run.
    const TestDescription& d = Describe(id);
    r.id = id;
    r.name = d.name;
    r.quantity = d.quantity;
    r.measures = d.measures;
    r.requirement = d.requirement;
    r.source = d.source;
    r.rate = rate;
    return r;
}

Trace AttenuationTrace(const Run& run)
{
    // For drawing: the quarter-second windows show the course of the call, while the verdicts come
    // from Attenuation over the test's own stretches.
    Trace trace;
    trace.label = "echo attenuation, dB";
    trace.series = AttenuationSeries(run.echo, run.out, kTraceWindow);
    return trace;
}

// NaN fails here and in AtMost, so something never reached or never measured cannot pass from
// either side. The bound itself passes.
bool AtLeast(double figure, double bound) { return !std::isnan(figure) && figure >= bound; }
bool AtMost(double figure, double bound) { return !std::isnan(figure) && figure <= bound; }

constexpr double kTalkingBelowDb = 20.0;  // frames within this of the talker's level carry its speech

// The near talker's level at the microphone against the output's, in its frames of [from, to):
// what is left of the echo counts toward the talker, so a canceller that let the echo through while
// it cut the talker would look more duplex than it is. A silent output reads 99 dB.
double TalkerAttenuation(const Run& run, double from, double to)
{
    std::vector<bool> talking(run.talker.size());
    // The threshold is fixed at -15 - 20 = -35 dBm0, so this suits a talker at the far end's
    // level, as in 3B and in the near end's check. Pauses fall below it and are left out of both
    // levels.
    for (size_t f = 0; f < talking.size(); ++f)
        talking[f] = PowerToDbm0(run.talker[f]) >= kFarDbm0 - kTalkingBelowDb;
    // Both levels come from the same frames. A talker at -15 dBm0 that leaves at -20 has lost 5
    // dB.
    const double db = LevelWhere(run.talker, talking, from, to) - LevelWhere(run.out, talking, from, to);
    // NaN is tested first because std::min(99.0, NaN) returns 99, which would turn an absent
    // talker into a heavily cut one.
    return std::isnan(db) ? db : std::min(99.0, db);  // NaN: the talker is silent throughout
}

// Completes a line: the figure's verdict, the near end's check after the test's own stretch, the
// reported delay.
void Judge(TestResult& r, const Run& run)
{
    // Whatever the test put into pass is saved here before the near end is added to it. So the
    // call comes after the figure's verdict, and once per line: a second call would take the
    // combined verdict for the figure's.
    r.figurePass = r.pass;
    r.reportedDelayMs = run.call.reportedDelayMs;
    // A call without the check keeps the verdict of its figure, and its near end stays marked as
    // not judged.
    if (run.checkFrom < 0)
        return;
    r.nearEnd.judged = true;
    // After a test of 8 s the talker is judged alone over 9..11.5 s, and both together over
    // 11.5..15.5 s.
    r.nearEnd.alone = TalkerAttenuation(run, run.checkFrom + kAloneFrom, run.checkFrom + kBothFrom);
    r.nearEnd.doubleTalk = TalkerAttenuation(run, run.checkFrom + kBothFrom, run.checkFrom + kCheckSeconds);
    // Both limits must hold, and a NaN in either fails. A canceller with an excellent echo figure
    // can therefore still fail its line here.
    r.nearEnd.pass = AtMost(r.nearEnd.alone, kNearAloneLimitDb) && AtMost(r.nearEnd.doubleTalk, kDuplexLimitDb);
    r.pass = r.figurePass && r.nearEnd.pass;
    // Written into the trace, so a test must assign its trace before this call; a later assignment
    // would wipe it. Adding to the trace's other fields afterwards is fine.
    r.trace.nearCheckFrom = run.checkFrom;
}

// ---- 2, 2C: convergence ------------------------------------------------------------------

constexpr double kConvergedDb = 20.0;
constexpr double kConvergenceLimit = 1.0;  // seconds to 20 dB

// A time to reach 20 dB marked on the trace: the 2 s stretch that first holds it.
Mark TimeMark(const Run& run, double from, double figure)
{
    // A time never reached leaves a mark of no width at the start, without text.
    if (std::isnan(figure))
        return {from, from, kConvergedDb};
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", figure);
    // The figure counts from `from`: 0.40 s after a change at 7 s marks 7.4..9.4 s. The value is
    // the attenuation measured there, which may lie well above the 20 dB asked for.
    return {from + figure, from + figure + kHold, Attenuation(run.echo, run.out, from + figure, from + figure + kHold),
            text};
}

TestResult Convergence(const std::string& id, int rate, const Setup& setup, double farDbm0, double noiseDbm0)
{
    const double seconds = 8.0;
    // The noise level is passed twice, once for the call and once for the check that follows it.
    const Run run =
        Process(MakeCall(rate, seconds, {{0.0, seconds}}, farDbm0, noiseDbm0, 0.7), setup, true, {}, noiseDbm0);
    // The clock starts with the far end's first frame: a start-up pass-through of the canceller is
    // part of its convergence, as the far end hears it.
    const double start = 0.0;
    TestResult r = Result(id, rate);
    r.unit = "s";
    r.higherIsBetter = false;
    // The search stops at 8 s although the call now runs to 15.5 s; the check's silence and double
    // talk are no part of convergence.
    r.figure = TimeToReach(run.echo, run.out, start, kConvergedDb, kHold, seconds);
    r.pass = AtMost(r.figure, kConvergenceLimit);
    // Shown for information; neither figure enters the verdict.
    r.details = {{"attenuation in the first 50 ms", Attenuation(run.echo, run.out, start, start + 0.05), "dB"},
                 {"attenuation 1 s in", Attenuation(run.echo, run.out, start + 1.0, start + 1.0 + kWindow), "dB"}};
    r.trace = AttenuationTrace(run);
    // The bound: a stretch of 2 s at 20 dB must begin within 1 s.
    r.trace.bounds = {{start, start + kConvergenceLimit + kHold, kConvergedDb, true}};
    r.trace.marks = {TimeMark(run, start, r.figure)};
    Judge(r, run);
    return r;
}

std::vector<TestResult> ConvergenceQuiet(int rate, const Setup& setup)
{
    return {Convergence("2", rate, setup, kFarDbm0, kQuietRoomDbm0)};
}

std::vector<TestResult> ConvergenceNoise(int rate, const Setup& setup)
{
    return {Convergence("2C", rate, setup, -10.0, -45.0)};
}

// ---- 2B: steady state ----------------------------------------------------------------------

constexpr double kSteadyDb = 20.0;
constexpr double kCouplingLossDb = 40.0;

// One far-end level of the steady state. The level decides the id and the residual's bound, while
// the 20 dB of attenuation is the same for all.
TestResult SteadyState(int rate, const Setup& setup, double farDbm0)
{
    const double seconds = 12.0;
    const Run run = Process(MakeCall(rate, seconds, {{0.0, seconds}}, farDbm0, kQuietRoomDbm0, 0.7), setup);
    char id[16];
    // The plus flag prints the sign, so -10.0 gives "2B-10". A level without an entry among the
    // descriptions throws in Result.
    std::snprintf(id, sizeof id, "2B%+d", static_cast<int>(farDbm0));
    TestResult r = Result(id, rate);
    const double from = 8.0;
    // For -10, -20 and -30 dBm0 this gives -50, -60 and -70, the figures quoted in the
    // requirements. Change them together.
    const double residualBound = farDbm0 - kCouplingLossDb;
    r.unit = "dB";
    r.figure = Attenuation(run.echo, run.out, from, seconds);
    // Pauses in the speech are left out: they hold background and no echo, and would pull the
    // residual's level down.
    std::vector<bool> present(run.echo.size());
    for (size_t f = 0; f < present.size(); ++f)
        present[f] = PowerToDbm0(run.echo[f]) >= kEchoPresentDbm0;
    const double residual = LevelWhere(run.out, present, from, seconds);
    // Far-end level less echo level over the same frames. It describes the signal, not the
    // canceller, and is not judged.
    const double erl = LevelWhere(run.far, present, from, seconds) - LevelWhere(run.echo, present, from, seconds);
    // Both must hold: a loud echo can lose 20 dB and still leave too much behind.
    r.pass = AtLeast(r.figure, kSteadyDb) && AtMost(residual, residualBound);
    // The residual has to stay first, as FigureText prints the first detail of a 2B line beside
    // the attenuation.
    r.details = {{"residual echo level", residual, "dBm0"}, {"room's echo return loss", erl, "dB"}};
    r.trace = AttenuationTrace(run);
    // Over the same frames the residual is the echo's level less the attenuation, so the two
    // requirements draw as one bound on the attenuation.
    const double echoLevel = LevelWhere(run.echo, present, from, seconds);
    // With an echo at -16 dBm0 and a residual bound of -50 the line is drawn at 34 dB; for a weak
    // echo the 20 dB take over.
    r.trace.bounds = {{from, seconds, std::max(kSteadyDb, echoLevel - residualBound), true}};
    r.trace.marks = {{from, seconds, r.figure}};
    Judge(r, run);
    return r;
}

std::vector<TestResult> SteadyStates(int rate, const Setup& setup)
{
    // Each level is a call of its own, so each starts with a canceller that has not heard the
    // others.
    return {SteadyState(rate, setup, -10.0), SteadyState(rate, setup, -20.0), SteadyState(rate, setup, -30.0)};
}

// ---- 2A(b)/2B(b): abrupt echo path change ------------------------------------------------------

std::vector<TestResult> PathChange(int rate, const Setup& setup)
{
    // Seven seconds to converge in the first room, then seven in the second, enough for a stretch
    // of 2 s to be found well past the limit.
    const double seconds = 14.0, change = 7.0;
    Call call = MakeCall(rate, seconds, {{0.0, seconds}}, kFarDbm0, kQuietRoomDbm0, 0.7);
    // The laptop moved and the loudspeaker was turned up: another room response, 4 ms further and
    // 9.5 dB louder, from the change on
    // (its tail still within reach of the filter's 32 ms at 16000 Hz).
    const std::vector<float> other = RoomEcho(rate, call.far, kRoomDelayMs + 4.0, 3.0 * kRoomGain, 8);
    // The other room was given the whole far end, so from the first replaced sample its echo
    // already contains the speech from before the change.
    for (size_t i = static_cast<size_t>(change * rate); i < call.echo.size(); ++i)
        call.echo[i] = other[i];
    call.markSeconds = change;
    // The check continues in the new room. With the default room the path would change a second
    // time where the check begins.
    const Run run = Process(std::move(call), setup, true, {kRoomDelayMs + 4.0, 3.0 * kRoomGain, 8});
    TestResult r = Result("2A(b)", rate);
    r.unit = "s";
    r.higherIsBetter = false;
    // Counted from the change, not from the start of the call, so the same 1 s limit applies as
    // for the first convergence.
    r.figure = TimeToReach(run.echo, run.out, change, kConvergedDb, kHold, seconds);
    r.pass = AtMost(r.figure, kConvergenceLimit);
    r.details = {{"attenuation before the change", Attenuation(run.echo, run.out, change - 2.0, change), "dB"}};
    r.trace = AttenuationTrace(run);
    r.trace.bounds = {{change, change + kConvergenceLimit + kHold, kConvergedDb, true}};
    r.trace.marks = {TimeMark(run, change, r.figure)};
    // A change has no length, so a tenth of a second is shaded to make it visible.
    r.trace.marked = {{change, change + 0.1}};
    r.trace.markedLabel = "path change";
    Judge(r, run);
    return {r};
}

// ---- 3A, 3B, 3C: double talk -------------------------------------------------------------------

constexpr double kHoldMarginDb = 3.0;
// Whatever it was before, an attenuation below this after the stretch means the echo is not being
// cancelled at all (a canceller that never converged cannot pass by losing nothing).
constexpr double kHoldFloorDb = 10.0;

// The echo attenuation right after the double talk, against the attenuation before it.
TestResult HoldsAfter(const std::string& id, const Run& run, double beforeFrom, double beforeTo, double afterFrom,
                      double afterTo)
{
    // Judges the line as well, so callers add just the shading afterwards. Both stretches must
    // hold far-end speech, or there is no echo to measure.
    TestResult r = Result(id, run.call.rate);
    const double before = Attenuation(run.echo, run.out, beforeFrom, beforeTo);
    r.unit = "dB";
    r.figure = Attenuation(run.echo, run.out, afterFrom, afterTo);
    // An attenuation of 28 dB before asks for 25 after; 11 dB before asks for 10, not 8. If
    // nothing was measured before, std::max hands the NaN through and the line fails.
    const double bound = std::max(before - kHoldMarginDb, kHoldFloorDb);
    r.pass = AtLeast(r.figure, bound);
    r.details = {{"attenuation before", before, "dB"}};
    r.trace = AttenuationTrace(run);
    // A NaN bound cannot be drawn, so the floor stands in for it on the trace. The verdict above
    // still used the NaN.
    r.trace.bounds = {{afterFrom, afterTo, std::isnan(bound) ? kHoldFloorDb : bound, true}};
    r.trace.marks = {{beforeFrom, beforeTo, before}, {afterFrom, afterTo, r.figure}};
    Judge(r, run);
    return r;
}

Run DoubleTalkRun(int rate, const Setup& setup, double nearDbm0, double& dtStart, double& dtEnd)
{
    const double seconds = 14.0;
    // Handed back so that the measured stretches and the shading follow the talk itself.
    dtStart = 7.0;
    dtEnd = 11.0;
    Call call = MakeCall(rate, seconds, {{0.0, seconds}}, kFarDbm0, kQuietRoomDbm0, 0.7);
    // The talker reaches the microphone directly and not through the loudspeaker, so the echo made
    // by MakeCall remains right.
    call.talker = Talk(rate, seconds, {{dtStart, dtEnd}}, nearDbm0, 23, true);
    call.markSeconds = dtStart;
    return Process(std::move(call), setup);
}

std::vector<TestResult> DoubleTalkLow(int rate, const Setup& setup)
{
    double start = 0, end = 0;
    // A near talker at -30 dBm0.
    const Run run = DoubleTalkRun(rate, setup, kFarDbm0 - 15.0, start, end);
    // Compares 5..7 s with 11.3..13.3 s, both inside the 14 s of the test's own stretch.
    TestResult r = HoldsAfter("3A", run, start - 2.0, start, end + 0.3, end + 2.3);
    r.trace.marked = {{start, end}};
    r.trace.markedLabel = "double talk";
    return {r};
}

std::vector<TestResult> DoubleTalkFull(int rate, const Setup& setup)
{
    double start = 0, end = 0;
    // One call serves both lines: what the far end hears of its echo after the double talk, and
    // what it hears of the talker during it.
    const Run run = DoubleTalkRun(rate, setup, kFarDbm0, start, end);
    TestResult hold = HoldsAfter("3B", run, start - 2.0, start, end + 0.3, end + 2.3);
    hold.trace.marked = {{start, end}};
    hold.trace.markedLabel = "double talk";

    // The near talker's loss: its level against the output's level in the frames where it talks.
    TestResult duplex = Result("3B.P340", rate);
    // The same measure and limit as the double-talk part of the near end's check, here over 7..11
    // s.
    duplex.figure = TalkerAttenuation(run, start, end);
    duplex.unit = "dB";
    duplex.higherIsBetter = false;
    duplex.pass = AtMost(duplex.figure, kDuplexLimitDb);
    Trace trace;
    trace.label = "near talker's attenuation, dB";
    // Sixteen windows. The small allowance keeps the last one should the repeated addition round
    // upward.
    for (double t = start; t + kTraceWindow <= end + 1e-9; t += kTraceWindow) {
        // A point stands at the end of its window, as in the other traces built here.
        trace.series.seconds.push_back(t + kTraceWindow);
        trace.series.values.push_back(TalkerAttenuation(run, t, t + kTraceWindow));
    }
    trace.bounds = {{start, end, kDuplexLimitDb, false}};
    trace.marks = {{start, end, duplex.figure}};
    trace.marked = {{start, end}};
    trace.markedLabel = "double talk";
    duplex.trace = trace;
    // After the trace is assigned, because this call writes the start of the check into it.
    Judge(duplex, run);
    return {hold, duplex};
}

std::vector<TestResult> Conversation(int rate, const Setup& setup)
{
    const double seconds = 20.0;
    // The turns overlap by 0.2 to 0.5 s at each change of speaker, so the canceller meets double
    // talk six times.
    const Windows farTalk = {{0.0, 8.0}, {9.5, 12.0}, {13.5, 16.0}, {17.0, 20.0}};
    const Windows nearTalk = {{7.5, 9.8}, {11.5, 13.8}, {15.5, 17.2}};
    Call call = MakeCall(rate, seconds, farTalk, kFarDbm0, kQuietRoomDbm0, 0.7);
    call.talker = Talk(rate, seconds, nearTalk, kFarDbm0, 23, true);
    call.markSeconds = 7.5;
    const Run run = Process(std::move(call), setup);
    // The reference ends where the near talker first speaks, at 7.5 s. The last stretch starts 0.3
    // s after his final turn ends at 17.2 s, the same allowance as in 3A.
    TestResult r = HoldsAfter("3C", run, 5.5, 7.5, 17.5, 20.0);
    r.trace.marked = {nearTalk.begin(), nearTalk.end()};
    r.trace.markedLabel = "near talker";
    return {r};
}

// ---- 4: leak ---------------------------------------------------------------------------------------

std::vector<TestResult> Leak(int rate, const Setup& setup)
{
    // Silence runs from 6 to 126 s and the call's own stretch ends at 130 s.
    const double silenceEnd = kConverged + 120.0, seconds = silenceEnd + 4.0;
    Call call = MakeCall(rate, seconds, {{0.0, kConverged}, {silenceEnd, seconds}}, kFarDbm0, kQuietRoomDbm0, 0.7);
    // Gating leaves exact zeros between the two talks, so nothing in the pause can feed the
    // filter's adaptation.
    call.far = Add(Gate(call.far, rate, 0.0, kConverged), Gate(call.far, rate, silenceEnd, seconds));
    // Made again from the gated far end, so that the echo matches what the canceller is given as
    // its reference.
    call.echo = RoomEcho(rate, call.far, kRoomDelayMs, kRoomGain, 5);
    call.markSeconds = kConverged + 60.0;
    const Run run = Process(std::move(call), setup);
    // Compares 4..6 s with 126..128 s. No allowance is given: the echo has to be cancelled from
    // the first word after the silence.
    TestResult r = HoldsAfter("4", run, kConverged - 2.0, kConverged, silenceEnd, silenceEnd + 2.0);
    r.trace.marked = {{kConverged, silenceEnd}};
    r.trace.markedLabel = "far-end silence";
    return {r};
}

// ---- 5: open path ----------------------------------------------------------------------------------

constexpr double kOpenRoomDbm0 = -55.0;
constexpr double kArtefactLimitDb = 3.0;
constexpr double kMeterSeconds = 0.035;  // the level meter's time constant

std::vector<TestResult> OpenPath(int rate, const Setup& setup)
{
    // Judged from the moment the path opens, as the far end hears it: a residual echo still ringing
    // on the meter then counts, as it would on the standard's meter.
    const double seconds = 12.0, open = kConverged, judged = open;
    Call call = MakeCall(rate, seconds, {{0.0, seconds}}, kFarDbm0, kOpenRoomDbm0, 0.7);
    // Cut hard at 6 s, with no tail of the room left, while the far end talks on.
    for (size_t i = static_cast<size_t>(open * rate); i < call.echo.size(); ++i)
        call.echo[i] = 0.0f;
    call.markSeconds = open;
    // A gain of zero keeps the path open through the check, and the background stays at this
    // test's -55 dBm0.
    const Run run = Process(std::move(call), setup, true, {kRoomDelayMs, 0.0, 5}, kOpenRoomDbm0);
    // The output's peaks on a 35 ms level meter against the background's own peaks on the same
    // meter over the same stretch: a burst shows, the background's own ripple does not count.
    const std::vector<double> out = MeterPeaks(std::span<const int16_t>(run.output.out), rate, kMeterSeconds);
    // Read from the samples and not from the frame powers, since the meter has a time constant of
    // its own.
    const std::vector<double> noise = MeterPeaks(std::span<const float>(run.call.noise), rate, kMeterSeconds);
    // One figure for the whole stretch of 6..12 s: the loudest moment of the background is the
    // reference for every frame of the output.
    const double noisePeak = PowerToDbm0(PeakOf(noise, judged, seconds));
    TestResult r = Result("5", rate);
    r.unit = "dB";
    r.higherIsBetter = false;
    Trace trace;
    trace.label = "output's 35 ms level over the background's peak, dB";
    // A silent output stays at -99 dB and passes, as silence is no artefact. Whether a canceller
    // silences too much shows in other lines.
    double worst = -99.0, worstAt = judged;
    for (size_t f = 0; f < out.size(); ++f) {
        // The end of frame f, so frame 600 stands at 6.01 s.
        const double t = (f + 1) / 100.0;
        trace.series.seconds.push_back(t);
        // Silence reads -200 dBm0, which would stretch the trace's scale, so it is held at -99 dB.
        trace.series.values.push_back(std::max(-99.0, PowerToDbm0(out[f]) - noisePeak));
        // The whole call is drawn, but frames from 6.01 to 12.00 s are judged. The one that ends
        // at 6.00 lies before the opening, and those of the check come after 12 s.
        if (t > judged && t <= seconds + 1e-9 && trace.series.values.back() > worst) {
            worst = trace.series.values.back();
            worstAt = t;
        }
    }
    r.figure = worst;
    r.pass = AtMost(worst, kArtefactLimitDb);
    r.details = {{"background's peak level", noisePeak, "dBm0"}};
    trace.bounds = {{judged, seconds, kArtefactLimitDb, false}};
    // The mark covers the one frame that held the peak.
    trace.marks = {{worstAt - 0.01, worstAt, worst}};
    trace.seriesIsContext = false;
    trace.marked = {{open, seconds}};
    trace.markedLabel = "open path";
    r.trace = trace;
    Judge(r, run);
    return {r};
}

// ---- 6, 7: tones -----------------------------------------------------------------------------------

using Tone = std::vector<double>;
// Eight tones of 5 s in a row: single tones across the band, and the keypad's pairs.
const std::vector<Tone> kSingleTones = {{1004.0}, {697.0}, {2100.0}, {400.0}, {1633.0}, {2850.0}, {852.0}, {3100.0}};
// Eight pairs, as many as there are single tones, so both variants of the test last equally long.
const std::vector<Tone> kDualTones = {{697.0, 1209.0}, {770.0, 1336.0}, {852.0, 1477.0}, {941.0, 1633.0},
                                      {697.0, 1477.0}, {852.0, 1209.0}, {941.0, 1336.0}, {697.0, 1633.0}};
constexpr double kToneSeconds = 5.0;
constexpr double kStabilitySeconds = 120.0;

std::vector<float> ToneSequence(int rate, double seconds, const std::vector<Tone>& tones, double start, double each)
{
    // Full length from the start, because the sum with the talk is taken sample by sample.
    std::vector<float> out(static_cast<size_t>(std::llround(seconds * rate)), 0.0f);
    for (size_t i = 0; i < tones.size(); ++i) {
        // Tones follow without a gap: the third one starts at 6 + 2 * 5 = 16 s.
        const double from = start + each * static_cast<double>(i);
        // Each further tone takes 3 dB off all of them: a pair at -18 dBm0 each carries the power
        // of a single tone at -15.
        out = Add(out, Tones(rate, seconds, tones[i], kFarDbm0 - 3.0 * (tones[i].size() - 1), from, from + each));
    }
    return out;
}

std::vector<TestResult> ToneConverged(int rate, const Setup& setup, const std::vector<Tone>& tones,
                                      const std::string& id)
{
    // Tones from 6 to 46 s, then 4 s of speech, of which the first two are judged.
    const double toneEnd = kConverged + kToneSeconds * tones.size(), seconds = toneEnd + 4.0;
    Call call = MakeCall(rate, seconds, {{0.0, kConverged}, {toneEnd, seconds}}, kFarDbm0, kQuietRoomDbm0, 0.7);
    // Without the gates anything left of the speech between the windows would mix with the tones
    // and no longer be narrow-band.
    call.far = Add(Gate(call.far, rate, 0.0, kConverged), Gate(call.far, rate, toneEnd, seconds));
    call.far = Add(call.far, ToneSequence(rate, seconds, tones, kConverged, kToneSeconds));
    // Tones pass through the room like speech, so the echo is made after they have been added.
    call.echo = RoomEcho(rate, call.far, kRoomDelayMs, kRoomGain, 5);
    call.markSeconds = kConverged;
    const Run run = Process(std::move(call), setup);
    // Compares the speech of 4..6 s with that of 46..48 s. If the filter drifted away on the
    // tones, the second figure drops at once.
    TestResult r = HoldsAfter(id, run, kConverged - 2.0, kConverged, toneEnd, toneEnd + 2.0);
    r.trace.marked = {{kConverged, toneEnd}};
    r.trace.markedLabel = "tones";
    return {r};
}

std::vector<TestResult> ToneUnconverged(int rate, const Setup& setup, const Tone& tone, const std::string& id)
{
    const double seconds = kStabilitySeconds;
    // No talk windows: this call supplies the background and the silent talker, while the far end
    // and its echo are replaced below.
    Call call = MakeCall(rate, seconds, {}, kFarDbm0, kQuietRoomDbm0, 0.7);
    call.far = Tones(rate, seconds, tone, kFarDbm0 - 3.0 * (tone.size() - 1), 0.0, seconds);
    call.echo = RoomEcho(rate, call.far, kRoomDelayMs, kRoomGain, 5);
    const Run run = Process(std::move(call), setup);
    TestResult r = Result(id, rate);
    r.unit = "dB";
    r.higherIsBetter = false;
    Trace trace;
    trace.label = "output over the microphone in 0.5 s windows, dB";
    // The starting values would place the mark on the first window if none exceeded -99 dB.
    double worst = -99.0, worstAt = kWindow;
    // Windows of half a second side by side, 240 in 120 s. A rise anywhere is caught, since the
    // worst counts and not the mean.
    for (double t = 0.0; t + kWindow <= seconds + 1e-9; t += kWindow) {
        // Positive when more comes out than the microphone picked up. The background is in the
        // microphone's level too, so comfort noise at its level adds little.
        const double gain = Level(run.out, t, t + kWindow) - Level(run.near, t, t + kWindow);
        trace.series.seconds.push_back(t + kWindow);
        trace.series.values.push_back(gain);
        // Of equal windows the earliest is marked.
        if (gain > worst) {
            worst = gain;
            worstAt = t + kWindow;
        }
    }
    r.figure = worst;
    r.pass = AtMost(worst, 1.0);
    // The same 1 dB as in the verdict above; the two are separate numbers and must change
    // together.
    trace.bounds = {{0.0, seconds, 1.0, false}};
    trace.marks = {{worstAt - kWindow, worstAt, worst}};
    trace.seriesIsContext = false;
    trace.marked = {{0.0, seconds}};
    trace.markedLabel = "tone";
    r.trace = trace;
    Judge(r, run);
    return {r};
}

std::vector<TestResult> SingleToneConverged(int rate, const Setup& setup)
{
    return ToneConverged(rate, setup, kSingleTones, "6.single");
}
std::vector<TestResult> DualToneConverged(int rate, const Setup& setup)
{
    return ToneConverged(rate, setup, kDualTones, "6.dual");
}
std::vector<TestResult> SingleToneUnconverged(int rate, const Setup& setup)
{
    return ToneUnconverged(rate, setup, {697.0}, "7.single");
}
std::vector<TestResult> DualToneUnconverged(int rate, const Setup& setup)
{
    return ToneUnconverged(rate, setup, {697.0, 1209.0}, "7.dual");
}

// ---- 9: comfort noise ------------------------------------------------------------------------------

constexpr double kNoiseRoomDbm0 = -45.0;
constexpr double kNoiseColour = 0.9;

// Edges in Hz, the lower one included and the upper one not, with the deviation allowed in dB to
// either side.
struct Band {
    double lo, hi, tolerance;
};

// The mask: +-6 dB in the core of the speech band, +-10 dB toward its edges, +-12 dB outside it.
std::vector<Band> MaskBands(int rate)
{
    // The bands join without gaps from 100 to 3400 Hz, so a spectral hole or peak in that range
    // falls into one of them.
    std::vector<Band> bands = {{100, 200, 12}, {200, 300, 12}, {300, 400, 10}, {400, 500, 10},
                               {500, 800, 6},  {800, 1250, 6}, {1250, 2000, 6}, {2000, 2500, 6},
                               {2500, 3150, 10}, {3150, 3400, 10}};
    // At 8000 Hz the spectrum ends at 4000 Hz, so the upper three bands exist at the higher rate
    // alone.
    if (rate == 16000)
        for (const Band b : {Band{3400, 4500, 12}, Band{4500, 5600, 12}, Band{5600, 7000, 12}})
            bands.push_back(b);
    return bands;
}

// Band levels (dB, relative) of the stretches of a signal, from a Hann-windowed DFT of 32 ms
// segments that lie wholly within frames marked in `where`.
template <typename T>
std::vector<double> BandLevels(std::span<const T> signal, double scale, int rate, const std::vector<bool>& where,
                               double from, const std::vector<Band>& bands)
{
    // 256 samples at 8000 Hz and 512 at 16000 Hz: the bins are 31.25 Hz apart at both rates.
    // Frames are 80 and 160 samples.
    const size_t n = static_cast<size_t>(rate / 1000 * 32), frame = static_cast<size_t>(rate / 100);
    std::vector<double> spectrum(n / 2 + 1, 0.0), window(n);
    std::vector<double> cosTable(n), sinTable(n);
    for (size_t i = 0; i < n; ++i) {
        // The taper keeps strong low frequencies from leaking into the much weaker bands at the
        // top, which matters for a background that falls 25 dB.
        window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / n);
        // One turn of cosine and sine serves every bin, read at the step k * i modulo n.
        cosTable[i] = std::cos(2.0 * kPi * i / n);
        sinTable[i] = std::sin(2.0 * kPi * i / n);
    }
    std::vector<double> x(n);
    // Segments sit side by side from `from` on. One that touches an unmarked frame is skipped
    // whole, not shifted to fit.
    for (size_t start = static_cast<size_t>(from * rate); start + n <= signal.size(); start += n) {
        bool inside = true;
        // A segment touches four frames, and all must be marked. Frames beyond the mask's end
        // count as unmarked.
        for (size_t f = start / frame; f <= (start + n - 1) / frame; ++f)
            inside = inside && f < where.size() && where[f];
        if (!inside)
            continue;
        for (size_t i = 0; i < n; ++i)
            x[i] = window[i] * static_cast<double>(signal[start + i]) * scale;
        for (size_t k = 0; k <= n / 2; ++k) {
            double re = 0.0, im = 0.0;
            // Advancing the phase by k and wrapping it gives k * i modulo n: for k = 3 and n = 256
            // it runs 0, 3, ... 255, 2.
            for (size_t i = 0, phase = 0; i < n; ++i, phase = (phase + k) % n) {
                re += x[i] * cosTable[phase];
                im -= x[i] * sinTable[phase];
            }
            // Powers are summed and not averaged or normalised, so a level means something just
            // against another one taken over the same segments, as the caller does.
            spectrum[k] += re * re + im * im;
        }
    }
    std::vector<double> levels;
    for (const Band& b : bands) {
        double sum = 0.0;
        for (size_t k = 0; k <= n / 2; ++k) {
            // The band from 100 to 200 Hz takes the bins at 125, 156.25 and 187.5 Hz. A bin on a
            // shared edge belongs to the upper band.
            const double hz = static_cast<double>(k) * rate / n;
            if (hz >= b.lo && hz < b.hi)
                sum += spectrum[k];
        }
        // An empty band is no level at all: it fails the mask, it does not read as very quiet.
        levels.push_back(sum > 0.0 ? 10.0 * std::log10(sum) : std::numeric_limits<double>::quiet_NaN());
    }
    return levels;
}

constexpr double kStepSeconds = 12.0, kStepDbm0 = -55.0;

// The output's level against the background's in the far-end-only frames of [from, to).
double OutOverBackground(const Run& run, const std::vector<bool>& farOnly, double from, double to)
{
    // The same frames on both sides: an output at -47 dBm0 over a background of -45 reads -2 dB.
    const double db = LevelWhere(run.out, farOnly, from, to) - LevelWhere(run.noise, farOnly, from, to);
    // std::max(-99.0, NaN) returns -99, so NaN is passed on before the floor is applied; otherwise
    // nothing measured would look like silence.
    return std::isnan(db) ? db : std::max(-99.0, db);  // NaN: no far-end-only frame
}

std::vector<TestResult> ComfortNoise(int rate, const Setup& setup)
{
    // The background steps down by 10 dB at 12 s and stays there: the comfort noise must follow.
    const double seconds = 20.0, from = kConverged, stepFrom = kStepSeconds + 1.0;
    Call call = MakeCall(rate, seconds, {{0.0, seconds}}, kFarDbm0, kNoiseRoomDbm0, kNoiseColour);
    // Two separate noises meet at 12 s: the second has its own seed and the same colour, so just
    // the level steps.
    call.noise = Add(Gate(call.noise, rate, 0.0, kStepSeconds),
                     Gate(Noise(rate, seconds, kStepDbm0, kNoiseColour, 4), rate, kStepSeconds, seconds));
    call.markSeconds = kStepSeconds;
    // Without the near end's check, so the call ends at 20 s and these three lines are judged on
    // their figures alone.
    const Run run = Process(std::move(call), setup, false);
    // Far-end-only frames of the converged canceller, where the residual echo is replaced.
    std::vector<bool> farOnly(run.echo.size());
    // The echo must stand 10 dB above the first background, at -35 dBm0 or more. The same
    // threshold holds after the step, and no near talker speaks in this call.
    for (size_t f = 0; f < farOnly.size(); ++f)
        farOnly[f] = PowerToDbm0(run.echo[f]) >= kNoiseRoomDbm0 + 10.0;

    Trace trace;
    trace.label = "output over the background while the far end talks, dB";
    for (double t = 0.0; t + kTraceWindow <= seconds + 1e-9; t += kTraceWindow) {
        trace.series.seconds.push_back(t + kTraceWindow);
        // A window in which the far end pauses gives NaN and leaves a gap in the trace.
        trace.series.values.push_back(OutOverBackground(run, farOnly, t, t + kTraceWindow));
    }
    trace.marked = {{kStepSeconds, seconds}};
    trace.markedLabel = "background 10 dB down";
    // The level and step lines differ just in their stretch; measure, limits and trace are shared.
    const auto levelLine = [&](const std::string& id, double a, double b) {
        TestResult r = Result(id, rate);
        r.figure = OutOverBackground(run, farOnly, a, b);
        r.unit = "dB";
        r.higherIsBetter = false;
        // Judged from both sides: comfort noise that is too loud fails, and so does an output that
        // drops out behind the echo.
        r.pass = AtLeast(r.figure, -5.0) && AtMost(r.figure, 2.0);
        r.details = {{"background level", LevelWhere(run.noise, farOnly, a, b), "dBm0"}};
        r.trace = trace;
        // Two bounds over the same stretch, the upper one as a maximum and the lower one as a
        // minimum.
        r.trace.bounds = {{a, b, 2.0, false}, {a, b, -5.0, true}};
        r.trace.marks = {{a, b, r.figure}};
        Judge(r, run);
        return r;
    };
    // From 6 s, when the canceller counts as converged, up to the step.
    const TestResult level = levelLine("9.level", from, kStepSeconds);
    // From 13 s: one second is allowed for following the step.
    const TestResult step = levelLine("9.step", stepFrom, seconds);

    TestResult spectrum = Result("9.spectrum", rate);
    const std::vector<Band> bands = MaskBands(rate);
    // BandLevels takes a start but no end, so the frames from 1200 on, at 12 s, are unmarked here.
    // The spectrum then covers the same stretch as 9.level.
    std::vector<bool> before = farOnly;
    for (size_t f = static_cast<size_t>(kStepSeconds * 100); f < before.size(); ++f)
        before[f] = false;
    // The output's 16-bit samples are scaled to full scale 1.0, the scale of the generated noise.
    const std::vector<double> outBands = BandLevels<int16_t>(run.output.out, 1.0 / 32768.0, rate, before, from, bands);
    const std::vector<double> noiseBands = BandLevels<float>(run.call.noise, 1.0, rate, before, from, bands);
    // The spectrum's shape is judged after the level test has judged the level.
    double offset = 0.0;
    // The mean difference over the bands, each counted equally. An output 3 dB low in every band
    // gives an offset of -3 and no deviation at all.
    for (size_t b = 0; b < bands.size(); ++b)
        offset += (outBands[b] - noiseBands[b]) / bands.size();
    double margin = 99.0;
    Trace shape;
    shape.label = "band level against the background's, dB (by band centre, Hz)";
    shape.seriesIsContext = false;
    for (size_t b = 0; b < bands.size(); ++b) {
        // A deviation of 4 dB in a band of +-6 leaves a margin of 2; one of 7 dB gives -1 and
        // fails. The smallest margin over the bands is the figure.
        const double deviation = outBands[b] - noiseBands[b] - offset;
        // NaN (a silent band, and with it the offset) fails the whole mask.
        margin = std::isnan(deviation) ? deviation : std::min(margin, bands[b].tolerance - std::abs(deviation));
        // This trace runs over frequency, so the field for seconds holds Hz: the geometric centre
        // of 500..800 Hz is about 632.
        shape.series.seconds.push_back(std::sqrt(bands[b].lo * bands[b].hi));
        shape.series.values.push_back(deviation);
        shape.bounds.push_back({bands[b].lo, bands[b].hi, bands[b].tolerance, false});
        shape.bounds.push_back({bands[b].lo, bands[b].hi, -bands[b].tolerance, true});
        shape.marks.push_back({bands[b].lo, bands[b].hi, deviation});
    }
    spectrum.figure = margin;
    spectrum.unit = "dB";
    // Touching the mask exactly still passes.
    spectrum.pass = AtLeast(margin, 0.0);
    spectrum.details = {{"mean band difference", offset, "dB"}};
    spectrum.trace = shape;
    Judge(spectrum, run);
    return {level, spectrum, step};
}

}  // namespace

const std::vector<TestDescription>& Descriptions() { return kDescriptions; }

// Returns a reference into the constant table, so it stays valid for the whole run.
const TestDescription& Describe(const std::string& id)
{
    for (const TestDescription& d : kDescriptions)
        if (d.id == id)
            return d;
    // An id without an entry is a mistake in the program, not a result, so it is not reported as a
    // failed test.
    throw std::logic_error("no description of the test " + id);
}

const std::vector<TestCase>& AllTests()
{
    // Built on the first call and kept until the program ends; RunSuite stores pointers to these
    // entries in its jobs. The ids must name every line a function returns, since a selection by
    // id looks here to decide what runs.
    static const std::vector<TestCase> tests = {
        {{"2"}, ConvergenceQuiet},
        {{"2C"}, ConvergenceNoise},
        {{"2B-10", "2B-20", "2B-30"}, SteadyStates},
        {{"2A(b)"}, PathChange},
        {{"3A"}, DoubleTalkLow},
        {{"3B", "3B.P340"}, DoubleTalkFull},
        {{"3C"}, Conversation},
        {{"4"}, Leak},
        {{"5"}, OpenPath},
        {{"6.single"}, SingleToneConverged},
        {{"6.dual"}, DualToneConverged},
        {{"7.single"}, SingleToneUnconverged},
        {{"7.dual"}, DualToneUnconverged},
        {{"9.level", "9.spectrum", "9.step"}, ComfortNoise},
    };
    return tests;
}

std::string DoubleTalkType(double db)
{
    // Tested first, because NaN fails every comparison below and would end up as type 3.
    if (std::isnan(db))
        return "none";
    // Limits belong to the better class: exactly 6.0 dB is type 2a, a little more is 2b.
    if (db <= 3.0)
        return "type 1";
    if (db <= 6.0)
        return "type 2a";
    if (db <= 9.0)
        return "type 2b";
    if (db <= 12.0)
        return "type 2c";
    return "type 3";
}

namespace {

// A figure that rounds to zero prints as 0.0, not -0.0.
double Printed(double value) { return std::abs(value) < 0.05 ? 0.0 : value; }

}  // namespace

std::string NearEndText(const TestResult& r)
{
    // A dash for lines without the check, so that the column is not empty.
    if (!r.nearEnd.judged)
        return "-";
    char text[64];
    // The class comes from the exact value and the number is rounded: 3.04 dB prints as "type 2a
    // (3.0 dB)".
    std::snprintf(text, sizeof text, "%.1f dB, %s (%.1f dB)", Printed(r.nearEnd.alone),
                  DoubleTalkType(r.nearEnd.doubleTalk).c_str(), Printed(r.nearEnd.doubleTalk));
    return text;
}

std::string FigureText(const TestResult& r)
{
    char text[64];
    // NaN gets words in place of a number. The unit tells a time that was not reached from a
    // level; the spectrum has its own wording because an empty band is what makes it NaN.
    if (std::isnan(r.figure))
        return r.unit == "s" ? "never" : r.id == "9.spectrum" ? "silent band" : "nothing measured";
    // The steady-state lines have two requirements and so show two figures. Without a measured
    // residual the line falls through to the attenuation alone.
    if (r.id.rfind("2B", 0) == 0 && r.details.size() > 0 && !std::isnan(r.details[0].value)) {
        std::snprintf(text, sizeof text, "%.1f dB, %.1f dBm0", r.figure, r.details[0].value);
        return text;
    }
    if (r.id == "3B.P340") {
        std::snprintf(text, sizeof text, "%s (%.1f dB)", DoubleTalkType(r.figure).c_str(), r.figure);
        return text;
    }
    // Seconds get two decimals, as their limit is 1.0 s and tenths would hide how close a time
    // comes. Levels get one, with a rounded zero freed of its minus sign.
    std::snprintf(text, sizeof text, r.unit == "s" ? "%.2f %s" : "%.1f %s",
                  r.unit == "s" ? r.figure : Printed(r.figure), r.unit.c_str());
    return text;
}

}  // namespace conformance
