/*
 * Holds the tool's help pages as fixed text and hands them to CLI11. CLI11 asks the formatter from
 * MakeHelpPages for help on an app; HelpPages turns that app into a topic, empty for the tool
 * itself and the command's name otherwise, and HelpText picks the page. The conformance page comes
 * from its own module and is fetched on first use. Nothing here looks at the registered options,
 * so the pages and the command line agree only as long as both are edited together.
 */
#include "common/help.h"

#include <string>

#include "conformance/help.h"

namespace {

// The page for the tool as a whole, also used when a topic has no page of its own. Like the others
// it is a raw string literal: the text starts right after the opening bracket, and line breaks,
// quotes and backslashes stand as typed. The first closing bracket directly followed by a double
// quote ends it, so that pair must not occur in the text; a quotation inside brackets is fine,
// because there the quote comes before the bracket. Status 130 is 128 + 2 for SIGINT and 141 is
// 128 + 13 for SIGPIPE, as shells report them, though 130 here covers SIGTERM and SIGHUP too.
const char kGeneral[] = R"(echocancel - cancel loudspeaker echo in microphone recordings, and show what happened

Usage: echocancel process --far FAR --near NEAR -o OUT [options]
  or:  echocancel delay   --far FAR --near NEAR [options]
  or:  echocancel demo    [DIR]
  or:  echocancel batch   MANIFEST [-j N] [--json FILE]
  or:  echocancel report  RUN.json -o RUN.html
  or:  echocancel conformance [--rate 8000|16000|both] [--canceller LIB.so] [--json FILE]
                              [--report FILE.html]
  or:  echocancel help    [process|delay|demo|batch|report|conformance]
  or:  echocancel --version

Commands:
  process   cancel the echo of FAR (what the loudspeaker played) in NEAR (the microphone) and
            write the result to OUT, then print what the canceller did
  delay     estimate the far-end-to-microphone delay of a pair of recordings and print it
  demo      synthesise a call through a simulated room, process it, write far.wav, near.wav,
            out.wav, run.json, report.html and a batch manifest.csv of the call to DIR (default
            out/demo) and print the summary
  batch     process the far,near,output[,delay] rows of a CSV manifest on all cores, in
            worker processes, with a table of figures per row and a JSON of them
  report    draw the HTML report of a run from the JSON that process --json saved
  conformance
            run the standard tests of an echo canceller (after ITU-T G.168, P.340 and the
            terminal comfort-noise masks) on generated calls, one pass/fail line per test,
            on this canceller or on another shared library exporting GetAECObject

A command's options may also come before it (echocancel -q process ...). With no arguments the
tool prints a short usage on stderr and exits with status 2.

-q, --quiet and -v, --verbose, taken by process, delay, demo, batch and conformance, set how much
the tool says on standard error: -q nothing but errors (and what a command's help says -q leaves),
-v also what was read and chosen (formats, rates and conversions, channels, the options in force),
the windows the delay estimate and the clock drift rest on, and the time each stage took. As
with sox, the last of them given counts: "-q -v" talks, "-v -q" is quiet. Neither changes an
output file, standard output or the exit status.

The canceller works on 16-bit mono at 8000 or 16000 Hz in frames of 10 ms, driven exactly as a
host application drives it: one far-end frame, then one microphone frame.

Exit status:
  0    success
  1    the canceller or the machine failed
  2    bad command line
  3    an input is missing, unreadable, of an unsupported format, empty, has no channel
       --channel, --far-channel or --near-channel names, or its header gives a rate of 0 Hz
       or one outside 8000..768000 Hz
  4    an output cannot be written, or names an input
  5    conformance: the run completed and at least one test failed
  130  interrupted (SIGINT, SIGTERM, SIGHUP) at any stage; no output file was replaced
  141  the reader of standard output went away (| head): ended quietly, as SIGPIPE ends a filter

All outputs of a run (audio, --json, --report) are written to unnamed files in their targets'
folders, named beside the targets and renamed into place together once all are complete: a
failed, interrupted or killed run leaves no partial file and keeps the existing ones, byte for
byte. Where a file system has no unnamed files, the temporaries are named .NAME.echocancel-XXXXXX
from the start and held locked; each run writing NAME removes the ones no living run holds. An
existing output keeps its mode (and owner, where the tool may set it); a symbolic link is
followed and the file it names replaced, except a link (to the output or to a folder above it)
in a sticky world-writable folder (/tmp) owned neither by the user running the tool nor by the
folder's owner, which is refused (exit 4).
Standard output, FIFOs and devices are written directly, as they go.

Inputs: a FIFO is opened once; devices and pipes are streams, read until they end (/dev/zero
never does). A file whose header declares more audio than it holds is processed as far as it
goes, with a warning giving both lengths. NaN samples of a float file are read as silence and
infinite ones as full scale, and their number is reported.
)";

// The limits and defaults below are typed text, not derived from the code, so a changed limit has
// to be edited here as well. In numbers, an automatic estimate of 120.6 ms is rounded down to 120,
// less 2, giving 118 ms; against a reliable estimate of 120 ms, a given --delay from 100 to 122 ms
// draws no delay-disagrees line. The merged series follows from its bound of 4096 entries: 7200 s
// becomes 3600 entries of 2 s, and 24 h (86400 s) needs 32 s an entry, which makes 2700.
const char kProcess[] = R"(echocancel process - cancel echo in a recording

Usage:
  echocancel process --far FAR --near NEAR -o OUT [--delay MS|auto|track] [--drift auto|off]
                     [--tag N] [--json FILE] [--channel N | --far-channel N --near-channel N]
                     [--raw-rate HZ [--raw-format FMT] [--raw-channels N] [--raw-endian E]]
                     [--out-rate HZ] [--out-type TYPE] [--report FILE.html] [-q | -v]

Files:
  --far FAR         far-end recording: the signal the loudspeaker played
  --near NEAR       microphone recording holding the echo of FAR (and the local talker)
  -o, --output OUT  cancelled microphone signal, mono at NEAR's rate; its type follows the
                    extension (.wav .flac .ogg .opus .mp3 .aiff .au .raw ...), 16-bit where the
                    container holds samples. Its folder must exist (status 4 otherwise; batch
                    makes a row's missing folders)
  Any format and sample encoding libsndfile reads (WAV, FLAC, AIFF, AU, ...), each input at
  its own rate; float input is clipped at full scale. '-' reads standard input (one of FAR,
  NEAR): WAV, AU and raw stream as they come, a format that needs seeking (FLAC, AIFF, ...) is
  first copied to a temporary file in $TMPDIR. '-' as OUT writes standard output, WAV unless
  --out-type says otherwise (| sox - out.flac and | ffmpeg -i - ... take it as it is); to a pipe
  the WAV header leaves its sizes at their maximum, as streaming tools write it, and goes out
  with the first audio. A reader that closes the pipe early (| head) ends the tool quietly with
  status 141, as SIGPIPE ends a filter; a terminal as standard output is refused (status 2).

Options:
  --delay MS|auto|track
                    far-end-to-microphone delay in ms, 10..1100; 'auto' (the default) estimates
                    it from the first 60 s of the recordings (see echocancel --help delay) and
                    uses it, rounded down less 2 ms so that the direct sound falls inside the
                    filter; an unreliable estimate is reported with its value and 100 ms is used
                    instead. 'track' starts from the same estimate, then follows the delay
                    through the call and hands the canceller each new path (rounded down less
                    2 ms) from the frame after the tracker took it; the summary lists them
  --drift auto|off  'auto' (the default) measures the clock drift between the two recordings
                    (the slope of the echo's delay through the first 5 minutes; positive: the
                    echo arrives later and later, the microphone's clock runs fast) and, at
                    4 ppm or more, resamples the far end onto the microphone's clock (libsoxr,
                    a fixed ratio) before anything else sees it; the delay is then the one at
                    the call's start and the summary says so. JSON: delay.driftPpm (null when
                    the call is too short to tell). 'off' measures and resamples nothing
  --tag N           tag passed with every far-end frame; 0 forbids the canceller to adapt
                    (default 1)
  --channel N       take channel N (1 = first) of multi-channel inputs; without it, channels are
                    mixed down to one (and the tool says so)
  --far-channel N, --near-channel N
                    take channel N of that input only, for a file that carries the loudspeaker
                    feed on one channel and the microphone on another; they override --channel
  --raw-rate HZ     read .raw/.pcm files and standard input as headerless audio at HZ
  --raw-format FMT  s8 u8 s16 s24 s32 f32 f64 alaw ulaw (default s16)
  --raw-channels N  channels of the headerless audio (default 1)
  --raw-endian E    byte order of the headerless audio: little (the default) or big
  --out-rate HZ     write the output at HZ instead of the microphone's rate
  --out-type TYPE   output container: wav flac ogg opus mp3 aiff au raw, or any other extension
                    libsndfile writes (w64 rf64 caf ...)
  --json FILE       write the summary and a per-second series (levels, attenuation, far-end
                    activity, fine delay, filter energy, talk-state and suppression shares) as
                    JSON; '-' for standard output. The series keeps at most 4096 entries: past
                    4096 s neighbours merge, each entry covering 2, 4, 8 ... s, said in
                    perSecondBinSeconds
  --report FILE     write a self-contained HTML page (inline SVG, nothing fetched) of what the
                    canceller did on a shared time axis: waveforms, attenuation per 100 ms,
                    talk state, suppression, peak double talk, adaptation, the delay split
                    (its ticks at the delays handed over), filter energy and the learned echo
                    path; pointing at a second of the attenuation or delay plot shows that
                    second's figures
  -q, --quiet       no progress bar, notes or summary; errors are still told
  -v, --verbose     also, on standard error: each input's format, rate, channels and length;
                    the rates and conversions; the options in force; the output's format; the
                    clock drift's fit (windows, paths, span, standard error); the delay
                    estimate's windows (their length and hop, how many should hold the echo and
                    how many agree); the delay used and why; and the time taken by reading
                    ahead and estimating, by cancelling (and its speed), and by writing the
                    outputs. The last of -q and -v given counts

