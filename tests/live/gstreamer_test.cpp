// The GStreamer pair under gst-launch-1.0, headless: one stereo file (far, near), deinterleave, the
// two elements on one streaming thread, wavenc; and the latency the capture element reports.
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <fstream>

#include "live_call.h"
#include "pair_registry.h"

namespace {

using live_test::Call;

// The build supplies the directory. The launched processes get it through GST_PLUGIN_PATH, while
// LoadPlugin opens the library in it directly.
const std::string kPluginDir = ECHOCANCEL_GST_PLUGIN_DIR;

// quiet: gst-launch-1.0 -q, which leaves the bus's warnings out of the log too.
int Launch(const std::filesystem::path& dir, const std::string& pipeline, bool quiet = true)
{
    // The registry lies in the scratch directory, so the plugin scan neither reads nor changes the
    // user's cache. A pipeline that hangs is ended after 60 s and then counts as failed, as
    // timeout gives a non-zero status. Each launch overwrites launch.log, so the log has to be
    // read before the next one.
    const std::string command = "GST_PLUGIN_PATH='" + kPluginDir + "' GST_REGISTRY='" +
        (dir / "registry.bin").string() + "' timeout 60 gst-launch-1.0 " + (quiet ? "-q " : "") + pipeline + " > '" +
        (dir / "launch.log").string() + "' 2>&1";
    // This is the raw status from std::system, not an exit code; the tests only tell zero from
    // non-zero.
    return std::system(command.c_str());
}

// A missing log reads as empty, so a search for an expected message in it fails.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// For tests that build pipelines in this process instead of launching one. The registry path must
// be in the environment before gst_init, which is when GStreamer reads it.
void LoadPlugin(const std::filesystem::path& dir)
{
    setenv("GST_REGISTRY", (dir / "registry.bin").c_str(), 1);
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file((kPluginDir + "/libgstechocancel.so").c_str(), &error);
    ASSERT_NE(plugin, nullptr) << error->message;
    // Loading hands the caller a reference of its own; the plugin stays registered after it is
    // dropped.
    gst_object_unref(plugin);
}

// Sinks that do not wait to preroll: on one thread the far end's sink would otherwise hold the
// thread before the near end's first buffer arrives.
const std::string kFarBranch = "d.src_0 ! echocancelfar pair=call ! fakesink async=false ";

TEST(GStreamerPair, OneThreadPipelineGivesTheToolsOutputAtAnyBufferSize)
{
    live_test::ScratchDir dir("gst_pair");
    struct Case {
        int rate, delayMs;
    };
    for (const Case c : {Case{16000, 120}, Case{8000, 70}}) {
        SCOPED_TRACE(c.rate);
        // The echo path is 10 ms shorter than the delay the elements are told: 110 ms against 120,
        // and 60 ms against 70.
        const Call call = live_test::MakeCall(c.rate, 4.0, c.delayMs - 10);
        // The command line tool processes the same call with the same delay, and its output is the
        // reference for every pipeline run below, compared sample for sample.
        const std::vector<int16_t> expected = live_test::ToolOutput(ECHOCANCEL_CLI, call, dir.path, c.delayMs);
        const std::vector<int16_t> stereo = live_test::Interleave(call.far, call.near);
        live_test::WriteWav(dir.path / "call.wav", stereo, c.rate, 2);
        const std::string near = "d.src_1 ! echocancelnear pair=call delay=" + std::to_string(c.delayMs) +
                                 " ! wavenc ! filesink async=false location='" + (dir.path / "out.wav").string() + "'";

        ASSERT_EQ(Launch(dir.path, "filesrc location='" + (dir.path / "call.wav").string() +
                                       "' ! wavparse ! deinterleave name=d " + kFarBranch + near),
                  0)
            << ReadText(dir.path / "launch.log");
        EXPECT_EQ(live_test::ReadWav(dir.path / "out.wav"), expected);

        // The same samples raw, cut into buffers of 1 and 397 sample pairs.
        {
            // The inner scope closes the file, and so flushes it, before a pipeline reads it.
            std::ofstream raw(dir.path / "call.raw", std::ios::binary);
            raw.write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 2));
        }
        // A sample pair takes 4 bytes, two channels of 16 bits, so 397 pairs make a blocksize of
        // 1588. That is about 2.5 frames of 160 samples at 16000 Hz and just under 5 frames of 80
        // at 8000 Hz, so frames straddle buffers; with 1 pair, a frame has to be gathered from 160
        // or 80 buffers.
        for (const int pairs : {397, 1}) {
            SCOPED_TRACE(pairs);
            // Without this, a run that wrote nothing could pass on the output of the run before.
            std::filesystem::remove(dir.path / "out.wav");
            ASSERT_EQ(Launch(dir.path, "filesrc location='" + (dir.path / "call.raw").string() + "' blocksize=" +
                                           std::to_string(4 * pairs) +
                                           " ! audio/x-raw,format=S16LE,layout=interleaved,channels=2,rate=" +
                                           std::to_string(c.rate) + " ! deinterleave name=d " + kFarBranch + near),
                      0)
                << ReadText(dir.path / "launch.log");
            EXPECT_EQ(live_test::ReadWav(dir.path / "out.wav"), expected);
        }
    }
}

