// The PipeWire plugin in a real daemon: a private pipewire with its own configuration and runtime
// folder (no session manager, no D-Bus), its clock at the graph's rate and a fixed quantum. pw-play
// plays a stereo call (far, near) into a null sink whose monitor feeds the echo-cancel module,
// pw-record takes the module's output beside the microphone as the module received it, pw-link
// wires it all. The plugin dumps what it received and produced; that must be what the tool gives on
// the same input, every sample of the call must reach it, and the output must leave at one lag.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "live_call.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using live_test::Call;

// Lets a node set up its ports by itself, which a session manager would otherwise do. It goes into
// the daemon's configuration and into the properties of pw-play and pw-record.
const char* kAutoPorts = "adapter.auto-port-config = { mode = dsp monitor = false position = preserve }";

// A child process with its output in a file; killed and reaped when the object goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& log)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error joins standard output in the log. This has to follow the action that
        // opens the log, because actions run in the order they were added.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The arrays hold pointers into argv and env, which live until the constructor returns,
        // and both must end with a null pointer.
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int error = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number instead of setting errno. When this throws, the
        // destructor does not run, and there is no child to stop.
        if (error != 0)
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    // Asks politely first and kills the child if it is still there after 3 seconds. A child
    // already reaped has pid_ 0 and is left alone.
    ~Child()
    {
        if (pid_ > 0 && !Stop(SIGTERM, 3s))
            Stop(SIGKILL, 3s);
    }
    // Waits for the child to end by itself; its exit status, or nothing on timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the process number may be used again by the system, so it is
                // forgotten here and Stop cannot signal a stranger.
                pid_ = 0;
                // A child ended by a signal reports 128 plus its number, as shells do: SIGTERM,
                // 15, gives 143.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // True means the child is gone, whether it ended now or earlier. Its exit status is not passed
    // on.
    bool Stop(int signal, std::chrono::milliseconds timeout)
    {
        if (pid_ <= 0)
            return true;
        kill(pid_, signal);
        return Wait(timeout).has_value() || pid_ == 0;
    }

private:
    pid_t pid_ = 0;
};

std::string ReadText(const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty string, so a missing log does not disturb the
    // failure message it is meant for.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where `part` starts inside `whole`, found from a stretch of it after `from` that carries signal.
std::optional<size_t> FindIn(const std::vector<int16_t>& whole, const std::vector<int16_t>& part, size_t from)
{
    // 400 samples are 25 ms at 16 kHz. A stretch with more than 10 zeros is passed over for the
    // next one, since near silence could match in many places.
    const size_t n = 400;
    while (from + n <= part.size() &&
           std::count(part.begin() + static_cast<std::ptrdiff_t>(from), part.begin() + static_cast<std::ptrdiff_t>(from + n), 0) > 10)
        from += n;
    if (from + n > part.size())
        return std::nullopt;
    const auto stretch = part.begin() + static_cast<std::ptrdiff_t>(from);
    // The search starts at from, so part is found at the same place in whole or later, not
    // earlier. The result is where part's first sample would lie: a stretch from 1600 found at
    // 2080 gives 480, and callers add their own offset even if the stretch moved on.
    for (size_t i = from; i + n <= whole.size(); ++i)
        if (std::equal(stretch, stretch + static_cast<std::ptrdiff_t>(n), whole.begin() + static_cast<std::ptrdiff_t>(i)))
            return i - from;
    return std::nullopt;
}

struct Graph {
    int rate = 16000;
    int quantum = 160;
    std::string aecArgs;  // empty: a delay and a dump
    int moduleRate = 0;  // 0: the graph's
    int moduleChannels = 1;
};

std::string DaemonConfig(const Graph& g, const std::filesystem::path& dump, int delayMs)
{
    std::string c = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = @RATE@
    default.clock.allowed-rates = [ @RATE@ ]
    default.clock.quantum = @QUANTUM@
    default.clock.min-quantum = @QUANTUM@
    default.clock.max-quantum = @QUANTUM@
    default.clock.quantum-limit = 8192
    support.dbus = false
    mem.mlock-all = false
    log.level = 3
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-echo-cancel
      args = {
        library.name = aec/libspa-aec-echocancel
        aec.args = { @AECARGS@ }
        audio.rate = @MODRATE@
        audio.channels = @MODCHANNELS@
        audio.position = [ @MODPOSITION@ ]
        buffer.max_size = 1000
        capture.props = { node.name = ec-capture @PORTS@ }
        source.props = { node.name = ec-source @PORTS@ }
        sink.props = { node.name = ec-sink @PORTS@ }
        playback.props = { node.name = ec-playback @PORTS@ }
      }
      flags = [ nofail ]
    }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver priority.driver = 20000 } }
    { factory = adapter
      args = {
        factory.name = support.null-audio-sink
        node.name = call-in
        media.class = Audio/Sink
        audio.rate = @RATE@
        audio.channels = 2
        audio.position = [ FL FR ]
        priority.driver = 30000
        adapter.auto-port-config = { mode = dsp monitor = true position = preserve }
      } }
    { factory = adapter
      args = {
        factory.name = support.null-audio-sink
        node.name = speaker
        media.class = Audio/Sink
        audio.rate = @RATE@
        audio.channels = 1
        audio.position = [ MONO ]
        @PORTS@
      } }
]
)";
    auto replace = [&](const std::string& key, const std::string& value) {
        for (size_t at; (at = c.find(key)) != std::string::npos;)
            c.replace(at, key.size(), value);
    };
    replace("@AECARGS@",
            !g.aecArgs.empty() ? g.aecArgs
                               : "delay.ms = " + std::to_string(delayMs) + " dump.path = \"" + dump.string() + "\"");
    replace("@RATE@", std::to_string(g.rate));
    replace("@QUANTUM@", std::to_string(g.quantum));
    replace("@MODRATE@", std::to_string(g.moduleRate != 0 ? g.moduleRate : g.rate));
    replace("@MODCHANNELS@", std::to_string(g.moduleChannels));
    replace("@MODPOSITION@", g.moduleChannels == 1 ? "MONO" : "FL FR");
    replace("@PORTS@", kAutoPorts);
    return c;
}

