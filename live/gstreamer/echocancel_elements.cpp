// The canceller as a GStreamer element pair, paired by name:
//   echocancelfar  on the playback path: passes the far end on unchanged and hands it to the pair;
//   echocancelnear on the capture path: cancels the echo of that far end in the microphone signal.
// Both take S16LE mono at 8000 or 16000 Hz in buffers of any size. The capture element sends each
// 10 ms frame on as soon as it is complete, with the timestamps of its input, and reports that
// frame as its latency.
#include <gst/audio/audio.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <memory>
#include <string>

#include "pair_registry.h"

// Used by the sink and source templates of both elements. The casts to int16_t and the two bytes
// per sample assumed below rest on this format.
#define ECHOCANCEL_CAPS "audio/x-raw, format = (string) S16LE, rate = (int) { 8000, 16000 }, channels = (int) 1, layout = (string) interleaved"

GST_DEBUG_CATEGORY_STATIC(echocancel_debug);
#define GST_CAT_DEFAULT echocancel_debug

namespace {

// Both elements start with this name, so a single far and near pair finds each other without
// setting the property.
constexpr const char* kDefaultPair = "default";

// GObject reserves property id 0, so real ids start at 1. The elements share the ids, but the far
// one installs only PROP_PAIR.
enum { PROP_0, PROP_PAIR, PROP_DELAY, PROP_TAG };

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(ECHOCANCEL_CAPS));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ECHOCANCEL_CAPS));

// Gives 0 when the caps do not describe raw audio; the callers pass the result on to Prepare
// unchecked.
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
    // The parent instance must stay the first member, since GObject casts between the two types by
    // address.
    GstBaseTransform parent;
    gchar* pairName;
    // GObject allocates the instance as zeroed memory and runs no C++ constructors, so the
    // shared_ptr lives on the heap behind a plain pointer.
    std::shared_ptr<Pair>* pair;  // held from start to stop
    // Borrowed from the pair, not owned: set by set_caps and usable only while the pair is held.
    // Null means that no caps have been accepted yet.
    LiveAdapter* adapter;
};
struct EchoCancelFarClass {
    GstBaseTransformClass parent_class;
};

// Generates echo_cancel_far_get_type and echo_cancel_far_parent_class, and expects the class_init
// and init functions below under exactly these names.
G_DEFINE_TYPE(EchoCancelFar, echo_cancel_far, GST_TYPE_BASE_TRANSFORM)

static void echo_cancel_far_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(object);
    if (id == PROP_PAIR) {
        // The application may set the name while another thread reads it, so the old string is
        // freed and replaced under the object lock.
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

static gboolean echo_cancel_far_start(GstBaseTransform* trans)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    GST_OBJECT_LOCK(self);
    // Copied under the lock, so that a later property change cannot free the string while the pair
    // is being acquired. A null name falls back to the default.
    const std::string name = self->pairName ? self->pairName : kDefaultPair;
    GST_OBJECT_UNLOCK(self);
    try {
        // If AcquirePair throws, the assignment does not happen and pair stays null, which stop
        // and finalize both accept.
        self->pair = new std::shared_ptr<Pair>(AcquirePair(name, PairSide::Far));
    } catch (const LiveError& error) {
        GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("%s", error.what()), (nullptr));
        return FALSE;
    }
    self->adapter = nullptr;
    return TRUE;
}

static gboolean echo_cancel_far_stop(GstBaseTransform* trans)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    // The adapter belongs to the pair, so the borrowed pointer goes first. ReleasePair then gives
    // up the far side while the reference is still held, and the delete drops that reference.
    self->adapter = nullptr;
    if (self->pair != nullptr)
        ReleasePair(*self->pair, PairSide::Far);
    delete self->pair;
    self->pair = nullptr;
    return TRUE;
}

static gboolean echo_cancel_far_set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps*)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    try {
        // Both elements call Prepare on the shared pair, each with the rate of its own caps, and
        // either may come first. A LiveError turns into a refused format.
        self->adapter = &(*self->pair)->Prepare(RateOf(incaps));
    } catch (const LiveError& error) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", error.what()), (nullptr));
        return FALSE;
    }
    return TRUE;
}

// Runs for each playback buffer even in passthrough mode, as GstBaseTransform calls transform_ip
// there by default. Without that call the near element would get no far end.
static GstFlowReturn echo_cancel_far_transform_ip(GstBaseTransform* trans, GstBuffer* buffer)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(trans);
    if (self->adapter == nullptr)
        return GST_FLOW_NOT_NEGOTIATED;
    GstMapInfo map;
    // In passthrough the buffer may be shared with other elements and not writable, so it is
    // mapped for reading only.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    self->adapter->PushFar(std::span<const int16_t>(reinterpret_cast<const int16_t*>(map.data), map.size / 2));
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
}

