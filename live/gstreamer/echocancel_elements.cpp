// The canceller as a GStreamer element pair, paired by name:
//   echocancelfar  on the playback path: passes the far end on unchanged and hands it to the pair;
//   echocancelnear on the capture path: cancels the echo of that far end in the microphone signal.
// Both take S16LE mono at 8000 or 16000 Hz in buffers of any size. The capture element sends each
// 10 ms frame on as soon as it is complete, with the timestamps of its input, and reports that
// frame as its latency. An element without its partner, or a pair whose sides run at different
// rates, posts a warning and passes its audio on unchanged; a pair follows a rate change once both
// sides have made it.
#include <gst/audio/audio.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <memory>
#include <string>

#include "pair_registry.h"

// The code reads buffers as int16_t and takes size / 2 as the sample count, which holds only for
// 16-bit mono. Another format or channel count here would need that changed too.
#define ECHOCANCEL_CAPS "audio/x-raw, format = (string) S16LE, rate = (int) { 8000, 16000 }, channels = (int) 1, layout = (string) interleaved"

GST_DEBUG_CATEGORY_STATIC(echocancel_debug);
#define GST_CAT_DEFAULT echocancel_debug

namespace {

// Also the fallback when the property is set to NULL. A second call in the same process needs a
// name of its own, since each side of a pair can be claimed only once at a time.
constexpr const char* kDefaultPair = "default";

enum { PROP_0, PROP_PAIR, PROP_DELAY, PROP_TAG, PROP_CURRENT_DELAY, PROP_TRACKING, PROP_DRIFT_PPM };

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(ECHOCANCEL_CAPS));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ECHOCANCEL_CAPS));

// Returns 0 for caps that do not parse as audio. The elements also use 0 for "no caps yet" and
// refuse buffers while it stands.
int RateOf(GstCaps* caps)
{
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps))
        return 0;
    return GST_AUDIO_INFO_RATE(&info);
}

}  // namespace

// ---- echocancelfar -------------------------------------------------------------------------------

struct EchoCancelFar {
    // The parent instance comes first, which makes the casts to and from GstBaseTransform valid.
    // GObject hands out zeroed memory and runs no C++ constructors, so the C++ members are
    // pointers, made in start and deleted in stop.
    GstBaseTransform parent;
    gchar* pairName;
    std::shared_ptr<Pair>* pair;  // held from start to stop
    AdapterView* view;
    int rate;
    bool checkedPartner;
};
struct EchoCancelFarClass {
    GstBaseTransformClass parent_class;
};

// Generates echo_cancel_far_get_type() and echo_cancel_far_parent_class, and expects the _init and
// _class_init functions below under matching names.
G_DEFINE_TYPE(EchoCancelFar, echo_cancel_far, GST_TYPE_BASE_TRANSFORM)

static void echo_cancel_far_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(object);
    if (id == PROP_PAIR) {
        GST_OBJECT_LOCK(self);
        g_free(self->pairName);
        self->pairName = g_value_dup_string(value);
        GST_OBJECT_UNLOCK(self);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void echo_cancel_far_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(object);
    if (id == PROP_PAIR) {
        GST_OBJECT_LOCK(self);
        g_value_set_string(value, self->pairName);
        GST_OBJECT_UNLOCK(self);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// Runs before caps or buffers arrive. The pair name is read once, here, so a later change counts
// from the next start. If the side is already taken AcquirePair throws, and the start fails with
// pair still null.
static gboolean echo_cancel_far_start(GstBaseTransform* trans)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    GST_OBJECT_LOCK(self);
    const std::string name = self->pairName ? self->pairName : kDefaultPair;
    GST_OBJECT_UNLOCK(self);
    try {
        self->pair = new std::shared_ptr<Pair>(AcquirePair(name, PairSide::Far));
    } catch (const LiveError& error) {
        GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("%s", error.what()), (nullptr));
        return FALSE;
    }
    self->view = new AdapterView();
    self->rate = 0;
    self->checkedPartner = false;
    return TRUE;
}

