/*
 * Builds the command's help as one string: a fixed text on usage and method, followed by an entry
 * for each test that Descriptions() yields. The entries come from the test descriptions
 * themselves, so a test added there appears here without an edit, while the fixed text has to be
 * kept in step by hand. Wrap folds the longer fields so that their continuation lines stay under
 * the column where the field began.
 */
#include "conformance/help.h"

#include <sstream>

#include "conformance/tests.h"

namespace conformance {

namespace {

// Wraps text at `width` columns, every line after the first indented by `indent` spaces.
std::string Wrap(const std::string& text, size_t indent, size_t width)
{
    // Reading by words drops the text's own spacing: runs of blanks, tabs and line breaks all
    // become a single space or a wrap point, so a description may be split over source lines in
    // any way. An empty text gives an empty result.
    std::istringstream words(text);
    std::string word, line, out;
    while (words >> word) {
        // The indent counts against the width on the first line too, because the caller has
        // already printed that many columns. With indent 16 and width 100, a line of 80 characters
        // still takes a word of 3 (16 + 80 + 1 + 3 = 100), but a word of 4 makes 101 and starts a
        // new line. The test for an empty line lets a word too long for any line stand alone and
        // overrun, instead of leaving a blank line before it. Sizes are in bytes, so accented
        // letters count as more than one column.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line is still pending when the words run out, and it goes out without a line break,
    // which the caller adds.
    return out + line;
}

}  // namespace

std::string HelpText()
{
    std::ostringstream out;
    // The raw string ends at the first closing parenthesis followed directly by a double quote, so
    // that pair must not occur in the text. Its limits, delays and exit statuses are typed in, not
    // taken from constants: a change to one of them in the code has to be repeated here. Wrap is
    // not applied to it, so its line breaks are printed as they stand.
    out << R"(echocancel conformance - the standard tests of an echo canceller, run on this one or another

Usage:
  echocancel conformance [--rate 8000|16000|both] [--canceller LIB.so] [--delay-band on|off]
                         [--json FILE] [--report FILE.html] [--threads N] [-q | -v]

Runs a fixed, deterministic set of tests after ITU-T G.168 (tests 2, 2C, 2B, 2A(b)/2B(b), 3A, 3B, 3C,
4, 5, 6, 7, 9), the ITU-T P.340 double-talk categories and the terminal comfort-noise masks,
translated to an acoustic canceller: generated speech-like talkers, tones and noise of known level
and colour, synthetic rooms with known impulse responses (echo return loss about 6 dB, 64 ms away;
the host reports 60 ms). Each call runs through the canceller exactly as a host drives it, one
far-end frame then one microphone frame every 10 ms, through its interface alone (GetAECObject and
AECLIB), and every figure is measured on what it returned. One line per test: rate, test, name, what
it measures, the measured figure, the requirement, the near end's figures, pass or FAIL. This is a
measurement of a canceller, not a certification.

The near end. An attenuation alone cannot tell cancelling from muting: a canceller that sends
nothing attenuates every echo. So every test but the comfort-noise ones ends with the near end's
check: the far end falls silent and a near talker speaks alone for 3 s (judged from 1 s after the
far end stopped, past a talk state's hangover), then both talk for 4 s, each at -15 dBm0. The near
talker's attenuation (its level at the microphone against the output's, in the frames where it
talks) must be at most 3 dB alone, and at most 12 dB in double talk, ITU-T P.340's type 2c or
better (type 1 <= 3 dB, 2a <= 6, 2b <= 9, 2c <= 12, type 3 above). A line passes when its figure
meets its requirement and the near end passes: a mute fails every such line, a half-duplex gate
fails them in double talk, a pass-through fails them on the echo.

The reported delay. The host's reported delay moves the verdicts, so each test runs across a band of
reported delays, the room's true 64 ms +-5 ms in 1 ms steps (59..69 ms), and a second table gives
for each line the number of delays at which it passes, the worst line (a failing one first, then
the worst figure) with its delay, and the typical line (the median figure). The main table is the
run at 60 ms, a host's buffering figure a little short of the acoustic path.

Another canceller. --canceller LIB.so loads a shared library that exports GetAECObject, the same
factory and interface as this library, and runs the suite on it: another build, another version,
another canceller. The tests' own misbehaving cancellers are such libraries, built with the tests in
build/faulty/: echocancel_mute.so (silence out), echocancel_passthrough.so (the microphone out),
echocancel_halfduplex.so (the canceller, 20 dB down while the far end is audible),
echocancel_frozenadaptation.so (every far-end frame tagged 0), echocancel_whitecomfortnoise.so
(white noise of the output's level while the far end is audible) and echocancel_echoadded.so (the
echo estimate added instead of subtracted).

Levels are in dBm0, the full-scale sine at +3.14 dBm0. Attenuations are of the echo the far end
hears (echo at the microphone over output) in frames that carry echo; the library has no switch to
leave its residual-echo suppression out, so every figure includes it.

Options:
  --rate R          8000, 16000 or both (default both)
  --canceller LIB   run the suite on the canceller of this shared library (exit status 3 when it
                    cannot be loaded or does not export GetAECObject)
  --delay-band B    on (default): also run every test at each reported delay of 59..69 ms; off:
                    only at 60 ms, eleven times faster
  --json FILE       save every figure, its requirement and source, and the traces ('-': standard
                    output, after the table); each entry's "line" is the printed line
  --report FILE     draw each test's level-over-time trace with its bound on one HTML page
  --threads N       tests run side by side (default 4); the figures do not depend on it
  -q, --quiet       print only the lines of the tests that failed, and the count
  -v, --verbose     also the run's settings and the time it took, on standard error; the last of
                    -q and -v given counts

Exit status: 0 every test passed; 5 the run completed and at least one test failed; 2 bad command
line; 3 the canceller cannot be loaded; 4 an output cannot be written.

Where the tool departs from the standards, and why: the echo path is a room, not a network hybrid,
and the signals are generated speech-like talk, not the standard's composite source signal; the
canceller's residual-echo suppression cannot be left out, so every attenuation is the combined one;
the tones of test 6 are the standard's eight 5 s tones in a row, with frequencies of the tool's
choosing; the near end's check and the band of reported delays are the tool's own, for a
loudspeaker and microphone canceller whose delay the host reports.

The tests, their requirements and where the requirements come from:
)";
    // Entries keep the order of Descriptions(). The leading line break sets a blank line before
    // each, and the requirement is printed unwrapped, however long.
    for (const TestDescription& d : Descriptions()) {
        out << "\n  " << d.id << "  " << d.name << ": " << d.requirement << "\n";
        // The label and its padding fill exactly 16 columns, the indent given to Wrap; the source
        // label below is padded to the same width. Changing a label means changing the indent with
        // it.
        out << "      measures: " << Wrap(d.measures, 16, 100) << "\n";
        out << "      source:   " << Wrap(d.source, 16, 100) << "\n";
    }
    return out.str();
}

}  // namespace conformance