Rates: the microphone's rate sets the processing rate: 8000 Hz is processed at 8000 Hz, every
other rate of 8000 Hz or more at 16000 Hz. Each input is converted to it on its own (libsoxr,
high quality), so FAR and NEAR may be at any two rates, and OUT is written at NEAR's rate (converted
back from the processing rate) unless --out-rate says otherwise, as sox writes its output at its
input's rate. OUT is one channel, the cancelled microphone.
A far end shorter than the near end is padded with silence; the output is as long as NEAR.
Memory use does not grow with the length of the recordings: about 8 MB for the audio alone at
any length (the fit of the echo path holds at most the last 8 s of it), and about 20 MB more
for the first 5 minutes read ahead for the clock drift (not with --drift off); --json and
--report add their series and pictures, whose size is bounded too (about 10 MB more, the same
for a minute as for 24 h, whose JSON is about 1 MB).

The summary gives the duration, the delay used (and, when it is given, the estimate beside
it), the processing speed, the echo attenuation and its linear and suppression parts, the
fitted echo path, the final filter energy, and the share of time in each talk state and in suppression.

Echo attenuation: what the far end hears of its own echo. The tool fits the far-end-to-
microphone path from the two recordings, 4 s at a time so that a path that moves is followed
(a linear fit in the frequency domain: the microphone's cross spectrum with the far end over the
far end's own, averaged over frames of about a second that overlap by three quarters, placed at
the estimated delay and reaching 256 ms before it to 512 ms after it). The far end through the
fitted path is the echo the far end explains; the microphone less that echo is what the far end
cannot explain (the local talker, noise). A 10 ms frame counts as far-only when
  - the far end, taken at the path fitted for its 4 s and up to 30 ms before it, is active:
    above -60 dBFS and within 30 dB of its loud frames (so a steady far end counts);
  - what the far end cannot explain is not both 6 dB above its own floor (its quietest frames,
    rising at most 1 dB a second) and within 6 dB of the fitted echo: that is the local talker,
    and so is the frame after it;
  - the canceller is past its start-up (frames it passes through unchanged are left out).