// ReleasePair gives up the side and its rate and empties the shared_ptr, so the delete frees only
// the holder. Without a pair there is no claim to give up.
static gboolean echo_cancel_far_stop(GstBaseTransform* trans)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    delete self->view;
    self->view = nullptr;
    if (self->pair != nullptr)
        ReleasePair(*self->pair, PairSide::Far);
    delete self->pair;
    self->pair = nullptr;
    return TRUE;
}

// A rate the near end does not run at (yet) is no error: the pair is off until both sides agree,
// which the near element says if it lasts.
static gboolean echo_cancel_far_set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps*)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    try {
        self->rate = RateOf(incaps);
        // A mismatch comes back as text, not as an exception, so negotiation succeeds and playback
        // keeps running. Only a LiveError refuses the caps.
        const std::string mismatch = (*self->pair)->SetRate(PairSide::Far, self->rate);
        if (!mismatch.empty())
            GST_INFO_OBJECT(self, "%s", mismatch.c_str());
    } catch (const LiveError& error) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", error.what()), (nullptr));
        return FALSE;
    }
    return TRUE;
}

// Called by the base class for each buffer, even in passthrough. The buffer may then be shared
// with others, so it is mapped for reading only and goes on as it came.
static GstFlowReturn echo_cancel_far_transform_ip(GstBaseTransform* trans, GstBuffer* buffer)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    if (self->rate == 0 || self->pair == nullptr)
        return GST_FLOW_NOT_NEGOTIATED;
    Pair& pair = **self->pair;
    // Checked at the first buffer rather than in start: the elements of a pipeline start one after
    // another, and the partner may not have claimed its side by then.
    if (!self->checkedPartner) {
        self->checkedPartner = true;
        if (!pair.HasPartner(PairSide::Far))
            GST_ELEMENT_WARNING(self, CORE, PAD,
                                ("pair '%s' has no echocancelnear element: the far end passes on, but no echo of it is cancelled",
                                 pair.name.c_str()),
                                ("give the echocancelnear element of this call pair=%s", pair.name.c_str()));
    }
    self->view->Refresh(pair);
    LiveAdapter* adapter = self->view->adapter.get();
    if (adapter == nullptr || adapter->Rate() != self->rate)
        return GST_FLOW_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    // Bytes to samples: 10 ms at 16000 Hz is 320 bytes, so 160 samples. The span points into the
    // mapped memory, so the unmap has to wait until PushFar returns.
    adapter->PushFar(std::span<const int16_t>(reinterpret_cast<const int16_t*>(map.data), map.size / 2));
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
}

// After a stop both pointers are null and the deletes do nothing. The parent's finalize comes
// last, as the instance must not be used after it.
static void echo_cancel_far_finalize(GObject* object)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(object);
    g_free(self->pairName);
    delete self->view;
    delete self->pair;
    G_OBJECT_CLASS(echo_cancel_far_parent_class)->finalize(object);
}

