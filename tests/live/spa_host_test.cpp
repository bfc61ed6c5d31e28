// The PipeWire plugin without a daemon: loaded as PipeWire loads it, through the SPA handle factory,
// and driven through its AEC interface as the echo-cancel module drives it.
#include <dlfcn.h>
#include <spa/interfaces/audio/aec.h>
#include <spa/support/log.h>
#include <spa/support/plugin.h>
#include <spa/utils/names.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "live_call.h"
#include "policy/sample_conversion.h"
#include "two_device_call.h"

namespace {

using live_test::Call;

// Collects what the plugin logs.
struct CapturedLog {
    // The plugin gets a pointer to this member and logs through it; `text` grows by one line per
    // message and is what the tests search.
    spa_log log{};
    std::string text;
};

// The other three logging entry points end here, so a message is kept in the same form whichever
// one the plugin calls. Level, topic and source position are dropped: a test can check what was
// said, not how severe it was.
void LogTopicV(void* object, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char* fmt, va_list args)
{
    // A message longer than 1023 characters is cut, since vsnprintf keeps the last byte for the
    // terminator. Text a test looks for has to lie before that point.
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, args);
    // `object` is the data pointer given to SPA_INTERFACE_INIT in Backend's constructor, which is
    // the address of its `log_`.
    static_cast<CapturedLog*>(object)->text += std::string(line) + "\n";
}
void LogTopic(void* object, spa_log_level level, const spa_log_topic* topic, const char* file, int line, const char* func,
              const char* fmt, ...)
{
    // A variadic function cannot pass its own arguments on to another one, so they travel as a
    // va_list, which must be ended in the function that started it.
    va_list args;
    va_start(args, fmt);
    LogTopicV(object, level, topic, file, line, func, fmt, args);
    va_end(args);
}
void LogV(void* object, spa_log_level level, const char* file, int line, const char* func, const char* fmt, va_list args)
{
    LogTopicV(object, level, nullptr, file, line, func, fmt, args);
}
void Log(void* object, spa_log_level level, const char* file, int line, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogTopicV(object, level, nullptr, file, line, func, fmt, args);
    va_end(args);
}
void TopicInit(void*, spa_log_topic*) {}
// Filled by position, so the order has to follow spa_log_methods: plain, plain with va_list, with
// topic, with topic and va_list, topic init. The plain and topic forms differ in their parameters.
const spa_log_methods kLogMethods = {SPA_VERSION_LOG_METHODS, Log, LogV, LogTopic, LogTopicV, TopicInit};

class Plugin {
public:
    Plugin()
    {
        // RTLD_NOW resolves the plugin's undefined functions at load, so a missing one fails here
        // with a message from dlerror instead of in the middle of a test. RTLD_LOCAL keeps the
        // plugin's symbols from being used to resolve those of libraries loaded later.
        library_ = dlopen(ECHOCANCEL_SPA_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr)
            throw std::runtime_error(dlerror());
        auto enumerate = reinterpret_cast<spa_handle_factory_enum_func_t>(dlsym(library_, SPA_HANDLE_FACTORY_ENUM_FUNC_NAME));
        if (enumerate == nullptr)
            throw std::runtime_error("no " SPA_HANDLE_FACTORY_ENUM_FUNC_NAME);
        uint32_t index = 0;
        const spa_handle_factory* candidate = nullptr;
        // Each call hands out one factory and advances `index`; zero means the list is at its end,
        // and a negative error stops the loop too. The search does not stop at a match, so with
        // two factories of the same name the last would be taken.
        while (enumerate(&candidate, &index) > 0)
            if (std::string(candidate->name) == SPA_NAME_AEC)
                factory_ = candidate;
        if (factory_ == nullptr)
            throw std::runtime_error("no " SPA_NAME_AEC " factory");
    }
    // Unmaps the plugin's code, so a Plugin has to outlive the Backends made from it, whose
    // destructors call into that code. The tests declare it first, and locals are destroyed in
    // reverse order.
    ~Plugin() { dlclose(library_); }
    const spa_handle_factory* Factory() const { return factory_; }

private:
    void* library_ = nullptr;
    // Points into the loaded library, not owned.
    const spa_handle_factory* factory_ = nullptr;
};

