// The PipeWire plugin in a real daemon: a private pipewire with its own configuration and runtime
// folder (no session manager, no D-Bus), a 16 kHz clock and a 160-sample quantum. pw-play plays a
// stereo call (far, near) into a null sink whose monitor feeds the echo-cancel module, pw-record
// takes the module's output, pw-link wires it all. The plugin dumps what it received and produced;
// that must be what the tool gives on the same input, and what went in and came out must be the
// call's own samples.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

std::string DaemonConfig(const std::filesystem::path& dump, int delayMs)
{
    // The clock is fixed at 160 samples in every quantum setting, 10 ms at 16 kHz, so the graph
    // runs in the frames the plugin is expected to report. The words between @ signs are filled in
    // below.
    std::string c = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 16000
    default.clock.allowed-rates = [ 16000 ]
    default.clock.quantum = 160
    default.clock.min-quantum = 160
    default.clock.max-quantum = 160
    default.clock.quantum-limit = 160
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
        aec.args = { delay.ms = @DELAY@ dump.path = "@DUMP@" }
        audio.rate = 16000
        audio.channels = 1
        audio.position = [ MONO ]
        node.latency = 160/16000
        capture.props = { node.name = ec-capture @PORTS@ }
        source.props = { node.name = ec-source @PORTS@ }
        sink.props = { node.name = ec-sink @PORTS@ }
        playback.props = { node.name = ec-playback @PORTS@ }
      }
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
        audio.rate = 16000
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
        audio.rate = 16000
        audio.channels = 1
        audio.position = [ MONO ]
        @PORTS@
      } }
]
)";
    auto replace = [&](const std::string& key, const std::string& value) {
        // Searches from the start until the key is gone, which covers @PORTS@ with its several
        // places. A value must not contain its own key, or the loop would not end.
        for (size_t at; (at = c.find(key)) != std::string::npos;)
            c.replace(at, key.size(), value);
    };
    replace("@DELAY@", std::to_string(delayMs));
    replace("@DUMP@", dump.string());
    replace("@PORTS@", kAutoPorts);
    return c;
}

