// The HTML report: a generated run drawn, opened in headless Chromium, checked by its console,
// its DOM and the pixels of a screenshot; the saved-JSON path against the direct one; long runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if ECHOCANCEL_HAVE_PNG
#include <png.h>
#endif

#include <sndfile.h>

#include "support/tool_run.h"
#include "files/json.h"
#include "analysis/report_data.h"
#include "report/report_html.h"
#include "report/svg_page.h"
#include "synth/room.h"
#include "synth/speech_synth.h"

namespace fs = std::filesystem;

namespace {

// Checks the HTML report as text, as a browser parses and paints it, and through the drawing and
// collecting classes called directly. The Report fixture runs the tool once for the whole suite
// and leaves the audio, run.json and run.html in a shared directory; its tests read those and
// write their own files under other names. Expected texts are mostly rebuilt from the saved JSON
// with the page's own number formatting, so the page and the JSON have to agree. The ReportAxis
// and ReportCollector tests use no fixture and no tool run.
std::string Slurp(const fs::path& path)
{
    // Binary mode keeps the bytes as they are for the page comparison. A file that cannot be
    // opened gives an empty string, so the callers check the tool's exit status first.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}


// An empty result means neither path exists, and the browser test then skips instead of failing.
std::string Chromium()
{
    for (const char* name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(name))
            return name;
    return "";
}

// Counts matches that do not overlap, since the search goes on after the whole match: "aa" is
// found once in "aaa". The text looked for must not be empty, or the search would not move on.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves this helper but not its
// caller, which carries on.
void WriteMono(const fs::path& path, const std::vector<float>& samples, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// Finds the cell by its id and returns the text up to the next tag. The id becomes part of a
// regular expression, so it must hold no special characters. A missing cell gives a text naming
// the id, which then shows up in the failed comparison.
std::string Td(const std::string& html, const std::string& id)
{
    std::smatch m;
    const std::regex pattern("<td id=\"" + id + "\">([^<]*)</td>");
    return std::regex_search(html, m, pattern) ? m[1].str() : std::string("(missing " + id + ")");
}


#if ECHOCANCEL_HAVE_PNG
// Four bytes a pixel, rows from the top with no padding between them. A width and height of 0
// stand for an image that could not be read.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // Pixels in a rectangle within `tolerance` of a colour.
    int CountNear(int x0, int y0, int x1, int y1, uint32_t rgb, int tolerance = 12) const
    {
        int n = 0;
        // The rectangle is cut to the image, so a caller may ask for more than there is; x1 and y1
        // themselves are outside it.
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                // In an image 1150 wide, the pixel at x 2, y 1 starts at byte 4 * (1150 + 2) =
                // 4608. The cast to size_t comes before the multiplication, so the product is not
                // formed in int.
                const uint8_t* p = &rgba[4 * (static_cast<size_t>(y) * width + x)];
                // Each channel is compared by itself and alpha is ignored. 0x1f77b4 splits into
                // 31, 119 and 180, so the default tolerance accepts red from 19 to 43.
                if (std::abs(p[0] - static_cast<int>(rgb >> 16)) <= tolerance &&
                    std::abs(p[1] - static_cast<int>((rgb >> 8) & 0xFF)) <= tolerance &&
                    std::abs(p[2] - static_cast<int>(rgb & 0xFF)) <= tolerance)
                    ++n;
            }
        return n;
    }
};

// Uses libpng's simplified reader in its required order: begin reads the header, the format is
// chosen, then finish decodes into a buffer of the matching size. Either step failing gives an
// empty image, which the caller notices by its width.
Image ReadPng(const fs::path& path)
{
    Image image;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return image;
    // Set before PNG_IMAGE_SIZE, which works out the buffer size from it. libpng converts whatever
    // the file holds to this layout.
    png.format = PNG_FORMAT_RGBA;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    // The row stride of 0 asks for tightly packed rows, which the index in CountNear counts on.
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr))
        image = Image{};
    return image;
}
#endif