// One handle of the factory, with its AEC interface.
class Backend {
public:
    explicit Backend(const Plugin& plugin)
    {
        // Stores the address of `log_` inside `log_` itself, so the Backend has to stay where it
        // was built for as long as the plugin may log.
        log_.log.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &kLogMethods, &log_);
        // The SPA log macros compare the level before they call the methods. The tests look for
        // information lines, such as the latency and the fixed delay, which a lower level would
        // drop.
        log_.log.level = SPA_LOG_LEVEL_INFO;
        const spa_support support[] = {{SPA_TYPE_INTERFACE_Log, &log_.log}};
        memory_.reset(new (std::align_val_t(16)) unsigned char[spa_handle_factory_get_size(plugin.Factory(), nullptr)]);
        handle_ = reinterpret_cast<spa_handle*>(memory_.get());
        // An SPA host supplies the memory of a handle and the factory builds the handle in it. The
        // `support` array ends with this constructor, but the log it points to is a member and
        // lives on.
        if (spa_handle_factory_init(plugin.Factory(), handle_, nullptr, support, 1) != 0)
            throw std::runtime_error("init of the handle failed");
        void* iface = nullptr;
        if (spa_handle_get_interface(handle_, SPA_TYPE_INTERFACE_AUDIO_AEC, &iface) != 0)
            throw std::runtime_error("no AEC interface");
        // The interface is part of the handle: it is not released by itself and is valid until the
        // handle is cleared.
        aec_ = static_cast<spa_audio_aec*>(iface);
    }
    // The body runs before the members are destroyed, so the plugin still has its handle memory
    // and its log while it tears down.
    ~Backend() { spa_handle_clear(handle_); }

    spa_audio_aec* Aec() { return aec_; }
    const std::string& LogText() const { return log_.text; }

    // Returns the plugin's own result, 0 or a negative errno, so that tests can expect a refusal.
    // The items hold bare pointers, so strings behind keys and values have to live through the
    // call; an empty list gives a dictionary without items.
    int Init(int rate, int channels, std::vector<spa_dict_item> args)
    {
        spa_audio_info_raw info{};
        // Planar float: each channel has its own buffer, which is why Run passes arrays of
        // pointers.
        info.format = SPA_AUDIO_FORMAT_F32P;
        info.rate = static_cast<uint32_t>(rate);
        info.channels = static_cast<uint32_t>(channels);
        const spa_dict dict = SPA_DICT_INIT(args.data(), static_cast<uint32_t>(args.size()));
        return spa_audio_aec_init(aec_, &dict, &info);
    }

    // Runs the call through in blocks of `block` and returns the output as 16-bit samples. A pause
    // after every second of audio lets the delay tracker's worker keep up with a call fed faster
    // than real time.
    std::vector<int16_t> Run(const Call& call, size_t block, int pauseMsPerSecond = 0)
    {
        // `block` must be above zero, or the loop would not advance. The far end is read at the
        // near end's indices, so it has to be at least as long.
        std::vector<float> rec(block), play(block), out(block);
        std::vector<int16_t> result;
        for (size_t start = 0; start < call.near.size(); start += block) {
            // The last block may be short: 80000 samples in blocks of 2048 make 39 full ones and
            // one of 128. The plugin is told `n`, so the stale rest of the buffers is not used.
            const size_t n = std::min(block, call.near.size() - start);
            for (size_t i = 0; i < n; ++i) {
                rec[i] = FromSample(call.near[start + i]);
                play[i] = FromSample(call.far[start + i]);
            }
            const float* recs[] = {rec.data()};
            const float* plays[] = {play.data()};
            float* outs[] = {out.data()};
            // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
            // returns one. After a failure the run goes on, and the result keeps its length.
            EXPECT_EQ(spa_audio_aec_run(aec_, recs, plays, outs, static_cast<uint32_t>(n)), 0);
            for (size_t i = 0; i < n; ++i)
                result.push_back(ToSample(out[i]));
            // True when the block crosses or reaches a whole second. At 16000 Hz in blocks of 512,
            // the one starting at 15872 ends at 16384, so the quotient goes from 0 to 1 and the
            // thread sleeps.
            if (pauseMsPerSecond > 0 &&
                (start + n) / static_cast<size_t>(call.rate) != start / static_cast<size_t>(call.rate))
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMsPerSecond));
        }
        return result;
    }