static void echo_cancel_far_class_init(EchoCancelFarClass* klass)
{
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    objectClass->set_property = echo_cancel_far_set_property;
    objectClass->get_property = echo_cancel_far_get_property;
    objectClass->finalize = echo_cancel_far_finalize;
    g_object_class_install_property(objectClass, PROP_PAIR,
        g_param_spec_string("pair", "Pair", "Name shared with the echocancelnear element that cancels this far end",
                            kDefaultPair, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Echo canceller, far end", "Filter/Effect/Audio",
        "Passes the far end (what the loudspeaker plays) on and hands it to its echocancelnear pair",
        "echocancel developers");
    transformClass->start = echo_cancel_far_start;
    transformClass->stop = echo_cancel_far_stop;
    transformClass->set_caps = echo_cancel_far_set_caps;
    transformClass->transform_ip = echo_cancel_far_transform_ip;
    // With equal caps on both sides the base class sends the input buffer on itself, and
    // transform_ip only looks at it.
    transformClass->passthrough_on_same_caps = TRUE;
}

static void echo_cancel_far_init(EchoCancelFar* self)
{
    self->pairName = g_strdup(kDefaultPair);
    self->pair = nullptr;
    self->view = nullptr;
    self->rate = 0;
    self->checkedPartner = false;
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

// ---- echocancelnear ------------------------------------------------------------------------------

struct EchoCancelNear {
    // Derives from GstElement rather than GstBaseTransform, as output buffers do not match input
    // buffers one to one: input is gathered into frames and can leave a part-frame waiting.
    GstElement parent;
    GstPad* sinkPad;
    GstPad* srcPad;
    gchar* pairName;
    gchar* delay;
    gint tag;
    // Set on the way from READY to PAUSED and null again after the way back; the property code
    // takes non-null as "the call is running".
    std::shared_ptr<Pair>* pair;
    AdapterView* view;
    int rate;
    GstClockTime firstTime;  // timestamp of the first near-end sample since the start or a rate change
    // Samples pushed on the current timeline; converted to time at the stream's rate and added to
    // firstTime, it gives the next timestamp.
    guint64 samplesOut;
    bool discont;
    bool checkedPartner;
    guint64 uncancelled;  // samples passed on unchanged since cancellation was last on
    bool warnedOff;       // told that cancellation is off
    bool warnedMismatch;  // told the two rates, once both sides have one
};
struct EchoCancelNearClass {
    GstElementClass parent_class;
};

G_DEFINE_TYPE(EchoCancelNear, echo_cancel_near, GST_TYPE_ELEMENT)

static LiveSettings NearSettings(EchoCancelNear* self)
{
    LiveSettings settings;
    // The text is copied under the lock and parsed after it: ParseLiveDelay can throw, and an
    // exception would leave GST_OBJECT_LOCK held.
    GST_OBJECT_LOCK(self);
    const std::string delay = self->delay ? self->delay : "";
    settings.tag = self->tag;
    GST_OBJECT_UNLOCK(self);
    ParseLiveDelay(delay, settings);
    return settings;
}

static void echo_cancel_near_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(object);
    // While the call runs a delay that does not parse is refused and the one in use stays; before
    // it, the start reports it.
    if (id == PROP_DELAY && self->pair != nullptr) {
        const char* text = g_value_get_string(value);
        try {
            // A throwaway parse, wanted only for the exception it may throw, so that a bad text is
            // caught before the stored one is freed.
            LiveSettings check;
            ParseLiveDelay(text ? text : "", check);
        } catch (const LiveError& error) {
            GST_OBJECT_LOCK(self);
            // Copied under the lock and used after it, because posting a message takes the object
            // lock itself, which is not recursive.
            const std::string kept = self->delay ? self->delay : "";
            GST_OBJECT_UNLOCK(self);
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s; the delay stays %s", error.what(), kept.c_str()), (nullptr));
            return;
        }
    }
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_PAIR:
        g_free(self->pairName);
        self->pairName = g_value_dup_string(value);
        break;
    case PROP_DELAY:
        g_free(self->delay);
        self->delay = g_value_dup_string(value);
        break;
    case PROP_TAG:
        self->tag = g_value_get_int(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    // Has to be released before the step below, as NearSettings takes the same lock.
    GST_OBJECT_UNLOCK(self);
    // A delay or tag changed while the call runs takes effect from the next frame.
    if ((id == PROP_DELAY || id == PROP_TAG) && self->pair != nullptr) {
        try {
            // Delay and tag go over together, so a new tag applies the unchanged delay again.
            // Going from a fixed delay to a tracked one can make the pair build a new adapter,
            // which the chain function picks up at its next buffer.
            const std::string changed = (*self->pair)->Configure(NearSettings(self));
            if (!changed.empty())
                GST_INFO_OBJECT(self, "%s", changed.c_str());
        } catch (const LiveError& error) {
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s", error.what()), (nullptr));
        }
    }
}

// The adapter the pair runs now, for the read-only properties.
static std::shared_ptr<LiveAdapter> NearAdapterNow(EchoCancelNear* self)
{
    // Asks the pair and not self->view, which the streaming thread works with. The returned
    // shared_ptr keeps the adapter alive while a property is read, even if the pair replaces it
    // meanwhile.
    if (self->pair == nullptr)
        return nullptr;
    uint64_t seen = 0;
    return (*self->pair)->Current(seen);
}

static void echo_cancel_near_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_PAIR:
        g_value_set_string(value, self->pairName);
        break;
    case PROP_DELAY:
        g_value_set_string(value, self->delay);
        break;
    case PROP_TAG:
        g_value_set_int(value, self->tag);
        break;
    // Left until after the unlock: reading them takes the pair's mutex, which is thus not nested
    // in the object lock.
    case PROP_CURRENT_DELAY:
    case PROP_TRACKING:
    case PROP_DRIFT_PPM:
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
    if (id == PROP_CURRENT_DELAY || id == PROP_TRACKING || id == PROP_DRIFT_PPM) {
        const std::shared_ptr<LiveAdapter> adapter = NearAdapterNow(self);
        if (id == PROP_CURRENT_DELAY)
            g_value_set_int(value, adapter ? adapter->DelayMs() : 0);
        else if (id == PROP_TRACKING)
            g_value_set_boolean(value, adapter && adapter->TracksDelay());
        else
            g_value_set_double(value, adapter ? adapter->DriftPpm() : 0.0);
    }
}

// Copies the samples into a buffer of their exact size and stamps it by counting from firstTime,
// so output buffers join up whatever the input sizes. At 8000 Hz with 160 samples already out, a
// further 80 run from firstTime + 20 ms to firstTime + 30 ms.
static GstFlowReturn PushSamples(EchoCancelNear* self, const int16_t* samples, size_t count)
{
    // An empty buffer would also use up the discont flag meant for the next real one.
    if (count == 0)
        return GST_FLOW_OK;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, count * 2, nullptr);
    gst_buffer_fill(out, 0, samples, count * 2);
    if (GST_CLOCK_TIME_IS_VALID(self->firstTime)) {
        const GstClockTime start = self->firstTime + gst_util_uint64_scale_int(self->samplesOut, GST_SECOND, self->rate);
        const GstClockTime end = self->firstTime + gst_util_uint64_scale_int(self->samplesOut + count, GST_SECOND, self->rate);
        GST_BUFFER_PTS(out) = start;
        GST_BUFFER_DURATION(out) = end - start;
    }
    GST_BUFFER_OFFSET(out) = self->samplesOut;
    GST_BUFFER_OFFSET_END(out) = self->samplesOut + count;
    if (self->discont) {
        GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
        self->discont = false;
    }
    // Counted before the push, so the timeline moves on even when downstream refuses the buffer.
    // The push takes over the reference to it.
    self->samplesOut += count;
    return gst_pad_push(self->srcPad, out);
}