// The parent's finalize comes last because it goes on to free the instance itself.
static void echo_cancel_far_finalize(GObject* object)
{
    EchoCancelFar* self = reinterpret_cast<EchoCancelFar*>(object);
    g_free(self->pairName);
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
    // Marked as changeable up to READY because start reads the name once; a later change has no
    // effect until the next start.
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
    transformClass->passthrough_on_same_caps = TRUE;
}

static void echo_cancel_far_init(EchoCancelFar* self)
{
    self->pairName = g_strdup(kDefaultPair);
    self->pair = nullptr;
    self->adapter = nullptr;
    // Passthrough leaves the buffers as they are, so downstream plays exactly what upstream sent.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

// ---- echocancelnear ------------------------------------------------------------------------------

struct EchoCancelNear {
    // A plain element with its own pads rather than a base transform: one input buffer may
    // complete no frame or several, so output buffers do not match input buffers one to one.
    GstElement parent;
    GstPad* sinkPad;
    GstPad* srcPad;
    gchar* pairName;
    gchar* delay;
    gint tag;
    std::shared_ptr<Pair>* pair;
    LiveAdapter* adapter;
    // Set from the CAPS event before the adapter is. PushSamples divides by it, and it is reached
    // only when the adapter is not null.
    int rate;
    GstClockTime firstTime;  // timestamp of the first near-end sample since the start
    // Samples sent since the start or the last flush; timestamps and buffer offsets are both
    // derived from it.
    guint64 samplesOut;
    // Set by a flush and cleared by the first buffer sent after it, which carries the DISCONT
    // flag.
    bool discont;
};
struct EchoCancelNearClass {
    GstElementClass parent_class;
};

G_DEFINE_TYPE(EchoCancelNear, echo_cancel_near, GST_TYPE_ELEMENT)

static LiveSettings NearSettings(EchoCancelNear* self)
{
    LiveSettings settings;
    GST_OBJECT_LOCK(self);
    // The fields are copied under the lock but parsed after it is released: ParseLiveDelay may
    // throw, and an exception in between would leave the object locked. Both callers catch
    // LiveError.
    const std::string delay = self->delay ? self->delay : "";
    settings.tag = self->tag;
    GST_OBJECT_UNLOCK(self);
    ParseLiveDelay(delay, settings);
    return settings;
}

static void echo_cancel_near_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(object);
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
    // Must come before NearSettings below, which takes the same lock; the GStreamer object lock is
    // not recursive.
    GST_OBJECT_UNLOCK(self);
    // A delay changed while the call runs takes effect from the next frame.
    if ((id == PROP_DELAY || id == PROP_TAG) && self->pair != nullptr) {
        // A bad delay text only raises a warning here and the call goes on. When parsing throws,
        // Configure is not reached, though the property keeps the new text.
        try {
            (*self->pair)->Configure(NearSettings(self));
        } catch (const LiveError& error) {
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s", error.what()), (nullptr));
        }
    }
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
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

// Copies the samples into a new buffer, stamps it and sends it downstream. A count of 0 sends
// nothing and counts as success.
static GstFlowReturn PushSamples(EchoCancelNear* self, const int16_t* samples, size_t count)
{
    if (count == 0)
        return GST_FLOW_OK;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, count * 2, nullptr);
    gst_buffer_fill(out, 0, samples, count * 2);
    // Times are worked out from the running total rather than by adding up durations, so rounding
    // does not build up. At 16000 Hz, after 160 samples, the next 160 start at firstTime + 10 ms
    // and end at firstTime + 20 ms. Taking the duration as end minus start makes neighbouring
    // buffers meet exactly.
    if (GST_CLOCK_TIME_IS_VALID(self->firstTime)) {
        const GstClockTime start = self->firstTime + gst_util_uint64_scale_int(self->samplesOut, GST_SECOND, self->rate);
        const GstClockTime end = self->firstTime + gst_util_uint64_scale_int(self->samplesOut + count, GST_SECOND, self->rate);
        GST_BUFFER_PTS(out) = start;
        GST_BUFFER_DURATION(out) = end - start;
    }
    // For audio the offsets count samples, not bytes.
    GST_BUFFER_OFFSET(out) = self->samplesOut;
    GST_BUFFER_OFFSET_END(out) = self->samplesOut + count;
    if (self->discont) {
        GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
        self->discont = false;
    }
    self->samplesOut += count;
    // The push takes over the buffer, so it is not unreferenced here, whatever the result.
    return gst_pad_push(self->srcPad, out);
}