The figures, the same in the summary, the JSON (summary.*) and the report:
  attenuationDb        microphone over output power, in dB, summed over the far-only frames;
                       null where there are none, or where there is no echo
  linearAttenuationDb  microphone over the linear filter's output (before suppression and
                       comfort noise) over the same frames, from the last 5 ms block of each
  suppressionDb        the rest: attenuationDb less linearAttenuationDb
  farOnlySeconds       how much audio they rest on
  attenuationUncertaintyDb
                       how sure attenuationDb is: two standard errors, from how it moves when
                       each second of far-only frames is left out in turn (the "+-" in the summary)
  echoOverRestDb       fitted echo over what the far end cannot explain, over the
                       echoActiveSeconds where the far end is active: an unrelated far end fits
                       to about -7 dB by chance
  echoFound            a reliable delay estimate, or echoOverRestDb of -3 dB or more; without
                       it the summary says "no echo of the far end found in the microphone"
The microphone's background (its quiet frames while the far end is inactive) bounds what can
be seen: when the figure comes within 3 dB of that ceiling, the summary says so beside it
(summary.attenuationCeilingDb in the JSON).

Diagnostics: mistakes in how the call was handed over, each one line on standard error
("echocancel: CODE: what is wrong; what to do") and in the JSON's diagnostics list of
{code, message}; processing still succeeds, and they say what to trust:
  same-input         FAR and NEAR are the same file or hold the same samples
  lengths-differ     the recordings' durations differ by more than 0.5 s
  far-lags-near      the far end's sound is in the microphone before it is in FAR (files
                     swapped, or FAR started late): found by searching negative lags to 3 s
  echo-beyond-reach  an echo found past the 1100 ms the canceller reaches (searched to 3 s)
  delay-clamped      the echo arrives sooner than the canceller's shortest delay, 10 ms
  delay-disagrees    a given --delay more than 2 ms after or 20 ms before a reliable estimate
                     (the delay is estimated also when it is given)
  no-echo            no echo of the far end in the microphone, and none of the above explains it