TEST(GStreamerPair, FollowsTheDelayWhenAskedTo)
{
    live_test::ScratchDir dir("gst_auto");
    const Call call = live_test::MakeCall(16000, 4.0, 150, 7, -1, 0, 1.0);
    live_test::WriteWav(dir.path / "call.wav", live_test::Interleave(call.far, call.near), 16000, 2);
    ASSERT_EQ(Launch(dir.path, "filesrc location='" + (dir.path / "call.wav").string() + "' ! wavparse ! deinterleave name=d " +
                                   kFarBranch + "d.src_1 ! echocancelnear pair=call delay=auto ! wavenc ! filesink async=false location='" +
                                   (dir.path / "out.wav").string() + "'"),
              0)
        << ReadText(dir.path / "launch.log");
    // Only the length is compared: every microphone sample has to come out, the last ones
    // included, with no reference output for a tracked delay.
    EXPECT_EQ(live_test::ReadWav(dir.path / "out.wav").size(), call.near.size());
}

TEST(GStreamerPair, RefusesOtherRatesAndBadSettingsWithAMessage)
{
    live_test::ScratchDir dir("gst_refuse");
    struct Case {
        std::string pipeline;
        const char* message;
    };
    // Three refusals: a rate the element's caps exclude, a delay below the lowest accepted value
    // of 10 ms, and a second capture element under a pair name in use. In the last, the tee feeds
    // both elements, each behind a queue that gives its branch a thread of its own.
    for (const Case& c : {Case{"audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! echocancelnear ! fakesink",
                               "echocancelnear0 can't handle caps audio/x-raw, format=(string)S16LE, rate=(int)48000"},
                          Case{"audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! echocancelnear delay=5 ! fakesink",
                               "delay.ms '5': expected auto or a whole number of milliseconds 10..1100"},
                          Case{"audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! tee name=t "
                               "t. ! queue ! echocancelnear pair=one ! fakesink t. ! queue ! echocancelnear pair=one ! fakesink",
                               "pair 'one' already has an echocancelnear element; give each call its own pair name"}}) {
        SCOPED_TRACE(c.pipeline);
        // The pipeline has to fail as well as print the message; a warning alone would leave the
        // status at zero.
        EXPECT_NE(Launch(dir.path, c.pipeline), 0);
        EXPECT_NE(ReadText(dir.path / "launch.log").find(c.message), std::string::npos) << ReadText(dir.path / "launch.log");
    }
}

// Latency a live pipeline reports with and without the capture element.
GstClockTime PipelineLatency(const std::string& description)
{
    // A description that does not parse fails the test here and returns GST_CLOCK_TIME_NONE, which
    // the caller's validity check catches for the pipeline without the element.
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return GST_CLOCK_TIME_NONE;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The change to PLAYING may complete asynchronously, so the query waits for it, at most 5 s.
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    GstQuery* query = gst_query_new_latency();
    // It stays at NONE if the query goes unanswered, so that no answer can't pass for a latency of
    // zero.
    GstClockTime min = GST_CLOCK_TIME_NONE;
    if (gst_element_query(pipeline, query))
        gst_query_parse_latency(query, nullptr, &min, nullptr);
    gst_query_unref(query);
    // An element has to be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return min;
}

TEST(GStreamerPair, CaptureElementAddsOneFrameToTheReportedLatency)
{
    live_test::ScratchDir dir("gst_latency");
    LoadPlugin(dir.path);
    // Buffers of 137 samples, about 8.6 ms at 16000 Hz, don't line up with the 10 ms frame. The
    // latency added must be one whole frame all the same, not the length of a buffer.
    const std::string source = "audiotestsrc is-live=true samplesperbuffer=137 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! ";
    const GstClockTime without = PipelineLatency(source + "fakesink sync=true");
    const GstClockTime with = PipelineLatency(source + "echocancelnear pair=latency ! fakesink sync=true");
    // The figure without the element is the base of the comparison, so it has to be a real one
    // first.
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(without));
    EXPECT_EQ(with, without + 10 * GST_MSECOND);
}