TEST(PipeWireDaemon, ThePluginInTheEchoCancelModuleGivesTheToolsOutputOnWhatItReceived)
{
    // Declared before the child processes, so it is destroyed after them and the folder is removed
    // once they have been stopped.
    live_test::ScratchDir dir("pw_daemon");
    const std::filesystem::path runtime = dir.path / "runtime", spa = dir.path / "spa", config = dir.path / "config";
    for (const auto& p : {runtime, spa, config})
        std::filesystem::create_directories(p);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // PipeWire's own plugins beside ours; nothing else is found.
    for (const char* sub : {"support", "audioconvert"})
        std::filesystem::create_directory_symlink(std::filesystem::path(ECHOCANCEL_SPA_SYSTEM_DIR) / sub, spa / sub);
    // The link's name has to match the first part of library.name in the configuration,
    // aec/libspa-aec-echocancel.
    std::filesystem::create_directory_symlink(std::filesystem::path(ECHOCANCEL_SPA_PLUGIN).parent_path(), spa / "aec");
    const int delayMs = 110;
    {
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the daemon reads it.
        std::ofstream(config / "test.conf") << DaemonConfig(dir.path / "dump", delayMs);
    }
    // The echo's bulk delay is 100 ms, 10 ms below the delay given to the plugin.
    const Call call = live_test::MakeCall(16000, 4.0, delayMs - 10);
    // One stereo file keeps the two sides in step: far on the left channel, near on the right.
    live_test::WriteWav(dir.path / "call.wav", live_test::Interleave(call.far, call.near), 16000, 2);

    const std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + dir.path.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "PIPEWIRE_RUNTIME_DIR=" + runtime.string(),
        "XDG_CONFIG_HOME=" + config.string(),
        "SPA_PLUGIN_DIR=" + spa.string(),
        "PIPEWIRE_REMOTE=pipewire-0",
    };
    // Clears the environment and sets the private one, so the tools reach this daemon and not one
    // of the user's. The timeout ends a command that hangs, and 0 means success.
    auto run = [&](const std::string& command) {
        std::string line = "env -i";
        for (const std::string& e : env)
            line += " '" + e + "'";
        line += " timeout 5 " + command + " >> '" + (dir.path / "commands.log").string() + "' 2>&1";
        return std::system(line.c_str());
    };
    // Ports appear some time after their process starts, and linking too early would fail. There
    // are up to 250 tries with 20 ms between them, at least 5 seconds in all. grep -x wants the
    // whole line, so a longer port name does not count.
    auto waitForPort = [&](const std::string& port) {
        for (int i = 0; i < 250; ++i) {
            if (run("sh -c \"pw-link -io | grep -qx '" + port + "'\"") == 0)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };

    Child daemon({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "pipewire", "-c", (config / "test.conf").string()}, env,
                 dir.path / "daemon.log");
    for (int i = 0; i < 250 && !std::filesystem::exists(runtime / "pipewire-0"); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waitForPort("ec-capture:input_MONO")) << ReadText(dir.path / "daemon.log");
    // Shows that delay.ms got from the module's arguments into the plugin, and that it runs in 10
    // ms frames.
    EXPECT_NE(ReadText(dir.path / "daemon.log").find("echocancel: 16000 Hz mono, delay 110 ms, tag 1, frames of 160/16000"),
              std::string::npos)
        << ReadText(dir.path / "daemon.log");

    Child record({"pw-record", "--rate", "16000", "--channels", "1", "-P", std::string("{ node.name = rec ") + kAutoPorts + " }",
                  (dir.path / "rec.wav").string()},
                 env, dir.path / "record.log");
    ASSERT_TRUE(waitForPort("rec:input_MONO")) << ReadText(dir.path / "record.log");
    // The recorder and the module are wired before playback starts. Left goes to the module's sink
    // as the far end, right to its capture side as the near end; the cleaned source goes to the
    // recorder.
    for (const char* link : {"call-in:monitor_FL ec-sink:playback_MONO", "call-in:monitor_FR ec-capture:input_MONO",
                             "ec-playback:output_MONO speaker:playback_MONO", "ec-source:capture_MONO rec:input_MONO"})
        ASSERT_EQ(run(std::string("pw-link ") + link), 0) << link << "\n" << ReadText(dir.path / "commands.log");

    Child play({"pw-play", "-P", std::string("{ node.name = play ") + kAutoPorts + " }", (dir.path / "call.wav").string()},
               env, dir.path / "play.log");
    ASSERT_TRUE(waitForPort("play:output_FR")) << ReadText(dir.path / "play.log");
    ASSERT_EQ(run("pw-link play:output_FL call-in:playback_FL"), 0) << ReadText(dir.path / "commands.log");
    ASSERT_EQ(run("pw-link play:output_FR call-in:playback_FR"), 0) << ReadText(dir.path / "commands.log");
    // A timeout gives an empty optional, which is not equal to 0 and fails as well.
    EXPECT_EQ(play.Wait(30s), 0) << ReadText(dir.path / "play.log");
    // Gives the last quanta time to pass through the graph before the recorder is stopped.
    std::this_thread::sleep_for(300ms);
    // The recorder ends first and then the daemon, both before their files are read below.
    EXPECT_TRUE(record.Stop(SIGINT, 5s));
    EXPECT_TRUE(daemon.Stop(SIGTERM, 5s));

    // What the plugin received carries the call, each channel on its side.
    const std::vector<int16_t> far = live_test::ReadRaw(dir.path / "dump-far.raw"), near = live_test::ReadRaw(dir.path / "dump-near.raw"),
                               out = live_test::ReadRaw(dir.path / "dump-out.raw");
    ASSERT_GT(far.size(), call.far.size());
    // The three dumps must have equal lengths, since a position found in the far end is used in
    // the near end as well.
    ASSERT_EQ(near.size(), far.size());
    ASSERT_EQ(out.size(), far.size());
    // On a loaded machine a late client can cost a quantum here and there, so the call is looked
    // for in pieces: the far end's in the far-end input and none of them in the near-end input, and
    // most near-end pieces where their far-end pieces were.
    size_t farFound = 0, nearFound = 0, swapped = 0;
    // One piece every 100 ms, leaving out the first 100 ms. A call of 64000 samples gives 39
    // pieces.
    for (size_t from = 1600; from + 400 <= call.far.size(); from += 1600) {
        const std::optional<size_t> at = FindIn(far, call.far, from);
        if (!at)
            continue;
        farFound += 1;
        swapped += FindIn(near, call.far, from).has_value();
        // Where the near end's piece must lie if both sides arrived in step: the far end's shift
        // plus the piece's own position. No search is made for it, so a near end that slipped
        // against the far end does not count.
        const size_t piece = *at + from;
        if (piece + 400 > near.size())
            continue;
        nearFound += std::equal(call.near.begin() + static_cast<std::ptrdiff_t>(from), call.near.begin() + static_cast<std::ptrdiff_t>(from + 400),
                                near.begin() + static_cast<std::ptrdiff_t>(piece));
    }
    EXPECT_GE(farFound, 20u);
    // Integer arithmetic rounds the limit down: 39 far-end pieces ask for 31 near-end ones.
    EXPECT_GE(nearFound, farFound * 8 / 10);
    EXPECT_EQ(swapped, 0u);

    // What it produced is the tool's output on that input, bit for bit, and reached pw-record.
    const std::string tool = std::string("'") + ECHOCANCEL_CLI + "' process -q --raw-rate 16000 --far '" +
                             (dir.path / "dump-far.raw").string() + "' --near '" + (dir.path / "dump-near.raw").string() +
                             "' -o '" + (dir.path / "tool.raw").string() + "' --delay " + std::to_string(delayMs);
    // The dumps have no header, so the tool is told the rate. It gets the same delay as the
    // plugin.
    ASSERT_EQ(std::system(tool.c_str()), 0);
    // Compares the whole dump, with the silence before and after the call, so the tool and the
    // plugin must agree from the first frame on.
    EXPECT_EQ(live_test::ReadRaw(dir.path / "tool.raw"), out);
    // pw-record got the plugin's output, piece by piece.
    const std::vector<int16_t> recorded = live_test::ReadWav(dir.path / "rec.wav");
    ASSERT_GE(recorded.size(), call.far.size());
    size_t recordedPieces = 0, recordedFound = 0;
    for (size_t from = 1600; from + 400 <= recorded.size(); from += 1600) {
        recordedPieces += 1;
        // The recorder joined after the plugin had begun, so its samples lie at the same place in
        // the dump or later, the direction FindIn searches. A silent end of the recording finds no
        // stretch and counts as missing, which the limit of eight in ten leaves room for.
        recordedFound += FindIn(out, recorded, from).has_value();
    }
    EXPECT_GE(recordedFound, recordedPieces * 8 / 10);
}

}  // namespace