The wider searches run only when the estimate finds no reliable path.

Exit status: 0 success, 1 canceller or machine failure, 2 bad command line, 3 bad input,
4 output not writable, 130 interrupted. The outputs appear together, only when all are
complete (see echocancel --help).

Example:
  echocancel process --far speaker.wav --near mic.wav -o clean.wav --json run.json
)";

const char kDelay[] = R"(echocancel delay - estimate the delay between far end and microphone

Usage:
  echocancel delay --far FAR --near NEAR [--track] [--drift auto|off]
                   [--channel N | --far-channel N --near-channel N] [--raw-rate HZ ...] [--json FILE]
                   [-v]

Prints the bulk far-end-to-microphone delay in ms (2..1100) of the first 60 s and how far to
trust it. The microphone is correlated with the far end in windows of about a second, half
overlapping, wherever the far end is active (generalised cross-correlation with phase
transform, each frequency weighted by how far the far end stands above its own floor there,
so band-limited, resampled and codec-coloured far ends keep their peak and noise that both
recordings share does not vote). A window votes for its lag when its peak stands at least 7
times above the correlation's RMS; votes less than 2.5 ms from each other are one path (the
direct sound and its first reflections); the path with the most votes is the estimate, its
median vote the value.

Confidence: of the windows in which the far end was active at that delay (so that its echo
should be in the microphone), the share whose vote lies on the path. The estimate is reliable
at 0.5 or more with at least 3 such windows; a path that moves during the recording shows as
the share of the recording it covers. Without a reliable estimate the diagnostics that
process gives (see echocancel --help process) are told on standard error, and in the JSON's
diagnostics list.

Exit status: 0 a reliable estimate; 5 no echo of the far end found (no reliable estimate;
the line still says what was found); 2 bad command line, 3 bad input, 4 output not writable.

Clock drift: the same windows over the first 5 minutes (at most 720, spread evenly), each
peak's lag to a fraction of a sample; windows less than 2.5 ms from a path's latest one belong
to that path, and one slope is fitted through every path of 5 windows or more (each its own
offset; peaks more than four robust deviations off the line are dropped). Prints "clock drift
+100.2 ppm: the microphone's clock runs fast; the recordings come from two devices" (positive:
the echo arrives later and later) once the windows span 30 s and the slope's standard error
is at most 0.5 ppm, and "not measured" with the reason otherwise. From 4 ppm on, the delay
printed is the one at the call's start, found on the far end resampled onto the microphone's
clock, as process finds it. JSON: driftPpm (null when not measured), driftCompensated.

--track follows the delay instead: every 0.26 s the last second of the microphone is
correlated in the same way, and a new path is taken when 4 windows in a row vote for it (in
about 1.5 s). Prints one row a second (time, tracked delay, confidence: the share of the last
8 windows on the path) and a row where a path is found or moves. --json writes the same as
JSON; '-' for standard output.

-v, --verbose tells on standard error each input's format, rate, channels and length, the rate
the estimate runs at, the clock drift's fit, the estimate's windows (length, hop, how many should
hold the echo, how many agree) and the time it took; standard output stays as it is.
)";

// DIR stands in brackets because it may be left out, and out/demo is then relative to the working
// folder. The manifest row uses bare names, which batch resolves against the manifest's own
// folder, so the row works from any working folder. It names batch_out.wav rather than out.wav, so
// running batch on it leaves the demo's first result in place and the two can be compared. The
// true echo return loss enhancement needs the echo on its own, apart from talker and noise; a real
// microphone recording holds just their sum.
const char kDemo[] = R"(echocancel demo - the built-in example