private:
    CapturedLog log_;
    std::unique_ptr<unsigned char[]> memory_;
    spa_handle* handle_ = nullptr;
    spa_audio_aec* aec_ = nullptr;
};

TEST(SpaPlugin, OutputIsTheToolsAtTheSameDelayAtTheLatencyItDeclaresForEveryBlockSize)
{
    const Plugin plugin;
    live_test::ScratchDir dir("spa_host");
    struct Case {
        int rate;
        const char* delay;
        const char* tag;
        size_t block;
    };
    // Whole frames leave undelayed; any other block (PipeWire's quanta) a frame less one sample late.
    const std::vector<Case> cases = {{16000, "120", "1", 160}, {8000, "60", "1", 80},     {16000, "90", "0", 320},
                                     {16000, "120", "1", 128}, {16000, "120", "1", 1024}, {16000, "120", "1", 2048},
                                     {8000, "60", "1", 128},   {8000, "60", "1", 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, blocks of " + std::to_string(c.block));
        // The call is made with a value 10 below the delay setting, 110 for "120"; the other
        // fixed-delay comparisons keep the same distance.
        const Call call = live_test::MakeCall(c.rate, 5.0, std::atoi(c.delay) - 10);
        const std::vector<int16_t> expected =
            live_test::ToolOutput(ECHOCANCEL_CLI, call, dir.path, std::atoi(c.delay), std::atoi(c.tag));
        Backend backend(plugin);
        ASSERT_EQ(backend.Init(c.rate, 1, {{"delay.ms", c.delay}, {"tag", c.tag}}), 0) << backend.LogText();
        // No aec.latency: the module then hands over whole quanta instead of one block per cycle.
        EXPECT_EQ(backend.Aec()->latency, nullptr);
        const size_t frame = static_cast<size_t>(c.rate / 100);
        // A frame is 10 ms, 160 samples at 16000 Hz and 80 at 8000 Hz. A block of 320 is two
        // frames, so the latency is 0; 1024 leaves a remainder of 64, so it is 159; at 8000 Hz,
        // 128 leaves 48, so it is 79.
        const size_t latency = c.block % frame == 0 ? 0 : frame - 1;
        EXPECT_NE(backend.LogText().find("leave undelayed, blocks of any other size " + std::to_string(frame - 1) +
                                         " samples late"),
                  std::string::npos)
            << backend.LogText();
        EXPECT_EQ(spa_audio_aec_activate(backend.Aec()), 0);
        // The comfort noise continues per thread, so a new thread lets it start from the
        // beginning, as in the tool's own process. On a thread that had already run a call, the
        // samples would not match exactly.
        const std::vector<int16_t> out = live_test::OnFreshThread([&] { return backend.Run(call, c.block); });
        // Has to stop the test on a mismatch, since the comparison below reads `expected` for as
        // many samples as `out` supplies.
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(latency),
                                [](int16_t s) { return s == 0; }));
        // The output is shifted by the latency, so the last `latency` samples of `expected` have
        // no counterpart and are not compared.
        EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(latency), out.end(), expected.begin()));
        EXPECT_EQ(spa_audio_aec_deactivate(backend.Aec()), 0);
    }
}