// Streaming thread of the capture path. The function owns the incoming buffer and must unreference
// it on every way out, including the early returns.
static GstFlowReturn echo_cancel_near_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(parent);
    if (self->adapter == nullptr) {
        gst_buffer_unref(buffer);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // The first timestamp anchors the whole stream; later ones are not read, and output times
    // follow from the sample count. If samples have gone out before a valid timestamp came, the
    // output stays without timestamps.
    if (!GST_CLOCK_TIME_IS_VALID(self->firstTime) && self->samplesOut == 0)
        self->firstTime = GST_BUFFER_PTS(buffer);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    const std::span<const int16_t> near(reinterpret_cast<const int16_t*>(map.data), map.size / 2);
    GstFlowReturn result = GST_FLOW_OK;
    // Asks beforehand how many samples this input can release, so that the output buffer can be
    // allocated to fit.
    const size_t room = self->adapter->OutputRoom(near.size());
    if (room > 0) {
        GstBuffer* out = gst_buffer_new_allocate(nullptr, room * 2, nullptr);
        GstMapInfo outMap;
        gst_buffer_map(out, &outMap, GST_MAP_WRITE);
        const size_t written =
            self->adapter->Cancel(near, std::span<int16_t>(reinterpret_cast<int16_t*>(outMap.data), room));
        // Only the part that Cancel reports as written is sent. PushSamples makes its own copy, so
        // this buffer can be unmapped and freed right after.
        result = PushSamples(self, reinterpret_cast<const int16_t*>(outMap.data), written);
        gst_buffer_unmap(out, &outMap);
        gst_buffer_unref(out);
    } else {
        // Nothing comes out yet, but the samples must still be handed over, as they are the
        // beginning of a frame that a later buffer completes.
        self->adapter->Cancel(near, {});
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return result;
}

static gboolean echo_cancel_near_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        try {
            self->rate = RateOf(caps);
            // From here on the chain function accepts data; until this has succeeded once since
            // the start it answers NOT_NEGOTIATED.
            self->adapter = &(*self->pair)->Prepare(self->rate);
        } catch (const LiveError& error) {
            GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", error.what()), (nullptr));
            // The handler owns the event, and this path does not reach the default handler that
            // would otherwise take it over.
            gst_event_unref(event);
            return FALSE;
        }
        break;
    }
    case GST_EVENT_EOS:
        // The last part-frame, padded with silence, before the stream ends.
        if (self->adapter != nullptr) {
            // Room for one 10 ms frame at the higher rate: 16000 / 100 = 160 samples, or 80 of
            // them used at 8000 Hz.
            int16_t tail[160];
            const size_t n = self->adapter->Finish(std::span<int16_t>(tail));
            // Has to go out before the default handler forwards the end of stream, because
            // downstream accepts no data after that.
            PushSamples(self, tail, n);
        }
        break;
    case GST_EVENT_FLUSH_STOP:
        // A flush discards what came before it, so the adapter restarts and the time anchor and
        // sample count are cleared. The next near-end buffer then sets a new first timestamp.
        if (self->adapter != nullptr)
            self->adapter->Restart();
        self->firstTime = GST_CLOCK_TIME_NONE;
        self->samplesOut = 0;
        self->discont = true;
        break;
    default:
        break;
    }
    // Forwards the event, the handled ones too, and takes ownership of it. Downstream needs the
    // caps and the flush just as this element does.
    return gst_pad_event_default(pad, parent, event);
}

// Output waits for the frame its samples belong to: one frame on top of what upstream reports.
static gboolean echo_cancel_near_src_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return gst_pad_query_default(pad, parent, query);
    // Upstream fills in the query first, and this element's share is then added. Without an
    // upstream answer there is nothing to add to, so the query fails.
    if (!gst_pad_peer_query(self->sinkPad, query))
        return FALSE;
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency(query, &live, &min, &max);
    const GstClockTime frame = 10 * GST_MSECOND;
    // With 20 ms reported upstream the minimum becomes 30 ms. An invalid maximum means no limit
    // and is passed on as it is, since adding to it would wrap round to a small number.
    gst_query_set_latency(query, live, min + frame, GST_CLOCK_TIME_IS_VALID(max) ? max + frame : max);
    return TRUE;
}