Usage:
  echocancel demo [DIR] [--rate 8000|16000] [-q | -v]

Synthesises a far-end and a near-end talker (speech-like, deterministic, nothing fetched),
passes the far end through a simulated room (bulk delay, decaying reflections) into the
microphone with background noise, with a stretch of double talk, and processes the pair with
the delay estimated automatically. Writes far.wav, near.wav, out.wav, run.json,
report.html and manifest.csv (one batch row: far.wav,near.wav,batch_out.wav) to DIR (default
out/demo) and prints the summary, with the true delay and the true
echo return loss enhancement, which only a simulation knows (-q: nothing but errors; -v: what
process -v tells, on standard error).
)";

// The promise of the same page, byte for byte, binds more than this text: ReportCommand has
// nothing but the parsed JSON to draw from, so whatever the page shows must be stored in that
// JSON, and with enough precision to print alike. The tick range leaves some choice of step: an
// axis of 60 s has 13 ticks at 5 s and 7 at 10 s, counting both ends. What the pointer shows gets
// coarser with length: a run of 3 h (10800 s) exceeds 4096 entries at 1 s and at 2 s, so it has
// 2700 entries of 4 s.
const char kReport[] = R"(echocancel report - the HTML report of a saved run

Usage:
  echocancel report RUN.json -o RUN.html

Draws the page that process --report draws, from the JSON that process --json wrote: the same
page, byte for byte. One self-contained file: inline SVG and styles, no scripts, fonts or
images fetched, so it opens from disk in any browser. Long runs are decimated to a page of
reasonable size (every interval is still represented, at a coarser grain). The time axis has 7
to 13 ticks at steps a reader counts in (1, 2, 3, 4, 5, 10, 15, 20, 30 s, the same in minutes,
then hours), whatever the run's length. Pointing at the attenuation or the delay plot shows the
figures of the second under the pointer (levels, echo attenuation, far-end activity, talk state,
suppression, the delay handed over and the fine delay, filter energy), from the run's per-second
series: one entry a second up to 4096 s, 2, 4, 8 ... s an entry beyond. The delay plot's ticks
are the delays the canceller was handed (the one it started with and each tracked path).
)";

// Some rules here are easier to follow in numbers. --shard 2/3 takes rows 2, 5, 8 and so on, so
// the shards 1/3, 2/3 and 3/3 cover the manifest without overlap. With 4 free workers and 8 rows
// left a worker takes two rows; with 7 left it takes one. In the closing example the braces are
// GNU parallel's placeholder, filled with 1, 2 and 3, so they must reach the reader unchanged if
// this text is ever passed through a formatter. The backslash at the end of a line there is kept
// as text, where an ordinary literal would join the two lines.
const char kBatchHelp[] = R"(echocancel batch - process the rows of a manifest in parallel

Usage:
  echocancel batch MANIFEST [-j N] [--json FILE] [--tag N] [--channel N] [--far-channel N]
                   [--near-channel N] [--shard K/M] [-q | -v]

MANIFEST is a CSV file ('-' reads standard input), one recording pair per row:
  far,near,output[,delay]
  calls/0001_far.wav,calls/0001_mic.wav,clean/0001.wav,120
  calls/0002_far.wav,calls/0002_mic.wav,clean/0002.wav
A first row far,near,output[,delay] is a header; blank lines and lines starting with # are
skipped; fields may be quoted ("a,b.wav"). delay is 10..1100 ms, or empty or 'auto' to estimate
it as process does. Relative names are taken from the manifest's folder (the working folder for
standard input).

Each row is processed exactly as 'echocancel process --far F --near N -o O [--delay D] -q' would,
in N worker processes at a time; its output file is the same, byte for byte. A worker takes one
row, or two while at least twice as many rows as free workers are left: their cancellers then
share the worker's core, their frames processed together, each drawing its comfort noise as a
process of its own does.
A row that fails (a missing file, a bad delay, an output that another row writes or reads, or
the manifest itself) is reported and the other rows still run; these conflicts are checked over
the whole manifest, whatever --shard runs here. Unlike process, which refuses an output whose
folder does not exist, batch makes a row's missing output folders (a corpus's output tree need
not be there beforehand), once the row's inputs have been read; a row whose inputs fail makes none. A --json naming the manifest, an input or a row's output, or that cannot
be written, stops the batch before any row runs (exit 4).