TEST(SpaPlugin, ReactivatingStartsAFreshCallAndOddBlocksComeOneFrameLate)
{
    const Plugin plugin;
    live_test::ScratchDir dir("spa_host_restart");
    const Call call = live_test::MakeCall(16000, 3.0, 50);
    const std::vector<int16_t> expected = live_test::ToolOutput(ECHOCANCEL_CLI, call, dir.path, 60);
    // What the run after a restart gives: the first call's output on the same thread (the comfort
    // noise goes on drawing where it was), then the tool's output again if the restart was whole.
    Backend backend(plugin);
    ASSERT_EQ(backend.Init(16000, 1, {{"delay.ms", "60"}}), 0);
    Backend reference(plugin);
    ASSERT_EQ(reference.Init(16000, 1, {{"delay.ms", "60"}}), 0);
    // Both runs share one thread on purpose: the second then differs from the first by the noise,
    // which goes on, while the canceller's state should start anew.
    const auto [first, second] = live_test::OnFreshThread([&] {
        spa_audio_aec_activate(backend.Aec());
        const std::vector<int16_t> a = backend.Run(call, 160);
        spa_audio_aec_deactivate(backend.Aec());
        spa_audio_aec_activate(backend.Aec());
        return std::pair{a, backend.Run(call, 160)};
    });
    EXPECT_EQ(first, expected);
    // Guards the comparison that follows: if both runs were equal, the noise would not have
    // continued and the reference would be built on a wrong assumption.
    EXPECT_NE(second, first);
    EXPECT_EQ(second, live_test::OnFreshThread([&] {
                  // Run for its effect on the thread's noise, with the output thrown away. The
                  // backend made next has no history of its own, so it shows what a complete
                  // restart gives from that point in the noise.
                  reference.Run(call, 160);
                  Backend fresh(plugin);
                  EXPECT_EQ(fresh.Init(16000, 1, {{"delay.ms", "60"}}), 0);
                  return fresh.Run(call, 160);
              }));

    Backend odd(plugin);
    ASSERT_EQ(odd.Init(16000, 1, {{"delay.ms", "60"}}), 0);
    // 100 is less than a frame of 160 and no multiple of it, so the output comes 159 samples late.
    const std::vector<int16_t> out = live_test::OnFreshThread([&] { return odd.Run(call, 100); });
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 159, [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::equal(out.begin() + 159, out.end(), expected.begin()));
}

TEST(SpaPlugin, TracksTheDelayWhenAskedTo)
{
    const Plugin plugin;
    Backend backend(plugin);
    ASSERT_EQ(backend.Init(16000, 1, {{"delay.ms", "auto"}}), 0) << backend.LogText();
    EXPECT_NE(backend.LogText().find("16000 Hz mono, delay tracked"), std::string::npos) << backend.LogText();
    const Call call = live_test::MakeCall(16000, 3.0, 60, 7, -1, 0, 1.0);
    // Checks that tracking returns a sample for each one put in, not how well the echo is removed.
    EXPECT_EQ(live_test::OnFreshThread([&] { return backend.Run(call, 160); }).size(), call.near.size());
}