// The last part-frame of an adapter that is being left, padded with silence.
static GstFlowReturn FinishAdapter(EchoCancelNear* self, LiveAdapter* adapter)
{
    // PushSamples stamps at self->rate, so samples at another rate must not go through it. After a
    // rate change on this side the caps event has already finished the old adapter, and this test
    // skips it when the chain function gets to it.
    if (adapter == nullptr || adapter->Rate() != self->rate)
        return GST_FLOW_OK;
    // One frame at the higher rate: 10 ms is 160 samples at 16000 Hz and 80 at 8000 Hz.
    int16_t tail[160];
    const size_t n = adapter->Finish(std::span<int16_t>(tail));
    return PushSamples(self, tail, n);
}

// Cancellation off: the near end passes on unchanged, and a warning says so once it lasts half a
// second (a rate change reaches one side a little before the other).
static GstFlowReturn PassUnchanged(EchoCancelNear* self, std::span<const int16_t> near)
{
    // Half a second is counted in samples: 8000 of them at 16000 Hz, or 50 buffers of 10 ms.
    self->uncancelled += near.size();
    if (self->uncancelled >= static_cast<guint64>(self->rate / 2)) {
        // The far side may tell its rate after the warning came due: the mismatch is then told too.
        std::string why = (*self->pair)->RateMismatch();
        // Each warning is given at most once per stretch without cancellation. If the general one
        // has gone out and the rates then turn out to differ, that reason is told as well; a
        // mismatch told first silences the general one.
        const bool tell = why.empty() ? !self->warnedOff : !self->warnedMismatch;
        self->warnedMismatch = self->warnedMismatch || !why.empty();
        if (why.empty())
            why = "pair '" + (*self->pair)->name + "' has no canceller at " + std::to_string(self->rate) + " Hz";
        if (tell) {
            self->warnedOff = true;
            GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("%s; the microphone passes unchanged", why.c_str()), (nullptr));
        }
    }
    return PushSamples(self, near.data(), near.size());
}