class Report : public ::testing::Test {
protected:
    // Once for the suite, because a run of the tool with its generated audio is shared by several
    // tests. The directory must be static for the same reason: a new fixture object is made for
    // each test.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/echocancel-report-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Far end alone, then a local talker: every plot has something to show.
        constexpr int rate = 16000;
        const std::vector<float> far = SynthesiseSpeech(rate, 6.0, Voice{120.0, 1.0, 5}, {{0.3, 4.0}}, 0.7);
        const std::vector<float> talker = SynthesiseSpeech(rate, 6.0, Voice{210.0, 1.15, 6}, {{4.3, 6.0}}, 0.5);
        const std::vector<float> echo = Echo(MakeRoom(rate, 75.0, 0.3, 8), far);
        std::vector<float> near(far.size());
        for (size_t i = 0; i < near.size(); ++i)
            near[i] = echo[i] + talker[i];
        WriteMono(dir_ / "far.wav", far, rate);
        WriteMono(dir_ / "near.wav", near, rate);
        const ToolResult run = RunTool(ECHOCANCEL_CLI,
                                       "process -q --far " + (dir_ / "far.wav").string() + " --near " +
                                           (dir_ / "near.wav").string() + " -o " + (dir_ / "out.wav").string() +
                                           " --json " + (dir_ / "run.json").string() + " --report " +
                                           (dir_ / "run.html").string(),
                                       dir_);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static fs::path dir_;
};

fs::path Report::dir_;

}  // namespace

