/*
 * Builds the help page of the conformance command as one string. A fixed block of prose comes
 * first, then an entry for each item of Descriptions(), so the list of tests follows that table
 * while the prose has to be kept in step by hand. Wrap folds the two longer fields of an entry
 * under their labels.
 */
#include "conformance/help.h"

#include <sstream>

#include "conformance/tests.h"

namespace conformance {

namespace {

// Wraps text at `width` columns, every line after the first indented by `indent` spaces.
std::string Wrap(const std::string& text, size_t indent, size_t width)
{
    // Extraction splits at white space, so line breaks and runs of spaces in the source text come
    // out as single spaces.
    std::istringstream words(text);
    std::string word, line, out;
    while (words >> word) {
        // The 1 is the space before the word. With indent 16 and width 100 a line holds up to 84
        // bytes. A longer word is not split: it gets a line to itself, and the check for an empty
        // line avoids a blank one before it.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line is still pending when the words run out; empty text gives an empty string.
    return out + line;
}

}  // namespace

std::string HelpText()
{
    std::ostringstream out;
    // The raw string prints as laid out here, line breaks included. The default of 4 threads and
    // exit status 5 repeat ConformanceCommandOptions and kConformanceFailedExit, so a change there
    // needs one here.
    out << R"(echocancel conformance - the standard tests of an echo canceller, run on this one

Usage:
  echocancel conformance [--rate 8000|16000|both] [--json FILE] [--report FILE.html] [--threads N]

Runs a fixed, deterministic set of tests after ITU-T G.168 (tests 2, 2C, 2B, 2A(b)/2B(b), 3A, 3B, 3C,
4, 5, 6, 7, 9), the ITU-T P.340 double-talk categories and the terminal comfort-noise masks,
translated to an acoustic canceller: generated speech-like talkers, tones and noise of known level
and colour, synthetic rooms with known impulse responses (echo return loss about 6 dB, 64 ms away;
the host reports 60 ms). Each call runs through the library exactly as a host drives it, one far-end
frame then one microphone frame every 10 ms, and every figure is measured on what the library
returned. One line per test: rate, test, name, what it measures, the measured figure, the
requirement, pass or FAIL. This is a measurement of this canceller, not a certification.

Levels are in dBm0, the full-scale sine at +3.14 dBm0. Attenuations are of the echo the far end
hears (echo at the microphone over output) in frames that carry echo; the library has no switch to
leave its residual-echo suppression out, so every figure includes it.

Options:
  --rate R          8000, 16000 or both (default both)
  --json FILE       save every figure, its requirement and source, and the traces ('-': standard
                    output, after the table); each entry's "line" is the printed line
  --report FILE     draw each test's level-over-time trace with its bound on one HTML page
  --threads N       tests run side by side (default 4); the figures do not depend on it

Exit status: 0 every test passed; 5 the run completed and at least one test failed; 2 bad command
line; 4 an output cannot be written.

The tests, their requirements and where the requirements come from:
)";
    for (const TestDescription& d : Descriptions()) {
        out << "\n  " << d.id << "  " << d.name << ": " << d.requirement << "\n";
        // The indent of 16 equals the width of the label with its leading spaces, here and for the
        // source, which lines up the continuation lines and makes the first line's length count
        // correctly.
        out << "      measures: " << Wrap(d.measures, 16, 100) << "\n";
        out << "      source:   " << Wrap(d.source, 16, 100) << "\n";
    }
    return out.str();
}

}  // namespace conformance