// Owns the buffer, so every way out must unref it. After the partner check it first sends what a
// replaced adapter still holds, then either passes the input unchanged or pushes the frames it
// completes.
static GstFlowReturn echo_cancel_near_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(parent);
    if (self->rate == 0 || self->pair == nullptr) {
        gst_buffer_unref(buffer);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    Pair& pair = **self->pair;
    if (!self->checkedPartner) {
        self->checkedPartner = true;
        if (!pair.HasPartner(PairSide::Near))
            GST_ELEMENT_WARNING(self, CORE, PAD,
                                ("pair '%s' has no echocancelfar element: cancellation is off, the microphone passes unchanged",
                                 pair.name.c_str()),
                                ("give the echocancelfar element of this call pair=%s", pair.name.c_str()));
    }
    // Starts the timeline: the first output sample is the first input sample, however many buffers
    // it takes to fill a frame. Once samples have gone out it is not started midway, and later
    // input timestamps are not read.
    if (!GST_CLOCK_TIME_IS_VALID(self->firstTime) && self->samplesOut == 0)
        self->firstTime = GST_BUFFER_PTS(buffer);
    GstFlowReturn result = GST_FLOW_OK;
    // A new adapter (both sides at a new rate, tracking switched on): the old one's last samples
    // leave first.
    const std::shared_ptr<LiveAdapter> previous = self->view->adapter;
    // The local copy keeps the old adapter alive after the view lets go of it. A dropped adapter
    // counts as a change too: when the far end moves to another rate the view holds null, and the
    // old part-frame leaves before the unchanged samples.
    if (self->view->Refresh(pair) && previous != self->view->adapter)
        result = FinishAdapter(self, previous.get());
    LiveAdapter* adapter = self->view->adapter.get();
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    const std::span<const int16_t> near(reinterpret_cast<const int16_t*>(map.data), map.size / 2);
    if (result == GST_FLOW_OK && (adapter == nullptr || adapter->Rate() != self->rate)) {
        result = PassUnchanged(self, near);
    } else if (result == GST_FLOW_OK) {
        // Cancellation is on, so a later loss of it gets its half second and its warnings anew.
        self->uncancelled = 0;
        self->warnedOff = false;
        self->warnedMismatch = false;
        // This can be 0 when the input completes no frame. At 8000 Hz a frame is 80 samples: two
        // buffers of 50 give nothing, then one frame, with 20 samples left waiting.
        const size_t room = adapter->OutputRoom(near.size());
        if (room > 0) {
            // Only a work area: how much Cancel writes is known afterwards, and PushSamples copies
            // that much into the buffer it sends. It reads through outMap, so the unmap has to
            // follow it.
            GstBuffer* out = gst_buffer_new_allocate(nullptr, room * 2, nullptr);
            GstMapInfo outMap;
            gst_buffer_map(out, &outMap, GST_MAP_WRITE);
            const size_t written = adapter->Cancel(near, std::span<int16_t>(reinterpret_cast<int16_t*>(outMap.data), room));
            result = PushSamples(self, reinterpret_cast<const int16_t*>(outMap.data), written);
            gst_buffer_unmap(out, &outMap);
            gst_buffer_unref(out);
        } else {
            // Still called without room, because these samples belong to the frame being filled.
            adapter->Cancel(near, {});
        }
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return result;
}

// Updates the element first and forwards the event last, so what is pushed here arrives downstream
// ahead of it: old-rate samples before the new caps, the last part-frame before EOS. The events
// handled here are serialized with the buffers, so the fields shared with the chain function need
// no lock.
static gboolean echo_cancel_near_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        const int rate = RateOf(caps);
        // Only a real change ends the timeline: the first caps find rate 0, and repeated caps at
        // the same rate let it run on. This must come before self->rate is set, since
        // FinishAdapter skips an adapter whose rate differs from it.
        if (rate != self->rate && self->rate != 0) {
            // What is left at the old rate leaves at it; the new rate starts its own timeline.
            FinishAdapter(self, self->view->adapter.get());
            self->firstTime = GST_CLOCK_TIME_NONE;
            self->samplesOut = 0;
        }
        try {
            self->rate = rate;
            const std::string mismatch = (*self->pair)->SetRate(PairSide::Near, rate);
            if (!mismatch.empty())
                GST_INFO_OBJECT(self, "%s", mismatch.c_str());
        } catch (const LiveError& error) {
            GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", error.what()), (nullptr));
            // Refused caps are not forwarded, so the event is released here; otherwise
            // gst_pad_event_default takes it over.
            gst_event_unref(event);
            return FALSE;
        }
        break;
    }
    case GST_EVENT_EOS:
        // The last part-frame, padded with silence, before the stream ends.
        FinishAdapter(self, self->view != nullptr ? self->view->adapter.get() : nullptr);
        break;
    // Flushed audio must not come out any more, so the adapter is restarted rather than finished,
    // and the next buffer begins a new timeline.
    case GST_EVENT_FLUSH_STOP:
        if (self->view != nullptr && self->view->adapter)
            self->view->adapter->Restart();
        self->firstTime = GST_CLOCK_TIME_NONE;
        self->samplesOut = 0;
        self->discont = true;
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// Output waits for the frame its samples belong to: one frame on top of what upstream reports.
static gboolean echo_cancel_near_src_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return gst_pad_query_default(pad, parent, query);
    if (!gst_pad_peer_query(self->sinkPad, query))
        return FALSE;
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency(query, &live, &min, &max);
    const GstClockTime frame = 10 * GST_MSECOND;
    // With 20 ms and 200 ms from upstream this answers 30 ms and 210 ms. GST_CLOCK_TIME_NONE as
    // maximum means no limit and is kept, as adding to it would wrap round to a small value.
    gst_query_set_latency(query, live, min + frame, GST_CLOCK_TIME_IS_VALID(max) ? max + frame : max);
    return TRUE;
}