// The page drawn during processing and the one redrawn from the saved JSON must match byte for
// byte. That means the JSON carries everything the page shows, and that nothing tied to the moment
// of drawing or to the page's own file name may go into it.
TEST_F(Report, SavedJsonRedrawsTheSamePageAndTheHeaderMatchesTheSummary)
{
    const ToolResult again =
        RunTool(ECHOCANCEL_CLI, "report " + (dir_ / "run.json").string() + " -o " + (dir_ / "again.html").string(), dir_);
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string html = Slurp(dir_ / "run.html");
    EXPECT_EQ(Slurp(dir_ / "again.html"), html);

    const Json run = ParseJson(Slurp(dir_ / "run.json"));
    const Json& summary = run.at("summary");
    const Json& delay = run.at("delay");
    // The decimals here are part of the page's format: one for decibels and seconds alone, two for
    // the duration, four for the filter energy. Changing one in the page means changing it here.
    EXPECT_EQ(Td(html, "attenuation"),
              Fixed(summary.at("attenuationDb").get<double>(), 1) + " dB +-" +
                  Fixed(summary.at("attenuationUncertaintyDb").get<double>(), 1) + " over " +
                  Fixed(summary.at("farOnlySeconds").get<double>(), 1) + " s of far end alone (linear filter " +
                  Fixed(summary.at("linearAttenuationDb").get<double>(), 1) + " dB, suppression " +
                  Fixed(summary.at("suppressionDb").get<double>(), 1) + " dB)");
    EXPECT_EQ(Td(html, "duration"), Fixed(summary.at("durationSeconds").get<double>(), 2) + " s");
    EXPECT_EQ(Td(html, "filter-energy"), Fixed(summary.at("filterEnergy").get<double>(), 4));
    EXPECT_EQ(Td(html, "suppression"), Fixed(100 * summary.at("suppressionShare").get<double>(), 0) + "% of the time");
    EXPECT_EQ(Td(html, "speed"), Fixed(summary.at("speed").get<double>(), 0) + "x real time");
    const Json& estimate = delay.at("estimate");
    EXPECT_EQ(Td(html, "delay"), Fixed(delay.at("usedMs").get<double>(), 0) + " ms (estimated " +
                                     Fixed(estimate.at("delayMs").get<double>(), 1) + " ms, confidence " +
                                     Fixed(estimate.at("confidence").get<double>(), 2) + ": " +
                                     std::to_string(estimate.at("agreeingWindows").get<int>()) + " of " +
                                     std::to_string(estimate.at("windows").get<int>()) + " windows agree)");
    EXPECT_NE(html.find("16000 Hz in, 16000 Hz processed, 16000 Hz out"), std::string::npos);

    // Readable without the internals: every plot scales to the window, keys sit beside the data,
    // the attenuation has gaps where it does not apply, the heat map has its colour scale, and
    // points carry their values for hovering.
    EXPECT_EQ(Count(html, "viewBox="), Count(html, "<svg"));
    EXPECT_EQ(html.find("<svg class=\"plot\" width="), std::string::npos);
    EXPECT_NE(html.find("svg.plot { display: block; width: 100%; height: auto; }"), std::string::npos);
    EXPECT_GE(Count(html, "class=\"key\""), 12u);
    EXPECT_EQ(Count(html, "class=\"scale\""), 30u);
    EXPECT_GT(Count(html, "<title>"), 100u);
    EXPECT_NE(html.find("fine delay (within the filter"), std::string::npos);
    EXPECT_NE(html.find("power gain of the learned echo path"), std::string::npos);
    const size_t path = html.find("class=\"attenuation\" d=\"");
    ASSERT_NE(path, std::string::npos);
    // The search for the closing quote starts 27 characters in, past the 23 of the marker itself.
    // What is cut out is the path data, where each M lifts the pen and starts a new piece, so more
    // than one M means a gap.
    const std::string d = html.substr(path, html.find('"', path + 27) - path);
    EXPECT_GT(Count(d, "M"), 1u) << "the curve has no gap where the far end was not alone";

    // Self-contained: nothing to fetch, nothing to run.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // Compares positions: the first plain web address in the page has to be the SVG namespace
    // name, which a browser treats as an identifier and does not fetch.
    EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/2000/svg"));
    EXPECT_EQ(html.find("https://"), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
}

TEST_F(Report, OpensInHeadlessChromiumWithoutErrorsAndShowsThePlots)
{
    const std::string chromium = Chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh browser)";
    const fs::path html = dir_ / "run.html", dom = dir_ / "dom.html", log = dir_ / "chromium.log";
    // Shared by the DOM dump and the screenshot. The profile lives in the test directory, so the
    // user's own is left alone and it goes away with the rest. The window size fixes the width of
    // the screenshot, which the pixel checks below expect to be 1150.
    const std::string common = chromium + " --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run "
                                          "--user-data-dir=" + (dir_ / "profile").string() +
                               " --enable-logging=stderr --v=0 --window-size=1150,1900 ";
    // The timeout ends a browser that hangs, and its non-zero status fails the assertion. Standard
    // output and standard error go to separate files, so that log lines do not mix with the dumped
    // DOM.
    ASSERT_EQ(RunShell("timeout 60 " + common + "--dump-dom file://" + html.string() + " > " + dom.string() + " 2> " +
                           log.string(),
                       dir_)
                  .status,
              0);
    // SVG attribute errors and the like reach the console log.
    const std::string console = Slurp(log);
    // Chromium marks messages from the page's console with this word in its log; other log lines
    // are allowed.
    EXPECT_EQ(console.find("CONSOLE"), std::string::npos) << console;
    const std::string parsed = Slurp(dom);
    // Counted in the DOM the browser built, not in the source, so markup that its parser drops or
    // moves changes the numbers.
    EXPECT_EQ(Count(parsed, "<svg"), 7u);
    EXPECT_EQ(Count(parsed, "class=\"envelope\""), 3u);
    EXPECT_GT(Count(parsed, "class=\"faronly\""), 3u);
    EXPECT_GT(Count(parsed, "class=\"talk\""), 10u);
    EXPECT_GT(Count(parsed, "class=\"heat\""), 50u);
    // The hover readout survives the browser's parse, a band per interval in each of its plots.
    EXPECT_EQ(Count(parsed, "<g class=\"readout\">"), 2u);
    EXPECT_EQ(Count(parsed, "<title>2 s to 3 s: microphone"), 2u);
    EXPECT_NE(parsed.find("echo attenuation " + Fixed(ParseJson(Slurp(dir_ / "run.json")).at("summary").at("attenuationDb").get<double>(), 1) + " dB over "),
              std::string::npos);

#if ECHOCANCEL_HAVE_PNG
    const fs::path shot = dir_ / "shot.png";
    ASSERT_EQ(RunShell("timeout 60 " + common + "--screenshot=" + shot.string() + " file://" + html.string(), dir_).status,
              0);
    const Image image = ReadPng(shot);
    // An unreadable screenshot has width 0 and stops here, before the pixel counts add a row of
    // misleading failures.
    ASSERT_EQ(image.width, 1150);
    // The page is laid out top to bottom; each plot's own colour must be on the screen.
    EXPECT_GT(image.CountNear(0, 0, 1150, 1900, 0x1f77b4), 2000) << "far-end envelope";
    EXPECT_GT(image.CountNear(0, 0, 1150, 1900, 0xff7f0e), 400) << "near-end envelope";
    EXPECT_GT(image.CountNear(0, 0, 1150, 1900, 0x2ca02c), 300) << "output envelope";
    // Tolerance 4 is for the pale fills: it takes red 212 to 220, green 236 to 244 and blue 204 to
    // 212, and leaves out the white page at 255.
    EXPECT_GT(image.CountNear(0, 0, 1150, 1900, 0xd8f0d0, 4), 5000) << "far-end-only shading";
    EXPECT_GT(image.CountNear(0, 0, 1150, 1900, 0xcfe3f3, 4), 5000) << "talk state 1 lane";
    EXPECT_GT(image.CountNear(0, 0, 1150, 1900, 0xe4572e, 8), 300) << "talk state 3 lane";
#endif
}