TEST(GStreamerPair, AnElementWithoutItsPartnerWarnsThatCancellationIsOff)
{
    live_test::ScratchDir dir("gst_alone");
    const Call call = live_test::MakeCall(16000, 1.0, 50);
    live_test::WriteWav(dir.path / "call.wav", live_test::Interleave(call.far, call.near), 16000, 2);
    const std::string source = "audiotestsrc num-buffers=20 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! ";
    const std::string out = (dir.path / "out.wav").string();
    struct Case {
        std::string pipeline;
        // Each text must be found in the log; with a mistyped name both elements are alone, and
        // each has to say so.
        std::vector<std::string> logged;
        bool microphoneUnchanged;
    };
    const std::vector<Case> cases = {
        {source + "echocancelnear pair=alone ! fakesink",
         {"pair 'alone' has no echocancelfar element: cancellation is off, the microphone passes unchanged"},
         false},
        {source + "echocancelfar pair=lonely ! fakesink",
         {"pair 'lonely' has no echocancelnear element: the far end passes on, but no echo of it is cancelled"},
         false},
        // A mistyped pair name: each side alone, and the microphone comes out as it went in.
        {"filesrc location='" + (dir.path / "call.wav").string() + "' ! wavparse ! deinterleave name=d " +
             "d.src_0 ! echocancelfar pair=call ! fakesink async=false d.src_1 ! echocancelnear pair=cal ! wavenc ! "
             "filesink async=false location='" + out + "'",
         {"pair 'call' has no echocancelnear element", "pair 'cal' has no echocancelfar element"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline);
        // Not quiet, as the warnings looked for would be left out otherwise. The status must still
        // be zero: a missing partner is reported but does not stop the stream.
        EXPECT_EQ(Launch(dir.path, c.pipeline, false), 0) << ReadText(dir.path / "launch.log");
        EXPECT_NE(ReadText(dir.path / "launch.log").find("WARNING: from element"), std::string::npos);
        for (const std::string& line : c.logged)
            EXPECT_NE(ReadText(dir.path / "launch.log").find(line), std::string::npos) << ReadText(dir.path / "launch.log");
        // Only the last case writes a WAV file, so only there can the output be compared with the
        // microphone.
        if (c.microphoneUnchanged)
            EXPECT_EQ(live_test::ReadWav(out), call.near);
    }
}

// Two ways for the rates to differ: a change that both elements see in turn, which must pass
// without a report, and a lasting mismatch, which must be reported with the rates on the right
// sides.
TEST(GStreamerPair, FollowsARateChangeBothSidesMakeAndStatesAMismatchFarThenNear)
{
    live_test::ScratchDir dir("gst_rates");
    // A call at 16000 Hz, then one at 8000 Hz, in one stream: both elements see the change.
    const int delayMs = 80;
    const Call first = live_test::MakeCall(16000, 3.0, delayMs - 10, 7, -1, 0, 1.0);
    const Call second = live_test::MakeCall(8000, 3.0, delayMs - 10, 9, -1, 0, 1.0);
    live_test::WriteWav(dir.path / "first.wav", live_test::Interleave(first.far, first.near), 16000, 2);
    live_test::WriteWav(dir.path / "second.wav", live_test::Interleave(second.far, second.near), 8000, 2);
    // The reference covers the first call only, so the second is judged by its energy below.
    const std::vector<int16_t> expected = live_test::ToolOutput(ECHOCANCEL_CLI, first, dir.path, delayMs);
    // The concat element plays the second file after the first, so the new rate arrives in the
    // middle of the stream. The output is written raw, because a WAV header can state only one
    // rate for the whole file.
    ASSERT_EQ(Launch(dir.path,
                     "concat name=c ! deinterleave name=d " + kFarBranch + "d.src_1 ! echocancelnear pair=call delay=" +
                         std::to_string(delayMs) + " ! filesink async=false location='" +
                         (dir.path / "out.raw").string() + "' filesrc location='" + (dir.path / "first.wav").string() +
                         "' ! wavparse ! c. filesrc location='" + (dir.path / "second.wav").string() +
                         "' ! wavparse ! c.",
                     false),
              0)
        << ReadText(dir.path / "launch.log");
    // One element learns of the new rate before the other, and that passing moment must not be
    // reported as a mismatch.
    EXPECT_EQ(ReadText(dir.path / "launch.log").find("runs at"), std::string::npos) << ReadText(dir.path / "launch.log");
    const std::vector<int16_t> out = live_test::ReadRaw(dir.path / "out.raw");
    // No sample may be lost or added where the rate changes, or the comparisons below would look
    // at the wrong places.
    ASSERT_EQ(out.size(), first.near.size() + second.near.size());
    // Compares only the length of expected, which is the first call; the second call's samples
    // follow it in out.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    // The second call is cancelled at its own rate: its last second holds far less than the echo.
    auto energy = [](auto begin, auto end) {
        double sum = 0;
        for (auto it = begin; it != end; ++it)
            sum += static_cast<double>(*it) * *it;
        return sum;
    };
    // At 8000 Hz the last 8000 samples are one second. By then the canceller has had two seconds
    // at the new rate to adapt, and the energy has to be below a tenth of the microphone's, a drop
    // of more than 10 dB.
    const auto lastSecond = static_cast<std::ptrdiff_t>(second.near.size() - 8000);
    EXPECT_LT(energy(out.end() - 8000, out.end()), energy(second.near.begin() + lastSecond, second.near.end()) / 10)
        << "no echo removed after the change";

    // Sides that stay at different rates: each order named as it is, and the stream goes on.
    struct Case {
        int far, near;
        const char* logged;
    };
    for (const Case c : {Case{16000, 8000, "the far end runs at 16000 Hz and the near end at 8000 Hz"},
                         Case{8000, 16000, "the far end runs at 8000 Hz and the near end at 16000 Hz"}}) {
        SCOPED_TRACE(c.logged);
        // Live sources, so that both sides run side by side for 1.5 s whatever the machine's load.
        const auto branch = [](int rate, const std::string& element) {
            return "audiotestsrc is-live=true num-buffers=150 samplesperbuffer=" + std::to_string(rate / 100) +
                " ! audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(rate) + " ! " + element +
                " pair=mixed ! fakesink async=false ";
        };
        EXPECT_EQ(Launch(dir.path, branch(c.far, "echocancelfar") + branch(c.near, "echocancelnear"), false), 0)
            << ReadText(dir.path / "launch.log");
        EXPECT_NE(ReadText(dir.path / "launch.log").find(std::string("pair 'mixed': ") + c.logged +
                                                           "; cancellation is off until both sides run at one rate"),
                  std::string::npos)
            << ReadText(dir.path / "launch.log");
    }
}

// A live pair on its own threads, for properties set while it plays.
class PlayingPair {
public:
    // Starts both branches, each from a live source, and returns once the near element reports a
    // delay. It reads 0 until caps have arrived, so this is polled every 10 ms for at most 2 s.
    // Running out of time does not throw: the test has to check CurrentDelay itself.
    explicit PlayingPair(const std::string& delay)
    {
        const std::string source = "audiotestsrc is-live=true ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! ";
        GError* error = nullptr;
        pipeline_ = gst_parse_launch((source + "echocancelfar pair=playing ! fakesink " + source +
                                      "echocancelnear name=near pair=playing delay=" + delay + " ! fakesink")
                                         .c_str(),
                                     &error);
        if (pipeline_ == nullptr)
            throw std::runtime_error(error->message);
        // The lookup returns a new reference, which the destructor drops separately from the
        // pipeline's.
        near_ = gst_bin_get_by_name(GST_BIN(pipeline_), "near");
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND);
        for (int i = 0; i < 200 && CurrentDelay() == 0; ++i)
            g_usleep(10000);
    }
    ~PlayingPair()
    {
        // Going to NULL stops the streaming threads, and has to come before the references are
        // released.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(near_);
        gst_object_unref(pipeline_);
    }
    void Set(const char* delay) { g_object_set(near_, "delay", delay, nullptr); }
    int CurrentDelay() const
    {
        gint value = 0;
        g_object_get(near_, "current-delay", &value, nullptr);
        return value;
    }
    double DriftPpm() const
    {
        // Starts at a value the test does not expect, so that a property that could not be read is
        // not taken for a drift of zero.
        gdouble value = -1.0;
        g_object_get(near_, "drift-ppm", &value, nullptr);
        return value;
    }
    bool Tracking() const
    {
        gboolean value = FALSE;
        g_object_get(near_, "tracking", &value, nullptr);
        return value;
    }
    std::string Delay() const
    {
        // The getter hands over a copy of the string, which has to be freed here once the text is
        // taken.
        gchar* value = nullptr;
        g_object_get(near_, "delay", &value, nullptr);
        std::string text = value ? value : "";
        g_free(value);
        return text;
    }
    // Takes the warnings off the bus, so each is returned once, and a second call gives only what
    // was posted since. Messages of other types met on the way are discarded. Popping by hand
    // needs no main loop.
    std::string Warnings() const
    {
        std::string text;
        GstBus* bus = gst_element_get_bus(pipeline_);
        while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
            GError* error = nullptr;
            gst_message_parse_warning(message, &error, nullptr);
            text += std::string(error->message) + "\n";
            g_error_free(error);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return text;
    }

private:
    GstElement* pipeline_ = nullptr;
    GstElement* near_ = nullptr;
};