// Going up, pair and view are set up before the parent's change_state activates the pads and
// buffers can arrive. Going down the parent comes first: it deactivates the pads, after which no
// streaming thread uses the two and they can be deleted.
static GstStateChangeReturn echo_cancel_near_change_state(GstElement* element, GstStateChange transition)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        GST_OBJECT_LOCK(self);
        const std::string name = self->pairName ? self->pairName : kDefaultPair;
        GST_OBJECT_UNLOCK(self);
        try {
            // Parsed before the pair is claimed, so a delay that does not parse fails with nothing
            // to undo.
            const LiveSettings settings = NearSettings(self);
            self->pair = new std::shared_ptr<Pair>(AcquirePair(name, PairSide::Near));
            (*self->pair)->Configure(settings);
            // A pair kept alive by its far element since the last run starts a fresh call.
            uint64_t seen = 0;
            if (const std::shared_ptr<LiveAdapter> kept = (*self->pair)->Current(seen))
                kept->Restart();
        } catch (const LiveError& error) {
            // Non-null when the throw came after the claim; the side is given up so that another
            // try finds it free.
            if (self->pair != nullptr)
                ReleasePair(*self->pair, PairSide::Near);
            delete self->pair;
            self->pair = nullptr;
            GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("%s", error.what()), (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
        self->view = new AdapterView();
        self->rate = 0;
        self->firstTime = GST_CLOCK_TIME_NONE;
        self->samplesOut = 0;
        self->discont = false;
        self->checkedPartner = false;
        self->uncancelled = 0;
        self->warnedOff = false;
        self->warnedMismatch = false;
    }
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(echo_cancel_near_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        delete self->view;
        self->view = nullptr;
        if (self->pair != nullptr)
            ReleasePair(*self->pair, PairSide::Near);
        delete self->pair;
        self->pair = nullptr;
    }
    return result;
}

static void echo_cancel_near_finalize(GObject* object)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(object);
    g_free(self->pairName);
    g_free(self->delay);
    delete self->view;
    delete self->pair;
    G_OBJECT_CLASS(echo_cancel_near_parent_class)->finalize(object);
}