// Covers valid JSON without the report part, JSON cut short, and a file that is not there. The
// three share exit status 3, so the message is what tells them apart.
TEST_F(Report, ARunWithoutReportDataIsRefusedAndNothingIsWritten)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the tool reads it.
    std::ofstream(dir_ / "plain.json") << "{\"summary\":{}}";
    std::ofstream(dir_ / "broken.json") << "{\"summary\":";
    struct Case {
        std::string input, message;
    };
    for (const Case& c : {Case{"plain.json", "has no \"report\""}, Case{"broken.json", "JSON error at byte"},
                          Case{"absent.json", "cannot read"}}) {
        SCOPED_TRACE(c.input);
        // The same output name serves the three cases, so a page left behind by one also fails
        // those after it.
        const fs::path html = dir_ / "refused.html";
        const ToolResult refused =
            RunTool(ECHOCANCEL_CLI, "report " + (dir_ / c.input).string() + " -o " + html.string(), dir_);
        EXPECT_EQ(refused.status, 3);
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(html));
    }
}

// A run saved by release 0.3.6, whose writer was replaced: the page shows its figures and every plot.
TEST_F(Report, ARunSavedByAnEarlierReleaseIsDrawn)
{
    const fs::path html = dir_ / "earlier.html";
    const ToolResult drawn = RunTool(ECHOCANCEL_CLI, "report " ECHOCANCEL_TEST_DATA "/run_0.3.6.json -o " + html.string(), dir_);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const std::string page = Slurp(html);
    struct Row {
        const char* id;
        const char* text;
    };
    // The delay and attenuation texts are shorter than those of a fresh run: no count of agreeing
    // windows, no uncertainty, no split into filter and suppression. The page has to cope without
    // them.
    for (const Row r : {Row{"far-file", "far.wav"},
                        {"rates", "16000 Hz in, 16000 Hz processed, 16000 Hz out"},
                        {"delay", "85 ms (estimated 87.5 ms, confidence 0.77)"},
                        {"duration", "6.00 s"},
                        {"speed", "385x real time"},
                        {"attenuation", "13.0 dB over 3.0 s of far end alone"},
                        {"filter-energy", "0.0305"},
                        {"talk-share", "no near speech 96%, onset 4%, near speech 0%, hangover 0%"},
                        {"suppression", "40% of the time"},
                        {"version", "AEC FLOAT PC 0.3.6"}}) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(Td(page, r.id), r.text);
    }
    // Compared with the page of a fresh run instead of a fixed number, so a plot added to the
    // report must also be drawn for the old file.
    EXPECT_EQ(Count(page, "<svg"), Count(Slurp(dir_ / "run.html"), "<svg"));
    EXPECT_EQ(Count(page, "class=\"envelope\""), Count(Slurp(dir_ / "run.html"), "class=\"envelope\""));
}

// The arguments are the time, the length of the run and the tick step. The length picks the form:
// 300 s still reads in seconds, 900 s in minutes, 5400 s in hours. A step of 0.5 brings a decimal
// where a step of 20 does not. 3725 s is 1 h, 2 min and 5 s.
TEST(ReportAxis, LongRunsReadAsClockTime)
{
    EXPECT_EQ(ClockTime(12.5, 30.0, 0.5), "12.5 s");
    EXPECT_EQ(ClockTime(40.0, 300.0, 20.0), "40 s");
    EXPECT_EQ(ClockTime(125.0, 900.0, 60.0), "2:05");
    EXPECT_EQ(ClockTime(3725.0, 5400.0, 600.0), "1:02:05");
}