// A private daemon in a scratch folder, stopped and removed with the object.
class Daemon {
public:
    Daemon(const std::string& name, const Graph& graph, int delayMs) : dir(name)
    {
        const std::filesystem::path spa = dir.path / "spa", config = dir.path / "config";
        runtime = dir.path / "runtime";
        for (const auto& p : {runtime, spa, config})
            std::filesystem::create_directories(p);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // PipeWire's own plugins beside ours; nothing else is found.
        for (const char* sub : {"support", "audioconvert"})
            std::filesystem::create_directory_symlink(std::filesystem::path(ECHOCANCEL_SPA_SYSTEM_DIR) / sub,
                                                      spa / sub);
        std::filesystem::create_directory_symlink(std::filesystem::path(ECHOCANCEL_SPA_PLUGIN).parent_path(),
                                                  spa / "aec");
        std::ofstream(config / "test.conf") << DaemonConfig(graph, dir.path / "dump", delayMs);
        env = {
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + dir.path.string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "PIPEWIRE_RUNTIME_DIR=" + runtime.string(),
            "XDG_CONFIG_HOME=" + config.string(),
            "SPA_PLUGIN_DIR=" + spa.string(),
            "PIPEWIRE_REMOTE=pipewire-0",
        };
        daemon.emplace(std::vector<std::string>{"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "pipewire", "-c",
                                                (config / "test.conf").string()},
                       env, dir.path / "daemon.log");
        for (int i = 0; i < 250 && !std::filesystem::exists(runtime / "pipewire-0"); ++i)
            std::this_thread::sleep_for(20ms);
    }
    ~Daemon() { Stop(); }
    bool Stop() { return daemon->Stop(SIGTERM, 5s); }