TEST(GStreamerPair, ADelaySetWhilePlayingIsAppliedOrRefusedWithAWarning)
{
    live_test::ScratchDir dir("gst_props");
    LoadPlugin(dir.path);
    struct Step {
        const char* set;
        bool tracking;
        int currentDelay;  // 0: whatever the tracker holds
    };
    struct Case {
        const char* started;
        std::vector<Step> steps;
    };
    // In the first case auto has to start from the 120 ms in use, and 250 then replaces it at
    // once. After the second auto only the tracking flag and the property's text are checked,
    // since the delay is then the tracker's to choose; 90 fixes it again.
    const std::vector<Case> cases = {
        // auto over a fixed delay: tracked from the delay in use; a number over auto: applied.
        {"120", {{"auto", true, 120}, {"250", false, 250}, {"auto", true, 0}, {"90", false, 90}}},
        {"auto", {{"300", false, 300}, {"auto", true, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started);
        PlayingPair pair(c.started);
        ASSERT_NE(pair.CurrentDelay(), 0) << "no caps within two seconds";
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.set);
            // The property is set on this thread while the streaming threads run, and the reads
            // that follow expect it in force without any wait.
            pair.Set(step.set);
            EXPECT_EQ(pair.Tracking(), step.tracking);
            if (step.currentDelay != 0)
                EXPECT_EQ(pair.CurrentDelay(), step.currentDelay);
            EXPECT_EQ(pair.Delay(), step.set);
        }
        // One clock, and far too short a call to tell: nothing resampled.
        EXPECT_EQ(pair.DriftPpm(), 0.0);
        // A value that does not parse: refused with a warning, the delay in use kept.
        const std::string before = pair.Delay();
        const bool tracking = pair.Tracking();
        pair.Set("5");
        EXPECT_EQ(pair.Delay(), before);
        EXPECT_EQ(pair.Tracking(), tracking);
        // The warning also names the delay that stays, as the text the property reads back: "90"
        // or "auto".
        EXPECT_NE(pair.Warnings().find("delay.ms '5': expected auto or a whole number of milliseconds 10..1100; the delay stays " + before),
                  std::string::npos);
    }
}