TEST(ReportCollector, AnHourIsDecimatedNotDropped)
{
    // A frame of 80 samples at 8000 Hz lasts 10 ms, so 360000 frames make an hour; frame 300000
    // falls at 3000 s and frame 180000 at 1800 s.
    constexpr int rate = 8000, frames = 360000;
    ReportCollector collector(rate);
    std::vector<int16_t> far(80, 0), near(80, 0), out(80, 0);
    std::vector<float> taps(512, 0.0f);
    FrameObservation obs;
    obs.subBlocks = 5;
    // Agrees with subBlocks: the five sub-blocks of a frame are counted under state 0.
    obs.talkStates[0] = 5;
    for (int f = 0; f < frames; ++f) {
        // One click in the near end at 3000 s, and an echo path that appears at 1800 s.
        near[17] = f == 300000 ? int16_t{30000} : int16_t{0};
        if (f == 180000)
            taps[40] = 0.5f;
        collector.AddFrame(far, near, out, obs, false, false, taps);
    }
    collector.Finish(taps);

    EXPECT_LE(collector.near.max.size(), kMaxColumns);
    // The lower bound catches merging that goes too far and leaves the plot coarser than it needs
    // to be.
    EXPECT_GE(collector.near.max.size(), kMaxColumns / 2);
    // Every frame is in a column; only the last column may be partly filled.
    EXPECT_EQ(collector.near.max.size(), static_cast<size_t>((frames + collector.framesPerColumn - 1) / collector.framesPerColumn));
    // Integer division gives the column that holds the click's frame. If a column held 400 frames,
    // for instance, it would be column 750.
    const size_t clickColumn = 300000 / collector.framesPerColumn;
    // The click is a single sample in an hour, so it keeps its 30000 only if merging columns takes
    // the larger maximum and does not average.
    EXPECT_EQ(collector.near.max[clickColumn], 30000);
    EXPECT_EQ(*std::max_element(collector.near.max.begin(), collector.near.max.end()), 30000);

    EXPECT_LE(collector.bins.size(), kMaxBins);
    int64_t binned = 0;
    for (const StatsBin& b : collector.bins)
        binned += b.frames;
    // The bins' frame counts add up to the whole run, so merging neither loses a frame nor counts
    // one twice.
    EXPECT_EQ(binned, frames);
    EXPECT_EQ(collector.bins[1].startSeconds, collector.framesPerBin * 0.01);

    ASSERT_LE(collector.heat.size(), kMaxSnapshots + 1);
    EXPECT_GE(collector.heat.size(), kMaxSnapshots / 2);
    // A heat row has one value for four taps, so tap 40 is in cell 10. The first row is from
    // before the path appeared, the last from after it, and 0.5 comes through whole, not averaged
    // with its three zero neighbours to 0.125.
    EXPECT_EQ(collector.heat.front()[40 / 4], 0.0f);
    EXPECT_EQ(collector.heat.back()[40 / 4], 0.5f);
}

// 30 frames of 160 samples at 16000 Hz are 0.3 s. The run still gets three bins, one heat row and
// a column for each frame, so no plot is left empty.
TEST(ReportCollector, AFractionOfASecondStillGivesEveryPlot)
{
    ReportCollector collector(16000);
    std::vector<int16_t> frame(160, 100);
    std::vector<float> taps(512, 0.01f);
    FrameObservation obs;
    for (int f = 0; f < 30; ++f)
        collector.AddFrame(frame, frame, frame, obs, true, true, taps);
    collector.Finish(taps);
    EXPECT_EQ(collector.bins.size(), 3u);
    EXPECT_EQ(collector.heat.size(), 1u);
    EXPECT_EQ(collector.near.max.size(), 30u);
}

// The time axis at any length: 7 to 13 ticks at steps a reader counts in, never the 2 to 6 a long
// run got from steps of 5 and 10 minutes.
TEST(ReportAxis, EveryLengthGetsSevenToThirteenTicks)
{
    struct Case {
        double span;
        const char* label;  // one tick the step gives
    };
    // The label pins the step as well as the tick count. Over 60 s, steps of 5 s give 13 ticks
    // from 0 to 60, one of them reading 55 s; steps of 10 s would give 7, also within the limits,
    // but without that label.
    for (const Case c : {Case{0.35, "0.30 s"},
                         {6.0, "5.0 s"},
                         {25.0, "24 s"},
                         {26.0, "24 s"},
                         {60.0, "55 s"},
                         {599.0, "540 s"},
                         {900.0, "10:00"},
                         {1800.0, "27:00"},
                         {3600.0, "0:55:00"},
                         {5400.0, "1:20:00"},
                         {86400.0, "22:00:00"}}) {
        SCOPED_TRACE(c.span);
        SvgPage page(c.span);
        page.TimeAxis(0);
        const std::string svg = page.Text();
        // The page holds nothing but the axis here, so centred texts can be counted as ticks.
        const size_t ticks = Count(svg, "text-anchor=\"middle\">");
        EXPECT_GE(ticks, 7u);
        EXPECT_LE(ticks, 13u);
        EXPECT_NE(svg.find(std::string("text-anchor=\"middle\">") + c.label + "<"), std::string::npos) << svg;
    }
}