Options:
  -j, --jobs N   rows processed at the same time (default: the number of cores); lowered,
                 with a note, to what the open-file limit allows
  --json FILE    per-row figures (delay, duration, echo attenuation, suppression share, filter
                 energy, notes, or the error) and totals as JSON; '-' for standard output
  --tag N        tag passed with every far-end frame of every row (default 1)
  --channel N    take channel N of multi-channel inputs (default: mix down)
  --far-channel N, --near-channel N
                 take channel N of every far end, or of every microphone recording
  --shard K/M    process only rows K, K+M, K+2M, ... (1 <= K <= M), one share of the manifest
                 for each of M machines
  -q, --quiet    no table, and a line only for the rows that failed
  -v, --verbose  also the rows read and the workers used, and for each finished row its delay
                 (given or estimated), its length, the time it took and its notes; the last of
                 -q and -v given counts

Prints a line per finished row on stderr and a table with one line per row and the totals.
Exit status: 0 when every row succeeded, 1 when any row failed, 2 bad command line, 3 the
manifest cannot be read or holds no rows, 4 the --json cannot be written, 130 interrupted (rows not started are listed as such).

Across machines: give each machine its share with --shard, for example with GNU parallel
  parallel -S host1,host2,host3 --workdir /shared/corpus \
      echocancel batch manifest.csv --shard {}/3 --json shard{}.json ::: 1 2 3
)";

}  // namespace

// Maps a topic to its page by exact, case-sensitive name. The result is not owned by the caller
// and must not be freed; it stays valid after the return because the pages are static arrays and
// the conformance text is held in a static string. The names compared here have to match those
// given to AddCommand, since HelpPages passes an app's name straight through. A command added
// without a branch here still answers --help, but with the general page.
const char* HelpText(const std::string& topic)
{
    if (topic == "process")
        return kProcess;
    if (topic == "delay")
        return kDelay;
    if (topic == "report")
        return kReport;
    if (topic == "demo")
        return kDemo;
    if (topic == "batch")
        return kBatchHelp;
    if (topic == "conformance") {
        // Static, because the pointer returned from c_str() has to outlive this call; a local
        // string would be destroyed on return and leave it dangling. The text is fetched the first
        // time this topic is asked for and kept until the program ends, and C++ makes that first
        // initialisation happen once even if several threads arrive together. The qualified name
        // matters: a plain HelpText would call this function again instead of the one in the
        // conformance module.
        static const std::string page = conformance::HelpText();
        return page.c_str();
    }
    // Reached by the empty topic that stands for the tool itself, and equally by a name without a
    // page: "Delay" or "proces" ends here with no sign that it was unknown. A caller that wants to
    // refuse such a topic has to check the name before asking.
    return kGeneral;
}

namespace {

// CLI11 draws its help from the options; the tool's pages are written by hand, in the tone of the
// tools its users know, and CLI11 hands them out for -h, --help and the help command.
class HelpPages : public CLI::FormatterBase {
public:
    // The hook CLI11 calls to get the help of an app. The second and third parameters, a name for
    // the usage line and the format mode, are left unnamed because the page is complete as
    // written: help asked for in another mode gives the same text. Descriptions passed to
    // AddCommand or to an option do not show up here either, so a new option has to be typed into
    // its command's page. The return type is std::string, so the caller receives its own copy and
    // not a pointer into the page.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        // An app without a parent is the tool itself and asks for the empty topic, which gives the
        // general page. Its name is not used, so how the tool is called makes no difference. For
        // "echocancel delay --help" CLI11 passes the subcommand, whose parent is the tool, and its
        // name "delay" selects kDelay. SeeHelp in command_line.cpp tells the two apart by the same
        // test, so the hint in an error message leads to the page chosen here.
        return HelpText(app->get_parent() == nullptr ? std::string() : app->get_name());
    }
};

}  // namespace

// Returns the base type so that HelpPages can stay private to this file; CLI11 shares ownership of
// a formatter through this pointer. A CLI11 subcommand copies its parent's formatter when it is
// created, so the pages have to be set on the tool before AddCommand is called. A command added
// earlier would keep the formatter it was created with and draw its help from the options.
// HelpPages has no state of its own, so one instance can serve the tool and its commands.
std::shared_ptr<CLI::FormatterBase> MakeHelpPages() { return std::make_shared<HelpPages>(); }