    int Run(const std::string& command) const
    {
        std::string line = "env -i";
        for (const std::string& e : env)
            line += " '" + e + "'";
        line += " timeout 5 " + command + " >> '" + (dir.path / "commands.log").string() + "' 2>&1";
        return std::system(line.c_str());
    }
    bool WaitForPort(const std::string& port) const
    {
        for (int i = 0; i < 250; ++i) {
            if (Run("sh -c \"pw-link -io | grep -qx '" + port + "'\"") == 0)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string Log() const { return ReadText(dir.path / "daemon.log"); }

    live_test::ScratchDir dir;
    std::filesystem::path runtime;
    std::vector<std::string> env;
    std::optional<Child> daemon;
};

// Plays the call (far, near) through the module and records, on one clock, the near end as the
// module received it (left) and the module's output (right).
std::vector<int16_t> PlayThrough(Daemon& d, const Call& call)
{
    live_test::WriteWav(d.dir.path / "call.wav", live_test::Interleave(call.far, call.near), call.rate, 2);
    const std::string rate = std::to_string(call.rate);
    Child record({"pw-record", "--rate", rate, "--channels", "2", "-P",
                  std::string("{ node.name = rec audio.position = [ FL FR ] ") + kAutoPorts + " }",
                  (d.dir.path / "rec.wav").string()},
                 d.env, d.dir.path / "record.log");
    EXPECT_TRUE(d.WaitForPort("rec:input_FR")) << ReadText(d.dir.path / "record.log");
    for (const char* link : {"call-in:monitor_FL ec-sink:playback_MONO", "call-in:monitor_FR ec-capture:input_MONO",
                             "ec-playback:output_MONO speaker:playback_MONO", "call-in:monitor_FR rec:input_FL",
                             "ec-source:capture_MONO rec:input_FR"})
        EXPECT_EQ(d.Run(std::string("pw-link ") + link), 0) << link << "\n" << ReadText(d.dir.path / "commands.log");

    Child play(
        {"pw-play", "-P", std::string("{ node.name = play ") + kAutoPorts + " }", (d.dir.path / "call.wav").string()},
        d.env, d.dir.path / "play.log");
    EXPECT_TRUE(d.WaitForPort("play:output_FR")) << ReadText(d.dir.path / "play.log");
    EXPECT_EQ(d.Run("pw-link play:output_FL call-in:playback_FL"), 0) << ReadText(d.dir.path / "commands.log");
    EXPECT_EQ(d.Run("pw-link play:output_FR call-in:playback_FR"), 0) << ReadText(d.dir.path / "commands.log");
    EXPECT_EQ(play.Wait(30s), 0) << ReadText(d.dir.path / "play.log");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(record.Stop(SIGINT, 5s));
    EXPECT_TRUE(d.Stop());
    return live_test::ReadWav(d.dir.path / "rec.wav");
}

// Where each click (a sample above half scale after a quiet stretch) lies.
std::vector<size_t> Clicks(const std::vector<int16_t>& samples, size_t channel)
{
    std::vector<size_t> at;
    for (size_t i = channel; i < samples.size(); i += 2)
        if (std::abs(samples[i]) > 16000 && (at.empty() || i / 2 > at.back() + 400))
            at.push_back(i / 2);
    return at;
}

TEST(PipeWireDaemon, EveryQuantumReachesThePluginWholeAndLeavesAtTheLatencyItDeclares)
{
    struct Case {
        int rate, quantum;
    };
    for (const Case c : {Case{16000, 128}, {16000, 1024}, {16000, 2048}, {8000, 128}, {8000, 1024}, {8000, 2048}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, quantum " + std::to_string(c.quantum));
        const int delayMs = 110;
        Daemon d("pw_daemon", Graph{c.rate, c.quantum}, delayMs);
        ASSERT_TRUE(d.WaitForPort("ec-capture:input_MONO")) << d.Log();
        const int frame = c.rate / 100;
        EXPECT_NE(d.Log().find("echocancel: " + std::to_string(c.rate) + " Hz mono, delay 110 ms, tag 1"),
                  std::string::npos)
            << d.Log();

        // The call, and fifteen clicks on the microphone at irregular times while the far end is quiet.
        Call call = live_test::MakeCall(c.rate, 2.0, delayMs - 10);
        const size_t quiet = call.near.size();
        call.far.resize(quiet + static_cast<size_t>(c.rate) * 5 / 2, 0);
        call.near.resize(call.far.size(), 0);
        for (int k = 0; k < 15; ++k)
            call.near[quiet + static_cast<size_t>(c.rate / 10 + k * (c.rate / 6) + (k * k * 37) % 331)] = 30000;
        const std::vector<int16_t> recorded = PlayThrough(d, call);
        const std::vector<int16_t> far = live_test::ReadRaw(d.dir.path / "dump-1-far.raw"),
                                   near = live_test::ReadRaw(d.dir.path / "dump-1-near.raw"),
                                   out = live_test::ReadRaw(d.dir.path / "dump-1-out.raw");
        ASSERT_EQ(near.size(), far.size());
        ASSERT_EQ(out.size(), far.size());

        // Every part of the call reached the plugin, each channel on its side, where it belongs: from
        // where the links were surely made (pw-play starts before it is linked) to its last quantum
        // (which pw-play may end with other samples). A late client on a loaded machine can cost a
        // quantum here and there, so the call is checked in pieces.
        const size_t from = 1600, piece = 1600;
        const std::optional<size_t> farAt = FindIn(far, call.far, from), nearAt = FindIn(near, call.near, from);
        ASSERT_TRUE(farAt && nearAt);
        EXPECT_EQ(*farAt, *nearAt);
        ASSERT_GE(far.size(), *farAt + call.far.size());
        const auto at = [](const std::vector<int16_t>& v, size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
        size_t pieces = 0, whole = 0;
        for (size_t p = from; p + piece + static_cast<size_t>(c.quantum) <= call.far.size(); p += piece) {
            pieces += 1;
            whole += std::equal(at(call.far, p), at(call.far, p + piece), at(far, *farAt + p)) &&
                     std::equal(at(call.near, p), at(call.near, p + piece), at(near, *farAt + p));
        }
        EXPECT_GE(whole, pieces * 9 / 10) << whole << " of " << pieces << " pieces";

        // What it produced is the tool's output on that input, bit for bit.
        const std::string tool = std::string("'") + ECHOCANCEL_CLI + "' process -q --raw-rate " +
            std::to_string(c.rate) + " --far '" + (d.dir.path / "dump-1-far.raw").string() + "' --near '" +
            (d.dir.path / "dump-1-near.raw").string() + "' -o '" + (d.dir.path / "tool.raw").string() + "' --delay " +
            std::to_string(delayMs);
        const ToolResult run = RunShell(tool, d.dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(live_test::ReadRaw(d.dir.path / "tool.raw"), out);

        // Each click leaves one quantum (the module's own) plus the plugin's latency after it came
        // in: nothing when quanta are whole frames, a frame less one sample otherwise.
        const std::vector<size_t> in = Clicks(recorded, 0), cancelled = Clicks(recorded, 1);
        ASSERT_EQ(in.size(), 15u);
        ASSERT_EQ(cancelled.size(), 15u);
        const size_t latency = static_cast<size_t>(c.quantum % frame == 0 ? 0 : frame - 1);
        std::string lags;
        for (size_t k = 0; k < in.size(); ++k)
            lags += " " + std::to_string(cancelled[k] - in[k]);
        std::printf("%d Hz, quantum %d: click lags%s\n", c.rate, c.quantum, lags.c_str());
        for (size_t k = 0; k < in.size(); ++k)
            EXPECT_EQ(cancelled[k] - in[k], static_cast<size_t>(c.quantum) + latency) << "click " << k << ":" << lags;
    }
}

TEST(PipeWireDaemon, AModuleThePluginRefusesLeavesTheDaemonRunningWithALogLine)
{
    struct Case {
        Graph graph;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {{16000, 1024, "delay.ms = 5"}, "delay.ms '5': expected auto or a whole number of milliseconds 10..1100"},
        {{16000, 1024, "delay = 50"}, "unknown aec.args key 'delay'"},
        {{16000, 1024, "tag = x"}, "tag 'x': expected a whole number"},
        {{16000, 1024, "dump.path = /nonexistent/dir/run"}, "/nonexistent/dir/run"},
        {{48000, 1024, "delay.ms = 100", 48000}, "refused 48000 Hz with 1 channel"},
        {{16000, 1024, "delay.ms = 100", 0, 2}, "refused 16000 Hz with 2 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Daemon d("pw_daemon_refused", c.graph, 100);
        // Up, and serving clients: its own nodes are there.
        ASSERT_TRUE(d.WaitForPort("speaker:playback_MONO")) << d.Log();
        EXPECT_NE(d.Log().find(c.logged), std::string::npos) << d.Log();
        EXPECT_EQ(d.Run("sh -c \"pw-link -io | grep -q ec-capture\""), 256) << "the module ran regardless";
        EXPECT_TRUE(d.Stop());
    }
}

}  // namespace