// Pointing anywhere on the attenuation and delay plots names that second's figures; the delay
// plot's ticks are the delays handed over, so each step reads off its own label.
TEST_F(Report, HoverReadoutAndTicksAtTheDelaySteps)
{
    const std::string page = Slurp(dir_ / "run.html");
    const Json run = ParseJson(Slurp(dir_ / "run.json"));
    const size_t seconds = run.at("perSecond").size();
    EXPECT_EQ(seconds, 6u);
    EXPECT_EQ(Count(page, "<g class=\"readout\">"), 2u);
    EXPECT_EQ(Count(page, "height=\"160.0\"><title>"), seconds);  // the attenuation plot's bands
    const std::regex second("<title>2 s to 3 s: microphone -?[0-9.]+ dBFS, output -?[0-9.]+ dBFS, echo attenuation "
                            "-?[0-9.]+ dB; far end active [0-9]+%, alone [0-9]+%; talk state [^<]*; suppression "
                            "[0-9]+%; delay [0-9]+ ms \\(fine delay [0-9.]+ ms\\); filter energy [0-9.]+</title>");
    // Counts the matches by walking from the first to the end iterator. Two are expected, one in
    // the attenuation plot and one in the delay plot.
    EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), second), std::sregex_iterator()), 2)
        << page.substr(page.find("<g class=\"readout\">"), 600);

    // A tracked run: 100 ms at first, then the tracker's three paths.
    Json tracked = run;
    // A copy of the real run with just the delay figures replaced, so the page is redrawn by the
    // report command without processing audio again.
    tracked["delay"]["usedMs"] = 100;
    tracked["delay"]["track"] = Json::array({Json{{"t", 1.0}, {"trackedMs", 149.5}, {"usedMs", 147}},
                                             Json{{"t", 2.5}, {"trackedMs", 300.2}, {"usedMs", 298}},
                                             Json{{"t", 4.0}, {"trackedMs", 450.1}, {"usedMs", 448}}});
    std::ofstream(dir_ / "tracked.json") << tracked.dump();
    const ToolResult redrawn = RunTool(ECHOCANCEL_CLI,
                                       "report " + (dir_ / "tracked.json").string() + " -o " +
                                           (dir_ / "tracked.html").string(),
                                       dir_);
    ASSERT_EQ(redrawn.status, 0) << redrawn.err;
    // The ticks are expected at usedMs, not trackedMs: the first step reads 147 ms although the
    // tracker found 149.5. The run without a track has 0 and its one delay.
    for (const auto& [file, expected] :
         {std::pair{"run.html", std::string("0 ms|") + Fixed(run.at("delay").at("usedMs").get<double>(), 0) + " ms|"},
          std::pair{"tracked.html", std::string("0 ms|100 ms|147 ms|298 ms|448 ms|")}}) {
        SCOPED_TRACE(file);
        const std::string html = Slurp(dir_ / file);
        const size_t from = html.find("<section id=\"delay\">"), to = html.find("</section>", from);
        ASSERT_NE(from, std::string::npos);
        // Cut down to the delay section, so that labels in the other plots are not picked up. It
        // is a named string because the regex iterator keeps pointing into it.
        const std::string section = html.substr(from, to - from);
        std::vector<double> ticks;
        const std::regex label("class=\"tick\" text-anchor=\"end\">([0-9]+) ms<");
        for (auto it = std::sregex_iterator(section.begin(), section.end(), label); it != std::sregex_iterator(); ++it)
            ticks.push_back(std::stod((*it)[1]));
        // Sorted as numbers, so the order in which the page draws its ticks does not matter.
        std::sort(ticks.begin(), ticks.end());
        std::string shown;
        for (const double t : ticks)
            shown += Fixed(t, 0) + " ms|";
        EXPECT_EQ(shown, expected);
    }
}
