// The canceller as a PipeWire echo-cancel backend: an SPA plugin with the factory "audio.aec" and the
// AEC interface (methods version 2). PipeWire's echo-cancel module loads it with
//   library.name = aec/libspa-aec-echocancel
// and hands it planar float capture (rec), playback (play) and output buffers on its data thread.
//
// aec.args: delay.ms (10..1100, or auto to follow it; default 100), tag (default 1), dump.path (a file prefix:
// write what the canceller received and produced, a new set of files per call, for checking a run
// against the tool) and dump.seconds (at most this much of each call; default 600).
#include <spa/interfaces/audio/aec.h>
#include <spa/support/log.h>
#include <spa/support/plugin.h>
#include <spa/utils/names.h>
#include <spa/utils/string.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "delay_follower.h"
#include "frame_dump.h"
#include "live_adapter.h"

namespace {

spa_log_topic logTopic = SPA_LOG_TOPIC(0, "spa.aec.echocancel");
#undef SPA_LOG_TOPIC_DEFAULT
#define SPA_LOG_TOPIC_DEFAULT (&logTopic)

struct Backend {
    spa_handle handle;
    spa_audio_aec aec;
    spa_log* log = nullptr;
    spa_hook_list hooks;

    std::unique_ptr<LiveAdapter> adapter;
    std::unique_ptr<FrameDump> dump;
    // Set by activate on the main thread; the next run on the data thread starts the call afresh.
    std::atomic<bool> restartDue{false};
    bool ranSinceRestart = false;
    uint64_t loggedLosses[3] = {};
    double loggedDriftPpm = 0.0;  // data thread
};

#define BACKEND_LOG(level, backend, ...) spa_log_##level((backend)->log, "echocancel: " __VA_ARGS__)

struct Args {
    LiveSettings settings;
    std::string dumpPath;
    int dumpSeconds = kLiveDefaultDumpSeconds;
};

// Throws LiveError naming the key and what it takes.
Args ReadArgs(const spa_dict* args, int rate)
{
    Args result;
    result.settings.rate = rate;
    if (args == nullptr)
        return result;
    const spa_dict_item* item;
    spa_dict_for_each(item, args) {
        const std::string_view key = item->key, value = item->value ? item->value : "";
        if (key == "delay.ms")
            ParseLiveDelay(value, result.settings);
        else if (key == "tag")
            result.settings.tag = ParseLiveTag(value);
        else if (key == "dump.path")
            result.dumpPath = value;
        else if (key == "dump.seconds")
            result.dumpSeconds = ParseLiveDumpSeconds(value);
        else
            throw LiveError("unknown aec.args key '" + std::string(key) + "' (delay.ms, tag, dump.path, dump.seconds)");
    }
    return result;
}

int AddListener(void* object, spa_hook* listener, const spa_audio_aec_events* events, void* data)
{
    Backend* backend = static_cast<Backend*>(object);
    spa_hook_list_append(&backend->hooks, listener, events, data);
    return 0;
}

int Init(void* object, const spa_dict* args, const spa_audio_info_raw* info)
{
    Backend* backend = static_cast<Backend*>(object);
    if (info == nullptr)
        return -EINVAL;
    if (!LiveRateSupported(static_cast<int>(info->rate)) || info->channels != 1) {
        BACKEND_LOG(error, backend, "%s (set audio.rate = 16000 or 8000 and audio.channels = 1 on the module)",
                    LiveFormatRefusal(static_cast<int>(info->rate), static_cast<int>(info->channels)).c_str());
        return -EINVAL;
    }
    try {
        const Args parsed = ReadArgs(args, static_cast<int>(info->rate));
        auto adapter = std::make_unique<LiveAdapter>(parsed.settings);
        std::unique_ptr<FrameDump> dump;
        if (!parsed.dumpPath.empty()) {
            // The writer reports from its own thread; the log takes lines from any thread.
            dump = std::make_unique<FrameDump>(parsed.dumpPath, parsed.dumpSeconds,
                                               [backend](FrameDump::Level level, const std::string& line) {
                                                   if (level == FrameDump::Level::Error)
                                                       BACKEND_LOG(error, backend, "%s", line.c_str());
                                                   else if (level == FrameDump::Level::Warning)
                                                       BACKEND_LOG(warn, backend, "%s", line.c_str());
                                                   else
                                                       BACKEND_LOG(info, backend, "%s", line.c_str());
                                               });
            adapter->SetFrameTap(dump.get());
            BACKEND_LOG(info, backend, "dumping the call to %s-{far,near,out}.raw, at most %d s of each call",
                        dump->FirstCall().c_str(), parsed.dumpSeconds);
        }
        backend->adapter = std::move(adapter);
        backend->dump = std::move(dump);
        const int frame = backend->adapter->FrameLength();
        BACKEND_LOG(info, backend,
                    "%u Hz mono, delay %s, tag %d; blocks of whole %d-sample frames leave undelayed, blocks of "
                    "any other size %d samples late",
                    info->rate,
                    parsed.settings.trackDelay ? "tracked"
                                               : std::to_string(parsed.settings.delayMs).append(" ms").c_str(),
                    parsed.settings.tag, frame, frame - 1);
    } catch (const LiveError& error) {
        BACKEND_LOG(error, backend, "%s", error.what());
        return -EINVAL;
    } catch (const std::bad_alloc&) {
        BACKEND_LOG(error, backend, "out of memory");
        return -ENOMEM;
    }
    return 0;
}

// The module hands over the graph's quantum, whatever it is. Blocks of whole frames leave undelayed;
// from the first block that is not, the output is one frame less one sample late for the rest of
// the call. The backend declares no aec.latency on purpose: the module would then run one block of
// that size per graph cycle and drop the rest of every quantum larger than a frame.
int Run(void* object, const float* rec[], const float* play[], float* out[], uint32_t samples)
{
    Backend* backend = static_cast<Backend*>(object);
    LiveAdapter* adapter = backend->adapter.get();
    if (adapter == nullptr)
        return -EIO;
    if (backend->restartDue.exchange(false, std::memory_order_acquire) && backend->ranSinceRestart) {
        adapter->Restart();
        if (backend->dump)
            backend->dump->NewCall();
        backend->ranSinceRestart = false;
    }
    adapter->PushFar(std::span<const float>(play[0], samples));
    adapter->Process(std::span<const float>(rec[0], samples), std::span<float>(out[0], samples));
    backend->ranSinceRestart = true;
    // The drift the far end is resampled at, said when it is found and when it moves by a ppm or
    // more: the meter's corrections are tenths, so a move that large is news (a device changed).
    // At most once per fit, every ten seconds of call.
    const double drift = adapter->DriftPpm();
    if (drift != backend->loggedDriftPpm &&
        (backend->loggedDriftPpm == 0.0 || std::abs(drift - backend->loggedDriftPpm) >= 1.0)) {
        BACKEND_LOG(info, backend, "clock drift %+.1f ppm: the far end is resampled onto the microphone's clock",
                    drift);
        backend->loggedDriftPpm = drift;
    }
    return 0;
}

// The delay and the tag change while running; the rest takes a new init. A fixed delay set on a
// backend that tracks it is applied until delay.ms = auto resumes the tracking; auto on a backend
// made with a fixed delay is refused, since the tracker is made at init.
int SetProps(void* object, const spa_dict* args)
{
    Backend* backend = static_cast<Backend*>(object);
    if (backend->adapter == nullptr) {
        BACKEND_LOG(error, backend, "set_props before a successful init");
        return -EIO;
    }
    if (args == nullptr)
        return 0;
    try {
        const spa_dict_item* item;
        spa_dict_for_each(item, args)
        {
            const std::string_view key = item->key;
            if (key != "delay.ms" && key != "tag")
                throw LiveError("set_props: '" + std::string(key) + "' cannot change while running (delay.ms, tag)");
        }
        const char* tag = spa_dict_lookup(args, "tag");
        const int newTag = tag != nullptr ? ParseLiveTag(tag) : 0;
        if (const char* value = spa_dict_lookup(args, "delay.ms")) {
            LiveSettings settings;
            ParseLiveDelay(value, settings);
            if (!settings.trackDelay) {
                backend->adapter->SetDelayMs(settings.delayMs);
                BACKEND_LOG(info, backend, "delay fixed at %d ms", settings.delayMs);
            } else if (backend->adapter->ResumeTracking()) {
                BACKEND_LOG(info, backend, "delay tracked again");
            } else {
                BACKEND_LOG(error, backend,
                            "set_props delay.ms = auto refused: the backend was made with a fixed delay; "
                            "set aec.args delay.ms = auto to track it");
                return -ENOTSUP;
            }
        }
        if (tag != nullptr) {
            backend->adapter->SetTag(newTag);
            BACKEND_LOG(info, backend, "tag %d", newTag);
        }
    } catch (const LiveError& error) {
        BACKEND_LOG(error, backend, "%s", error.what());
        return -EINVAL;
    }
    return 0;
}

int Activate(void* object)
{
    static_cast<Backend*>(object)->restartDue.store(true, std::memory_order_release);
    return 0;
}

// What was lost on the way, said once a stream stops and when the backend goes.
void LogLosses(Backend* backend)
{
    if (backend->adapter == nullptr)
        return;
    const uint64_t far = backend->adapter->FarDroppedSamples();
    const uint64_t tracker = backend->adapter->Follower() ? backend->adapter->Follower()->DroppedFrames() : 0;
    const uint64_t dumped = backend->dump ? backend->dump->DroppedFrames() : 0;
    if (far == backend->loggedLosses[0] && tracker == backend->loggedLosses[1] && dumped == backend->loggedLosses[2])
        return;
    BACKEND_LOG(warn, backend,
                "so far %llu far-end samples dropped (the far end ran ahead of the microphone by over two seconds), "
                "%llu frames the delay tracker could not take, %llu frames the dump could not take",
                static_cast<unsigned long long>(far), static_cast<unsigned long long>(tracker),
                static_cast<unsigned long long>(dumped));
    backend->loggedLosses[0] = far;
    backend->loggedLosses[1] = tracker;
    backend->loggedLosses[2] = dumped;
}

int Deactivate(void* object)
{
    LogLosses(static_cast<Backend*>(object));
    return 0;
}

const spa_audio_aec_methods kMethods = {
    .version = SPA_VERSION_AUDIO_AEC_METHODS,
    .add_listener = AddListener,
    .init = Init,
    .run = Run,
    .set_props = SetProps,
    .activate = Activate,
    .deactivate = Deactivate,
    .enum_props = nullptr,
    .get_params = nullptr,
    .set_params = nullptr,
};

int GetInterface(spa_handle* handle, const char* type, void** iface)
{
    if (handle == nullptr || iface == nullptr)
        return -EINVAL;
    if (!spa_streq(type, SPA_TYPE_INTERFACE_AUDIO_AEC))
        return -ENOENT;
    *iface = &reinterpret_cast<Backend*>(handle)->aec;
    return 0;
}

int Clear(spa_handle* handle)
{
    if (handle == nullptr)
        return -EINVAL;
    LogLosses(reinterpret_cast<Backend*>(handle));
    reinterpret_cast<Backend*>(handle)->~Backend();
    return 0;
}

size_t GetSize(const spa_handle_factory*, const spa_dict*) { return sizeof(Backend); }

int InitHandle(const spa_handle_factory*, spa_handle* handle, const spa_dict*, const spa_support* support,
               uint32_t supportCount)
{
    if (handle == nullptr)
        return -EINVAL;
    // The loader hands over raw memory of GetSize bytes; the handle is its first member.
    Backend* backend = new (handle) Backend();
    backend->handle.version = SPA_VERSION_HANDLE;
    backend->handle.get_interface = GetInterface;
    backend->handle.clear = Clear;
    backend->log = static_cast<spa_log*>(spa_support_find(support, supportCount, SPA_TYPE_INTERFACE_Log));
    spa_log_topic_init(backend->log, &logTopic);
    spa_hook_list_init(&backend->hooks);
    backend->aec.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_AUDIO_AEC, SPA_VERSION_AUDIO_AEC, &kMethods, backend);
    backend->aec.name = "echocancel";
    backend->aec.info = nullptr;
    backend->aec.latency = nullptr;
    return 0;
}

const spa_interface_info kInterfaces[] = {{SPA_TYPE_INTERFACE_AUDIO_AEC}};

int EnumInterfaceInfo(const spa_handle_factory*, const spa_interface_info** info, uint32_t* index)
{
    if (info == nullptr || index == nullptr)
        return -EINVAL;
    if (*index >= SPA_N_ELEMENTS(kInterfaces))
        return 0;
    *info = &kInterfaces[(*index)++];
    return 1;
}

const spa_handle_factory kFactory = {
    .version = SPA_VERSION_HANDLE_FACTORY,
    .name = SPA_NAME_AEC,
    .info = nullptr,
    .get_size = GetSize,
    .init = InitHandle,
    .enum_interface_info = EnumInterfaceInfo,
};

}  // namespace

extern "C" SPA_EXPORT int spa_handle_factory_enum(const spa_handle_factory** factory, uint32_t* index)
{
    if (factory == nullptr || index == nullptr)
        return -EINVAL;
    if (*index > 0)
        return 0;
    *factory = &kFactory;
    (*index)++;
    return 1;
}