static GstStateChangeReturn echo_cancel_near_change_state(GstElement* element, GstStateChange transition)
{
    EchoCancelNear* self = reinterpret_cast<EchoCancelNear*>(element);
    // Set up before the parent's change_state, which activates the pads in this transition; data
    // and caps may arrive as soon as they are active, and the CAPS handler needs the pair.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        GST_OBJECT_LOCK(self);
        const std::string name = self->pairName ? self->pairName : kDefaultPair;
        GST_OBJECT_UNLOCK(self);
        try {
            // Parsed before the pair is acquired, so a bad delay text fails the start without
            // taking the near side.
            const LiveSettings settings = NearSettings(self);
            self->pair = new std::shared_ptr<Pair>(AcquirePair(name, PairSide::Near));
            (*self->pair)->Configure(settings);
            // A pair kept alive by its far element since the last run starts a fresh call.
            if (LiveAdapter* kept = (*self->pair)->live.load(std::memory_order_acquire))
                kept->Restart();
        } catch (const LiveError& error) {
            GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("%s", error.what()), (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
        // Stays null until the CAPS event of this run, even if the pair already has a live
        // adapter.
        self->adapter = nullptr;
        self->firstTime = GST_CLOCK_TIME_NONE;
        self->samplesOut = 0;
        self->discont = false;
    }
    const GstStateChangeReturn result = GST_ELEMENT_CLASS(echo_cancel_near_parent_class)->change_state(element, transition);
    // Cleaned up after the parent's change_state, which deactivates the pads and so ends the
    // streaming thread. Doing it earlier could free the adapter while the chain function is using
    // it.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        self->adapter = nullptr;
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
    // g_free and delete both accept null, so an element that was never started can be finalized
    // too.
    g_free(self->pairName);
    g_free(self->delay);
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
    // The default given here only describes the property. GObject does not apply it to a new
    // instance, so echo_cancel_near_init must set the same values.
    g_object_class_install_property(objectClass, PROP_DELAY,
        g_param_spec_string("delay", "Delay",
                            "Far end to echo in milliseconds (10..1100) as the far end reaches echocancelfar, or auto to follow it",
                            "100", GParamFlags(flags | GST_PARAM_MUTABLE_PLAYING)));
    // The limits are those of a 16-bit signed integer, although the property and the field are
    // plain ints.
    g_object_class_install_property(objectClass, PROP_TAG,
        g_param_spec_int("tag", "Tag", "Handed on with every far-end frame; 0 forbids the canceller to learn",
                         -32768, 32767, 1, GParamFlags(flags | GST_PARAM_MUTABLE_PLAYING)));
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "Echo canceller, near end", "Filter/Effect/Audio",
        "Removes the echo of its echocancelfar pair's far end from the microphone signal",
        "echocancel developers");
    elementClass->change_state = echo_cancel_near_change_state;
}

static void echo_cancel_near_init(EchoCancelNear* self)
{
    self->sinkPad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    // The functions are set before the pad is added to the element, so the pad is complete when
    // others first see it.
    gst_pad_set_chain_function(self->sinkPad, echo_cancel_near_chain);
    gst_pad_set_event_function(self->sinkPad, echo_cancel_near_sink_event);
    // Caps queries on one pad are answered by asking the peer of the other pad as well, so both
    // sides settle on the same rate; the element does not resample.
    GST_PAD_SET_PROXY_CAPS(self->sinkPad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkPad);
    self->srcPad = gst_pad_new_from_static_template(&srcTemplate, "src");
    // Only the latency query is answered specially; the others go to the default handler.
    gst_pad_set_query_function(self->srcPad, echo_cancel_near_src_query);
    GST_PAD_SET_PROXY_CAPS(self->srcPad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcPad);
    self->pairName = g_strdup(kDefaultPair);
    self->delay = g_strdup("100");
    self->tag = 1;
    self->pair = nullptr;
    self->adapter = nullptr;
    self->rate = 0;
    self->firstTime = GST_CLOCK_TIME_NONE;
    self->samplesOut = 0;
    self->discont = false;
}

// ---- plugin --------------------------------------------------------------------------------------

static gboolean plugin_init(GstPlugin* plugin)
{
    // Must come before any logging, since the file's default debug category points to nothing
    // until then.
    GST_DEBUG_CATEGORY_INIT(echocancel_debug, "echocancel", 0, "echo canceller");
    // Rank NONE keeps automatic pipeline building from choosing these elements, so they have to be
    // named. If the first registration fails the second is skipped and the plugin does not load.
    return gst_element_register(plugin, "echocancelfar", GST_RANK_NONE, echo_cancel_far_get_type()) &&
           gst_element_register(plugin, "echocancelnear", GST_RANK_NONE, echo_cancel_near_get_type());
}

// GST_PLUGIN_DEFINE uses PACKAGE in the plugin description, so it has to be defined before the
// macro.
#define PACKAGE "echocancel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, echocancel, "Acoustic echo canceller for voice calls", plugin_init,
                  ECHOCANCEL_VERSION, "BSD", "echocancel", "echocancel")