// Two and a half minutes across two devices at +200 ppm: the drift the far end is resampled at is
// logged once it is found; a call on one clock logs none.
TEST(SpaPlugin, LogsTheClockDriftItResamplesAt)
{
    const Plugin plugin;
    for (const double ppm : {200.0, 0.0}) {
        SCOPED_TRACE(ppm);
        const TwoDeviceCall made = MakeTwoDeviceCall(16000, ppm, 5, 120, 150.0);
        Call call;
        call.far = made.far;
        call.near = made.near;
        // The generator makes the far end one second longer than the near end; this drops the
        // surplus so that both have the 2400000 samples of 150 s.
        call.far.resize(call.near.size());
        Backend backend(plugin);
        ASSERT_EQ(backend.Init(16000, 1, {{"delay.ms", "auto"}}), 0) << backend.LogText();
        // 150 pauses of 50 ms add about 7.5 s, which gives the worker time to find the drift while
        // the call is still being fed.
        live_test::OnFreshThread([&] { return backend.Run(call, 512, 50); });
        const std::string& log = backend.LogText();
        const size_t at = log.find("clock drift ");
        if (ppm == 0.0) {
            EXPECT_EQ(at, std::string::npos) << log;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << log;
        // 12 is the length of "clock drift ", so stod starts at the number and stops at the text
        // after it. At 200 ppm the tolerance is 6, so 194 to 206 passes.
        EXPECT_NEAR(std::stod(log.substr(at + 12)), ppm, 0.03 * ppm) << log;
        EXPECT_NE(log.find("ppm: the far end is resampled onto the microphone's clock", at), std::string::npos) << log;
    }
}

TEST(SpaPlugin, DumpHoldsWhatTheCancellerReceivedAndProducedInASetOfFilesPerCall)
{
    const Plugin plugin;
    live_test::ScratchDir dir("spa_host_dump");
    const Call call = live_test::MakeCall(16000, 2.0, 30), second = live_test::MakeCall(16000, 1.0, 30, 9);
    std::vector<int16_t> out, secondOut;
    std::string log;
    {
        // The inner scope destroys the backend before the files are read, so what the plugin does
        // at teardown is done by then. The log is copied out because it goes with the backend.
        Backend backend(plugin);
        const std::string prefix = (dir.path / "run").string();
        ASSERT_EQ(backend.Init(16000, 1, {{"delay.ms", "40"}, {"dump.path", prefix.c_str()}}), 0);
        // No activate comes before this run, so the first set of files belongs to the call that
        // Init began.
        out = backend.Run(call, 160);
        // A new stream is a new call, in the next set of files.
        EXPECT_EQ(spa_audio_aec_activate(backend.Aec()), 0);
        secondOut = backend.Run(second, 160);
        log = backend.LogText();
    }
    EXPECT_NE(log.find("dumping the call to " + (dir.path / "run-1").string() +
                       "-{far,near,out}.raw, at most 600 s of each call"),
              std::string::npos)
        << log;
    // Exact equality also covers the conversions: the samples went in as floats and have to come
    // back as the same 16-bit values. The two calls differ in length, so samples left over from
    // one in the other's files would show.
    EXPECT_EQ(live_test::ReadRaw(dir.path / "run-1-far.raw"), call.far);
    EXPECT_EQ(live_test::ReadRaw(dir.path / "run-1-near.raw"), call.near);
    EXPECT_EQ(live_test::ReadRaw(dir.path / "run-1-out.raw"), out);
    EXPECT_EQ(live_test::ReadRaw(dir.path / "run-2-far.raw"), second.far);
    EXPECT_EQ(live_test::ReadRaw(dir.path / "run-2-out.raw"), secondOut);
}

TEST(SpaPlugin, RefusesWhatItCannotRunWithALogLineSayingWhy)
{
    const Plugin plugin;
    struct Case {
        int rate, channels;
        std::vector<spa_dict_item> args;
        const char* logged;
    };
    // Each case has one thing wrong, so the logged text can be tied to it. Only a part of the line
    // is compared, and the last case has a usable path so that the seconds are what is refused.
    const std::vector<Case> cases = {
        {48000, 1, {}, "refused 48000 Hz with 1 channel: the canceller takes mono at 8000 or 16000 Hz"},
        {16000, 2, {}, "refused 16000 Hz with 2 channels"},
        {16000, 1, {{"delay.ms", "5"}}, "delay.ms '5': expected auto or a whole number of milliseconds 10..1100"},
        {16000, 1, {{"delay", "50"}}, "unknown aec.args key 'delay'"},
        {16000, 1, {{"tag", "x"}}, "tag 'x'"},
        {16000,
         1,
         {{"dump.path", "/nonexistent/dir/run"}},
         "/nonexistent/dir/run-1-far.raw: cannot create the dump file: No such file"},
        {16000,
         1,
         {{"dump.path", "/tmp/run"}, {"dump.seconds", "0"}},
         "dump.seconds '0': expected a whole number of seconds 1..86400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Backend backend(plugin);
        EXPECT_EQ(backend.Init(c.rate, c.channels, c.args), -EINVAL);
        EXPECT_NE(backend.LogText().find(c.logged), std::string::npos) << backend.LogText();
        // Not initialised: run refuses rather than touching anything.
        float sample = 0;
        const float* in[] = {&sample};
        float* out[] = {&sample};
        EXPECT_LT(spa_audio_aec_run(backend.Aec(), in, in, out, 1), 0);
    }
}

TEST(SpaPlugin, SetPropsAppliesADelayChangeOrRefusesItWithALogLine)
{
    const Plugin plugin;
    struct Case {
        const char* started;
        std::vector<spa_dict_item> props;
        int result;
        const char* logged;
    };
    // -EINVAL stands for a value or key that is not accepted, -ENOTSUP for a valid value this
    // backend cannot take: "auto" is fine at Init but not after a start with a fixed delay.
    const std::vector<Case> cases = {
        {"auto", {{"delay.ms", "500"}}, 0, "delay fixed at 500 ms"},
        {"60", {{"delay.ms", "500"}}, 0, "delay fixed at 500 ms"},
        {"60",
         {{"delay.ms", "auto"}},
         -ENOTSUP,
         "set_props delay.ms = auto refused: the backend was made with a fixed delay"},
        {"60", {{"delay.ms", "5"}}, -EINVAL, "delay.ms '5': expected auto or a whole number"},
        {"60", {{"tag", "0"}}, 0, "tag 0"},
        {"60", {{"tag", "x"}, {"delay.ms", "500"}}, -EINVAL, "tag 'x'"},
        {"60", {{"dump.path", "/tmp/x"}}, -EINVAL, "set_props: 'dump.path' cannot change while running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Backend backend(plugin);
        ASSERT_EQ(backend.Init(16000, 1, {{"delay.ms", c.started}}), 0) << backend.LogText();
        const spa_dict dict = SPA_DICT_INIT(c.props.data(), static_cast<uint32_t>(c.props.size()));
        EXPECT_EQ(spa_audio_aec_set_props(backend.Aec(), &dict), c.result);
        EXPECT_NE(backend.LogText().find(c.logged), std::string::npos) << backend.LogText();
    }
    // Applied: the output is the tool's at the new delay, also on a backend that was tracking, and
    // a refused change leaves the delay as it was.
    live_test::ScratchDir dir("spa_host_props");
    const Call call = live_test::MakeCall(16000, 3.0, 290, 5, -1, 0, 1.0);
    const std::vector<int16_t> expected = live_test::ToolOutput(ECHOCANCEL_CLI, call, dir.path, 300);
    for (const char* started : {"auto", "120"}) {
        SCOPED_TRACE(started);
        Backend backend(plugin);
        ASSERT_EQ(backend.Init(16000, 1, {{"delay.ms", started}}), 0);
        // 9 is just under the smallest delay accepted, 10. It is sent after the 300, so if the
        // refusal disturbed the setting, the output would no longer equal the tool's at 300.
        const spa_dict_item change[] = {{"delay.ms", "300"}}, refused[] = {{"delay.ms", "9"}};
        const spa_dict changeDict = SPA_DICT_INIT(change, 1), refusedDict = SPA_DICT_INIT(refused, 1);
        ASSERT_EQ(spa_audio_aec_set_props(backend.Aec(), &changeDict), 0);
        ASSERT_EQ(spa_audio_aec_set_props(backend.Aec(), &refusedDict), -EINVAL);
        EXPECT_EQ(live_test::OnFreshThread([&] { return backend.Run(call, 160); }), expected);
    }
}

}  // namespace