static void echo_cancel_near_class_init(EchoCancelNearClass* klass)
{
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    objectClass->set_property = echo_cancel_near_set_property;
    objectClass->get_property = echo_cancel_near_get_property;
    objectClass->finalize = echo_cancel_near_finalize;
    const GParamFlags flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(objectClass, PROP_PAIR,
        g_param_spec_string("pair", "Pair", "Name shared with the echocancelfar element on the playback path",
                            kDefaultPair, GParamFlags(flags | GST_PARAM_MUTABLE_READY)));
    // Changeable while playing, because set_property hands the new value to the running pair. The
    // pair name is not, as it is read once on the way to PAUSED.
    g_object_class_install_property(objectClass, PROP_DELAY,
        g_param_spec_string("delay", "Delay",
                            "Far end to echo in milliseconds (10..1100) as the far end reaches echocancelfar, or auto to follow it",
                            "100", GParamFlags(flags | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(objectClass, PROP_TAG,
        g_param_spec_int("tag", "Tag", "Handed on with every far-end frame; 0 forbids the canceller to learn",
                         -32768, 32767, 1, GParamFlags(flags | GST_PARAM_MUTABLE_PLAYING)));
    const GParamFlags readOnly = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(objectClass, PROP_CURRENT_DELAY,
        g_param_spec_int("current-delay", "Current delay", "The delay in milliseconds the canceller is told now (0 before caps)",
                         0, 1100, 0, readOnly));
    g_object_class_install_property(objectClass, PROP_TRACKING,
        g_param_spec_boolean("tracking", "Tracking", "Whether the delay is followed through the call now", FALSE, readOnly));
    g_object_class_install_property(
        objectClass, PROP_DRIFT_PPM,
        g_param_spec_double("drift-ppm", "Clock drift",
                            "The clocks' drift in ppm the far end is resampled at, measured while the delay is "
                            "followed (positive: the microphone's clock runs fast; 0: none found)",
                            -1e6, 1e6, 0.0, readOnly));
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Echo canceller, near end", "Filter/Effect/Audio",
        "Removes the echo of its echocancelfar pair's far end from the microphone signal",
        "echocancel developers");
    elementClass->change_state = echo_cancel_near_change_state;
}

// The element owns the pads once they are added, so the plain pointers stay valid for its life.
// Proxied caps let each pad answer caps queries from beyond the other one, so both sides settle on
// the same rate.
static void echo_cancel_near_init(EchoCancelNear* self)
{
    self->sinkPad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    gst_pad_set_chain_function(self->sinkPad, echo_cancel_near_chain);
    gst_pad_set_event_function(self->sinkPad, echo_cancel_near_sink_event);
    GST_PAD_SET_PROXY_CAPS(self->sinkPad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkPad);
    self->srcPad = gst_pad_new_from_static_template(&srcTemplate, "src");
    gst_pad_set_query_function(self->srcPad, echo_cancel_near_src_query);
    GST_PAD_SET_PROXY_CAPS(self->srcPad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcPad);
    // These repeat the defaults given in class_init, as GObject does not apply the default of such
    // a property by itself.
    self->pairName = g_strdup(kDefaultPair);
    self->delay = g_strdup("100");
    self->tag = 1;
    self->pair = nullptr;
    self->view = nullptr;
    self->rate = 0;
    self->firstTime = GST_CLOCK_TIME_NONE;
    self->samplesOut = 0;
    self->discont = false;
    self->checkedPartner = false;
    self->uncancelled = 0;
    self->warnedOff = false;
}

// ---- plugin --------------------------------------------------------------------------------------

static gboolean plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(echocancel_debug, "echocancel", 0, "echo canceller");
    // Rank NONE keeps automatic plugging from choosing these elements, so a pipeline has to name
    // them. If the first registration fails the second is not tried and the plugin does not load.
    return gst_element_register(plugin, "echocancelfar", GST_RANK_NONE, echo_cancel_far_get_type()) &&
           gst_element_register(plugin, "echocancelnear", GST_RANK_NONE, echo_cancel_near_get_type());
}

#define PACKAGE "echocancel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, echocancel, "Acoustic echo canceller for voice calls", plugin_init,
                  ECHOCANCEL_VERSION, "BSD", "echocancel", "echocancel")