// A host may start many calls under new names, so the registry has to shrink again: the count must
// be one while either side holds a name, and zero after both have released it.
TEST(PairRegistry, ForgetsANameWithItsLastElement)
{
    for (int k = 0; k < 2001; ++k) {
        const std::string name = "call-" + std::to_string(k);
        std::shared_ptr<Pair> near = AcquirePair(name, PairSide::Near);
        std::shared_ptr<Pair> far = AcquirePair(name, PairSide::Far);
        ASSERT_EQ(near, far);
        // A side that is already taken is refused by an exception, and the refusal must not count
        // as a holder: the two releases that follow are enough to free the name.
        EXPECT_THROW(AcquirePair(name, PairSide::Near), LiveError);
        ReleasePair(near, PairSide::Near);
        // The far side still holds the name, so releasing the near side alone must not forget it.
        EXPECT_EQ(PairNamesHeld(), 1u);
        ReleasePair(far, PairSide::Far);
    }
    EXPECT_EQ(PairNamesHeld(), 0u);
    // A name taken again after its pair went is a new pair, with nothing of the old one.
    std::shared_ptr<Pair> first = AcquirePair("again", PairSide::Near);
    // Leaves a mark on the first pair. The second pair under this name has been given no rate by
    // either side, and Current has to return null for it.
    first->SetRate(PairSide::Near, 16000);
    ReleasePair(first, PairSide::Near);
    std::shared_ptr<Pair> second = AcquirePair("again", PairSide::Near);
    uint64_t seen = 0;
    EXPECT_EQ(second->Current(seen), nullptr);
    ReleasePair(second, PairSide::Near);
    EXPECT_EQ(PairNamesHeld(), 0u);
}

}  // namespace
