// The GStreamer pair under gst-launch-1.0, headless: one stereo file (far, near), deinterleave, the
// two elements on one streaming thread, wavenc; and the latency the capture element reports.
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <fstream>

#include "live_call.h"

namespace {

using live_test::Call;

// The path feeds both ways of loading the plugin: the environment of the launched process, and the
// direct load in the latency test.
const std::string kPluginDir = ECHOCANCEL_GST_PLUGIN_DIR;

// Returns the raw status of std::system, so callers may only compare it with 0, which means that
// the pipeline ran to its end without an error.
int Launch(const std::filesystem::path& dir, const std::string& pipeline)
{
    // The registry lies in the scratch directory, so the plugin scan neither reads nor changes the
    // user's own. A pipeline that hangs is ended after 60 seconds with a nonzero status. The shell
    // parses the pipeline text, so paths in it need their single quotes. Each launch overwrites
    // launch.log.
    const std::string command = "GST_PLUGIN_PATH='" + kPluginDir + "' GST_REGISTRY='" + (dir / "registry.bin").string() +
                                "' timeout 60 gst-launch-1.0 -q " + pipeline + " > '" + (dir / "launch.log").string() +
                                "' 2>&1";
    return std::system(command.c_str());
}

std::string ReadText(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string, so a failure message can still be
    // built from it.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
        const Call call = live_test::MakeCall(c.rate, 4.0, c.delayMs - 10);
        // The reference is the command line tool's output for the same call and delay, so the
        // comparisons below demand equal samples, not merely similar sound.
        const std::vector<int16_t> expected = live_test::ToolOutput(ECHOCANCEL_CLI, call, dir.path, c.delayMs);
        // The far end must come first: deinterleave hands channel 0 to src_0, the far branch, and
        // channel 1 to src_1.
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
            // The inner scope closes the stream, so all samples are on disk before the launch
            // reads them. They are written in host byte order, which has to be little-endian to
            // match S16LE.
            std::ofstream raw(dir.path / "call.raw", std::ios::binary);
            raw.write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 2));
        }
        // A sample pair takes 4 bytes, so 397 pairs give a blocksize of 1588. Neither 160 nor 80
        // samples, a 10 ms frame at the two rates, is a multiple of 397, so buffers straddle frame
        // boundaries.
        for (const int pairs : {397, 1}) {
            SCOPED_TRACE(pairs);
            // Without this, a launch that wrote nothing could be compared with the output of the
            // run before.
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
    // Only the length is compared: 4 s at 16000 Hz must come out as 64000 samples, whatever delay
    // was followed.
    EXPECT_EQ(live_test::ReadWav(dir.path / "out.wav").size(), call.near.size());
}

TEST(GStreamerPair, RefusesOtherRatesAndBadSettingsWithAMessage)
{
    live_test::ScratchDir dir("gst_refuse");
    struct Case {
        std::string pipeline;
        const char* message;
    };
    // Each source stops after five buffers, so a pipeline that is wrongly accepted ends by itself
    // with status 0 instead of running into the timeout.
    for (const Case& c : {Case{"audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! echocancelnear ! fakesink",
                               "echocancelnear0 can't handle caps audio/x-raw, format=(string)S16LE, rate=(int)48000"},
                          Case{"audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! echocancelnear delay=5 ! fakesink",
                               "delay.ms '5': expected auto or a whole number of milliseconds 10..1100"},
                          Case{"audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! tee name=t "
                               "t. ! queue ! echocancelnear pair=one ! fakesink t. ! queue ! echocancelnear pair=one ! fakesink",
                               "pair 'one' already has an echocancelnear element; give each call its own pair name"}}) {
        SCOPED_TRACE(c.pipeline);
        EXPECT_NE(Launch(dir.path, c.pipeline), 0);
        // A nonzero status could also come from a timeout or a plugin that failed to load; the
        // message shows that the refusal had the expected reason.
        EXPECT_NE(ReadText(dir.path / "launch.log").find(c.message), std::string::npos) << ReadText(dir.path / "launch.log");
    }
}

// Latency a live pipeline reports with and without the capture element.
GstClockTime PipelineLatency(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return GST_CLOCK_TIME_NONE;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The change to PLAYING may complete asynchronously, so wait for it, at most five seconds,
    // before asking for the latency.
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    GstQuery* query = gst_query_new_latency();
    // Stays invalid if the query fails, which the caller can tell from a latency of zero.
    GstClockTime min = GST_CLOCK_TIME_NONE;
    if (gst_element_query(pipeline, query))
        gst_query_parse_latency(query, nullptr, &min, nullptr);
    gst_query_unref(query);
    // An element has to be back in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return min;
}

TEST(GStreamerPair, CaptureElementAddsOneFrameToTheReportedLatency)
{
    live_test::ScratchDir dir("gst_latency");
    // Must precede gst_init, which reads the registry location. This pipeline runs inside the test
    // process, so the environment set by Launch does not reach it.
    setenv("GST_REGISTRY", (dir.path / "registry.bin").c_str(), 1);
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file((kPluginDir + "/libgstechocancel.so").c_str(), &error);
    ASSERT_NE(plugin, nullptr) << error->message;
    // Drops only the reference returned by the load; the plugin's elements stay registered for the
    // pipelines below.
    gst_object_unref(plugin);
    // Buffers of 137 samples do not line up with the 160-sample frame, so the added latency has to
    // come from the element's framing and not from the buffer size.
    const std::string source = "audiotestsrc is-live=true samplesperbuffer=137 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! ";
    const GstClockTime without = PipelineLatency(source + "fakesink sync=true");
    const GstClockTime with = PipelineLatency(source + "echocancelnear pair=latency ! fakesink sync=true");
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(without));
    // One frame is 160 samples at 16000 Hz, which is 10 ms. A failed second query fails here too,
    // as its invalid value cannot equal the sum.
    EXPECT_EQ(with, without + 10 * GST_MSECOND);
}

}  // namespace
