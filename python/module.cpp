// The compiled part of the Python package `echocancel`: one canceller instance per Canceller object,
// driven through the library's exported interface, with numpy arrays in and out.
//
// Every Canceller draws its comfort noise from a noise source of its own, selected around each call, so
// that it gives exactly what a fresh process gives whatever other instances ran before on the thread.
// Audio is processed with the GIL released; a Canceller's own lock keeps two threads from entering its
// instance at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/clock_drift.h"
#include "analysis/delay_estimate.h"
#include "audio/drift_resampler.h"
#include "audio/resampler.h"
#include "batch_bindings.h"
#include "delay_follower.h"
#include "interface/AECLIB.h"
#include "live_adapter.h"
#include "output/noise_sources.h"
#include "policy/delay_policy.h"
#include "policy/processing_rate.h"
#include "policy/sample_conversion.h"

namespace py = pybind11;

namespace {

// What the caller handed in, so that the output can be given back in the same kind.
enum class SampleKind { Int16, Int32, Float32, Float64 };

constexpr int kMaxFrameLength = 160;

PyObject* delayLimitedWarning = nullptr;
PyObject* farQueueFullError = nullptr;

// Far end waiting for microphone frames, at most: what the live adapter holds (about 2 s at
// 16000 Hz), well past the longest delay the canceller takes. Beyond it the far end has run ahead
// of the microphone by more than any echo path, and queueing more would only grow memory.
constexpr size_t kFarQueueSamples = 32768;

std::string TypeName(const py::handle& object)
{
    return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

// An integer argument: a Python int (not a bool), else a TypeError naming what was expected.
long long IntArgument(const py::handle& value, const char* what)
{
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::type_error(std::string(what) + " must be an int, not " + TypeName(value));
    try {
        return value.cast<long long>();
    } catch (const py::cast_error&) {
        throw py::value_error(std::string(what) + " is out of range, got " + py::str(value).cast<std::string>());
    }
}

[[noreturn]] void Refuse(const std::string& what, const std::string& problem)
{
    throw py::value_error(what + " " + problem);
}

// Float samples in -1..1 become 16-bit the way the command-line tool reads float files (ToSample).
int16_t FloatToSample(float value) { return ToSample(value); }

// 32-bit PCM (and 24-bit PCM in the upper bytes, as WAV readers give it) the way the tool reads it: as
// a float of full scale 1, then as float samples.
int16_t Int32ToSample(int32_t value) { return FloatToSample(static_cast<float>(value) * 0x1p-31f); }

// An accepted array of samples: numpy arrays of int16, int32, float32 or float64 in either byte order,
// int64 arrays and lists (numpy's own reading of them: integers as 16-bit values, floats as float samples).
struct SampleArray {
    py::array array;
    SampleKind kind;
};

SampleArray Accept(const py::handle& object, const std::string& what)
{
    py::array array;
    if (py::isinstance<py::array>(object)) {
        array = py::reinterpret_borrow<py::array>(object);
    } else if (py::isinstance<py::list>(object) || py::isinstance<py::tuple>(object)) {
        array = py::array::ensure(object);
        if (!array)
            throw py::error_already_set();
        if (array.size() == 0)
            array = py::array_t<int16_t>(0);
    } else {
        throw py::type_error(what + " must be a numpy array or a list of samples, not " + TypeName(object));
    }
    if (array.ndim() != 1)
        Refuse(what, "must be one-dimensional (one channel), got " + std::to_string(array.ndim()) + " dimensions");
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'i' && size == 2)
        return {py::array_t<int16_t, py::array::c_style | py::array::forcecast>::ensure(array), SampleKind::Int16};
    if (kind == 'i' && size == 4)
        return {py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(array), SampleKind::Int32};
    if (kind == 'f' && size == 4)
        return {py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array), SampleKind::Float32};
    if (kind == 'f' && size == 8)
        return {py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array), SampleKind::Float64};
    if (kind == 'i' && size == 8) {
        // A list of integers, or the int64 array numpy makes of one: 16-bit sample values.
        const auto wide = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
        const int64_t* data = wide.data();
        for (py::ssize_t i = 0; i < wide.size(); ++i)
            if (data[i] < -32768 || data[i] > 32767)
                Refuse(what, "holds " + std::to_string(data[i]) + " at index " + std::to_string(i) +
                                 "; integer samples must lie in -32768..32767");
        return {py::array_t<int16_t, py::array::c_style | py::array::forcecast>::ensure(array), SampleKind::Int16};
    }
    Refuse(what, "must hold int16, int32, float32 or float64 samples, not " + dtype.attr("name").cast<std::string>());
}

// Converts samples to 16-bit; needs no GIL (the array is kept alive by its holder).
void ToSamples(const SampleArray& in, std::span<int16_t> out)
{
    const void* data = in.array.data();
    switch (in.kind) {
    case SampleKind::Int16:
        std::copy_n(static_cast<const int16_t*>(data), out.size(), out.begin());
        break;
    case SampleKind::Int32:
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = Int32ToSample(static_cast<const int32_t*>(data)[i]);
        break;
    case SampleKind::Float32:
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = FloatToSample(static_cast<const float*>(data)[i]);
        break;
    case SampleKind::Float64:
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = FloatToSample(static_cast<float>(static_cast<const double*>(data)[i]));
        break;
    }
}

// An output array of the input's kind: int32 as the 16-bit value in the upper bytes, floats as the
// 16-bit value / 32768.
py::array MakeOutput(SampleKind kind, size_t length)
{
    const auto n = static_cast<py::ssize_t>(length);
    switch (kind) {
    case SampleKind::Int16: return py::array_t<int16_t>(n);
    case SampleKind::Int32: return py::array_t<int32_t>(n);
    case SampleKind::Float32: return py::array_t<float>(n);
    case SampleKind::Float64: return py::array_t<double>(n);
    }
    return {};
}

void FromSamples(std::span<const int16_t> samples, SampleKind kind, void* out)
{
    switch (kind) {
    case SampleKind::Int16:
        std::copy(samples.begin(), samples.end(), static_cast<int16_t*>(out));
        break;
    case SampleKind::Int32:
        for (size_t i = 0; i < samples.size(); ++i)
            static_cast<int32_t*>(out)[i] = static_cast<int32_t>(samples[i]) * 65536;
        break;
    case SampleKind::Float32:
        for (size_t i = 0; i < samples.size(); ++i)
            static_cast<float*>(out)[i] = static_cast<float>(samples[i]) / 32768.0f;
        break;
    case SampleKind::Float64:
        for (size_t i = 0; i < samples.size(); ++i)
            static_cast<double*>(out)[i] = static_cast<double>(samples[i]) / 32768.0;
        break;
    }
}

// A sample as the tool reads it from a file before converting its rate: full scale 1.0.
float ToFloat(const SampleArray& in, size_t i)
{
    const void* data = in.array.data();
    switch (in.kind) {
    case SampleKind::Int16: return static_cast<float>(static_cast<const int16_t*>(data)[i]) / 32768.0f;
    case SampleKind::Int32: return static_cast<float>(static_cast<const int32_t*>(data)[i]) * 0x1p-31f;
    case SampleKind::Float32: return static_cast<const float*>(data)[i];
    case SampleKind::Float64: return static_cast<float>(static_cast<const double*>(data)[i]);
    }
    return 0.0f;
}

// A whole signal as 16-bit samples at toRate. At its own rate it is converted sample by sample;
// otherwise it goes through the tool's converter, fed in the pieces the tool reads (4096 samples,
// then the end), and is rounded as the tool rounds.
std::vector<int16_t> SignalAt(const SampleArray& in, int fromRate, int toRate)
{
    const size_t n = static_cast<size_t>(in.array.size());
    if (fromRate == toRate) {
        std::vector<int16_t> out(n);
        ToSamples(in, out);
        return out;
    }
    constexpr size_t kPiece = 4096;
    Resampler resampler(fromRate, toRate);
    std::vector<float> piece, converted;
    converted.reserve(static_cast<size_t>(static_cast<double>(n) * toRate / fromRate) + 64);
    for (size_t start = 0; start < n; start += kPiece) {
        piece.resize(std::min(kPiece, n - start));
        for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = ToFloat(in, start + i);
        resampler.Process(piece, false, converted);
    }
    // The end, as an empty piece that still points somewhere: the converter takes a null pointer
    // for a bad one and would not flush its tail.
    const float none = 0.0f;
    resampler.Process(std::span<const float>(&none, 0), true, converted);
    std::vector<int16_t> out(converted.size());
    std::transform(converted.begin(), converted.end(), out.begin(), FloatToSample);
    return out;
}

// The rate of the given signals: the canceller's when none is given, else 8000 Hz or more.
int SignalRate(const py::object& rate, int otherwise)
{
    if (rate.is_none())
        return otherwise;
    if (!py::isinstance<py::int_>(rate) || py::isinstance<py::bool_>(rate))
        throw py::type_error("rate must be an int (Hz) or None, not " +
                             py::str(py::type::handle_of(rate).attr("__name__")).cast<std::string>());
    const long long hz = rate.cast<long long>();
    if (hz < 8000 || hz > 768000)
        throw py::value_error("rate must lie in 8000..768000 Hz, got " + std::to_string(hz));
    return static_cast<int>(hz);
}

// The tool's estimate over the first 60 s of both signals, at one rate.
DelayEstimate EstimateOver(std::span<const int16_t> far, std::span<const int16_t> near, int rate)
{
    const size_t samples = static_cast<size_t>(kEstimateSeconds * rate);
    return EstimateDelay(far.first(std::min(samples, far.size())), near.first(std::min(samples, near.size())), rate);
}

// The delay `process --delay auto` runs with.
int DelayFromEstimate(const DelayEstimate& e) { return ::DelayFromEstimate(e.reliable, e.delayMs); }

// The clocks' drift over the first 5 minutes, as the tool measures it.
ClockDrift DriftOver(std::span<const int16_t> far, std::span<const int16_t> near, int rate)
{
    const size_t samples = static_cast<size_t>(kDriftSeconds * rate);
    return MeasureClockDrift(far.first(std::min(samples, far.size())), near.first(std::min(samples, near.size())),
                             rate);
}

// The far end the tool hands the canceller: moved onto the microphone's clock where drift is found.
void CompensateDrift(std::vector<int16_t>& far, const ClockDrift& drift)
{
    if (DriftFound(drift))
        far = DriftCorrected(far, DriftRatio(drift.ppm));
}

// drift="auto" | "off", as the tool's --drift.
bool DriftArgument(const py::object& drift)
{
    if (!py::isinstance<py::str>(drift))
        throw py::type_error("drift must be 'auto' or 'off', not " + TypeName(drift));
    const std::string text = drift.cast<std::string>();
    if (text != "auto" && text != "off")
        throw py::value_error("drift must be 'auto' or 'off', got '" + text + "'");
    return text == "auto";
}

py::object DriftValue(const std::optional<ClockDrift>& drift)
{
    return drift && drift->measured ? py::object(py::float_(drift->ppm)) : py::object(py::none());
}

py::tuple EstimateTuple(const DelayEstimate& e, const ClockDrift& drift)
{
    return py::make_tuple(e.delayMs, e.confidence, e.reliable, e.found, e.activeSeconds, e.windows, e.agreeing,
                          e.reason, DelayFromEstimate(e), DriftValue(drift));
}

int16_t ToInt16(long long value, const char* what)
{
    if (value < -32768 || value > 32767)
        throw py::value_error(std::string(what) + " must lie in -32768..32767, got " + std::to_string(value));
    return static_cast<int16_t>(value);
}

// The Canceller's lock, taken at once when free and otherwise waited for with the GIL released: a thread holding the
// lock may be in a long process() call, and every other Python thread would stand still behind one waiting with the
// GIL. Nothing touches Python objects while it is held.
class Locked {
public:
    explicit Locked(std::mutex& mutex)
    {
        if (!mutex.try_lock()) {
            py::gil_scoped_release released;
            mutex.lock();
        }
        mutex_ = &mutex;
    }
    ~Locked() { mutex_->unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    std::mutex* mutex_ = nullptr;
};

// Selects a Canceller's own noise source on this thread for the length of one call.
class NoiseScope {
public:
    explicit NoiseScope(NoiseSource& source) : previous_(SelectNoiseSource(&source)) {}
    ~NoiseScope() { SelectNoiseSource(previous_); }
    NoiseScope(const NoiseScope&) = delete;
    NoiseScope& operator=(const NoiseScope&) = delete;

private:
    NoiseSource* previous_;
};

class PyCanceller {
public:
    explicit PyCanceller(const py::handle& rateArgument)
    {
        const long long rate = IntArgument(rateArgument, "rate");
        if (rate != 8000 && rate != 16000)
            throw py::value_error("sample rate must be 8000 or 16000 Hz, got " + std::to_string(rate));
        rate_ = static_cast<int16_t>(rate);
        aec_ = GetAECObject();
        if (aec_ == nullptr)
            throw std::bad_alloc();
        Start();
    }
    ~PyCanceller()
    {
        if (aec_ != nullptr)
            aec_->Release();
    }
    PyCanceller(const PyCanceller&) = delete;
    PyCanceller& operator=(const PyCanceller&) = delete;

    int Rate() const { return rate_; }
    int FrameLength() const { return rate_ / 100; }
    bool Closed()
    {
        const Locked lock(mutex_);
        return aec_ == nullptr;
    }
    std::optional<int> LastDelayMs()
    {
        const Locked lock(mutex_);
        return lastDelayMs_;
    }
    std::optional<double> StreamDriftPpm()
    {
        const Locked lock(mutex_);
        if (!live_)
            return std::nullopt;
        return live_->DriftPpm();
    }
    py::object LastDriftPpm()
    {
        std::optional<ClockDrift> drift;
        {
            const Locked lock(mutex_);
            drift = lastDrift_;
        }
        return DriftValue(drift);
    }

    // Any block of far end: queued, and handed to the canceller a frame at a time just before the
    // near-end frame it pairs with, as the tool and the live hosts hand it over.
    void PutFar(const py::handle& block, const py::handle& tag)
    {
        const int16_t tag16 = ToInt16(IntArgument(tag, "tag"), "tag");
        const SampleArray far = Accept(block, "far end");
        std::vector<int16_t> samples(static_cast<size_t>(far.array.size()));
        ToSamples(far, samples);
        const Locked lock(mutex_);
        Open();
        const size_t length = static_cast<size_t>(FrameLength());
        // Refused whole, the queue left as it was, so that the caller knows exactly what went in.
        const size_t queued = live_ ? live_->FarQueuedSamples() : FarQueued(length);
        if (queued + samples.size() > kFarQueueSamples) {
            PyErr_SetString(farQueueFullError,
                            ("far end queue full: " + std::to_string(queued) + " samples wait for microphone " +
                             "frames, and " + std::to_string(samples.size()) + " more would pass the " +
                             std::to_string(kFarQueueSamples) + " it holds; call process_near as the far end " +
                             "comes (or process() for whole recordings)")
                                .c_str());
            throw py::error_already_set();
        }
        lastTag_ = tag16;
        if (live_) {
            live_->SetTag(tag16);
            live_->PushFar(samples);
            return;
        }
        for (const int16_t sample : samples) {
            farPartial_.push_back(sample);
            if (farPartial_.size() < length)
                continue;
            FarFrame frame;
            std::copy(farPartial_.begin(), farPartial_.end(), frame.samples.begin());
            frame.tag = tag16;
            farFrames_.push_back(frame);
            farPartial_.clear();
        }
    }

    // Any block of microphone samples; as many samples come back. Every frame completed is cancelled
    // at once. While blocks are whole frames the output is not delayed; from the first block that is
    // not, it is delayed by a frame less one sample (latency_samples), silence filling the start.
    py::array ProcessNear(const py::handle& block, const py::handle& delayMs)
    {
        const bool track = py::isinstance<py::str>(delayMs) && delayMs.cast<std::string>() == "track";
        const int16_t delay16 = track ? 0 : ToInt16(IntArgument(delayMs, "delay_ms"), "delay_ms");
        const SampleArray near = Accept(block, "near end");
        const size_t n = static_cast<size_t>(near.array.size());
        py::array out = MakeOutput(near.kind, n);
        void* outData = out.mutable_data();
        bool refused = false, limited = false;
        {
            py::gil_scoped_release released;
            std::vector<int16_t> in(n), processed(n);
            ToSamples(near, in);
            const std::lock_guard lock(mutex_);
            AECLIB* aec = Open();
            nearKind_ = near.kind;
            if (track && !live_)
                StartTracking();
            if (live_) {
                // The live hosts' path: the tracker follows the delay, the drift meter measures the
                // clocks on it and the far end is resampled onto the microphone's clock.
                if (track) {
                    live_->ResumeTracking();
                } else {
                    limited = delay16 < kAecMinDelayMs || delay16 > kAecMaxDelayMs;
                    live_->SetDelayMs(delay16);
                }
                const NoiseScope noise(noise_);
                // Half a second at a time, the tracker kept within a second of the audio (its queue
                // holds two): blocks of a file fed faster than real time lose no frames to it.
                const size_t piece = static_cast<size_t>(rate_) / 2;
                const uint64_t behind = 100;
                for (size_t done = 0; done < n; done += piece) {
                    const size_t m = std::min(piece, n - done);
                    live_->Process(std::span<const int16_t>(in).subspan(done, m),
                                   std::span<int16_t>(processed).subspan(done, m));
                    live_->Follower()->KeepUp(behind);
                }
                lastDelayMs_ = live_->DelayMs();
            } else {
                StreamFixed(aec, in, processed, delay16, refused, limited);
            }
            FromSamples(processed, near.kind, outData);
        }
        Check(refused ? -1 : limited ? -2 : 0);
        return out;
    }

    // The end of the stream: the output still held back (latency_samples of it), the last
    // part-frame cancelled padded with silence, its far end too, as the tool pads the end of a file.
    // The stream then starts again on a frame boundary; the canceller keeps what it learned.
    py::array Flush()
    {
        std::vector<int16_t> rest;
        bool refused = false, limited = false;
        SampleKind kind = SampleKind::Int16;
        {
            py::gil_scoped_release released;
            const std::lock_guard lock(mutex_);
            AECLIB* aec = Open();
            kind = nearKind_;
            const size_t length = static_cast<size_t>(FrameLength());
            if (live_) {
                const NoiseScope noise(noise_);
                rest.resize(static_cast<size_t>(live_->LatencySamples()));
                rest.resize(live_->EndStream(std::span<int16_t>(rest)));
            } else if (nearFill_ > 0) {
                const NoiseScope noise(noise_);
                std::fill(nearFrame_.begin() + static_cast<std::ptrdiff_t>(nearFill_), nearFrame_.end(), 0);
                FarFrame far{};
                far.tag = lastTag_;
                if (!farFrames_.empty()) {
                    far = farFrames_.front();
                } else {
                    std::copy(farPartial_.begin(), farPartial_.end(), far.samples.begin());
                }
                aec->PutFarEnd(far.samples.data(), static_cast<int16_t>(length), far.tag);
                CancelFrame(aec, length, nearFill_, streamDelay_, refused, limited);
            }
            if (!live_) {
                rest.assign(zerosOwed_, 0);
                rest.insert(rest.end(), pending_.begin(), pending_.end());
            }
            StartStream();
        }
        py::array out = MakeOutput(kind, rest.size());
        FromSamples(rest, kind, out.mutable_data());
        Check(refused ? -1 : limited ? -2 : 0);
        return out;
    }

    int FarQueuedSamples()
    {
        const Locked lock(mutex_);
        return static_cast<int>(live_ ? live_->FarQueuedSamples() : FarQueued(static_cast<size_t>(FrameLength())));
    }

    int LatencySamples()
    {
        const Locked lock(mutex_);
        return live_ ? live_->LatencySamples() : static_cast<int>(latency_);
    }

    // Whole recordings, frame by frame as put_far then process_near, tag 1 throughout. Signals at
    // another rate are first converted to the canceller's as the tool converts them; "auto" takes the
    // delay from the tool's estimate. The output has the (converted) near end's length; the last
    // partial frame and a far end that ends early are padded with silence, far-end samples past the
    // near end's end are not used.
    py::array Process(const py::handle& farSignal, const py::handle& nearSignal, const py::object& delay,
                      const py::object& rate, const py::object& drift)
    {
        const bool compensate = DriftArgument(drift);
        std::optional<int16_t> delay16;
        if (py::isinstance<py::str>(delay)) {
            if (delay.cast<std::string>() != "auto")
                throw py::value_error("delay_ms must be an int or 'auto', got '" + delay.cast<std::string>() + "'");
        } else if (py::isinstance<py::int_>(delay) && !py::isinstance<py::bool_>(delay)) {
            delay16 = ToInt16(delay.cast<long long>(), "delay_ms");
        } else {
            throw py::type_error("delay_ms must be an int or 'auto', not " +
                                 py::str(py::type::handle_of(delay).attr("__name__")).cast<std::string>());
        }
        const int inputRate = SignalRate(rate, rate_);
        const SampleArray far = Accept(farSignal, "far end");
        const SampleArray near = Accept(nearSignal, "near end");
        const size_t length = static_cast<size_t>(FrameLength());

        std::vector<int16_t> farSamples, nearSamples, processed;
        int32_t result = 0;
        {
            py::gil_scoped_release released;
            // Held from the start: the call is the canceller's turn, measuring the drift included.
            const std::lock_guard lock(mutex_);
            Open();
            if (live_)
                throw std::runtime_error("this Canceller streams with delay_ms='track'; process whole recordings on "
                                         "another Canceller, or reset() this one first");
            streamed_ = true;
            farSamples = SignalAt(far, inputRate, rate_);
            nearSamples = SignalAt(near, inputRate, rate_);
            // Two devices' clocks: the far end moved onto the microphone's before the delay is
            // estimated and the canceller sees it, as the tool moves it.
            std::optional<ClockDrift> measured;
            if (compensate && !farSamples.empty() && !nearSamples.empty()) {
                measured = DriftOver(farSamples, nearSamples, rate_);
                CompensateDrift(farSamples, *measured);
            }
            const int16_t used = delay16 ? *delay16
                                         : static_cast<int16_t>(DelayFromEstimate(EstimateOver(farSamples, nearSamples, rate_)));
            const size_t nearLength = nearSamples.size();
            const size_t frames = (nearLength + length - 1) / length;
            farSamples.resize(std::min(farSamples.size(), nearLength));
            farSamples.resize(frames * length, 0);
            nearSamples.resize(frames * length, 0);
            processed.resize(frames * length);
            AECLIB* aec = Open();
            const int16_t n = static_cast<int16_t>(length);
            const NoiseScope noise(noise_);
            for (size_t f = 0; f < frames; ++f) {
                // Valid frames of the instance's own length cannot be refused; -2 repeats on every frame.
                aec->PutFarEnd(&farSamples[f * length], n, 1);
                result = aec->ProcessNearEnd(&nearSamples[f * length], &processed[f * length], n, used);
            }
            processed.resize(nearLength);
            lastDelayMs_ = used;
            lastDrift_ = measured;
        }
        py::array out = MakeOutput(near.kind, processed.size());
        FromSamples(processed, near.kind, out.mutable_data());
        Check(result);
        return out;
    }

    void Reset()
    {
        py::gil_scoped_release released;
        const std::lock_guard lock(mutex_);
        Open();
        live_.reset();
        Start();
    }

    void Close()
    {
        py::gil_scoped_release released;
        const std::lock_guard lock(mutex_);
        live_.reset();
        if (aec_ != nullptr)
            aec_->Release();
        aec_ = nullptr;
    }

    float FilterEnergy()
    {
        const Locked lock(mutex_);
        float energy = 0.0f;
        Open();
        (live_ ? live_->Instance() : aec_)->GetFilterEnergy(&energy);
        return energy;
    }

    std::string Version()
    {
        const Locked lock(mutex_);
        char text[64] = {};
        if (Open()->GetVersion(text, static_cast<int16_t>(sizeof text - 1)) != 0)
            throw std::runtime_error("version text longer than expected");
        return text;
    }

private:
    // A fresh start: the instance initialised and the noise source where a new process's thread starts.
    void Start()
    {
        if (aec_->Init(rate_) != 0)
            throw std::runtime_error("the canceller refused the rate " + std::to_string(rate_) + " Hz");
        NoiseSourceInit(noise_);
        lastDelayMs_.reset();
        lastDrift_.reset();
        streamed_ = false;
        StartStream();
    }

    // From the first block with delay_ms="track": the stream goes through the live hosts' adapter,
    // a canceller of its own, tracked from the default delay, and takes the far end queued so far.
    void StartTracking()
    {
        if (streamed_)
            throw py::value_error("delay_ms='track' starts a canceller of its own: use it from the first "
                                  "process_near after Canceller(rate) or reset(), not after blocks at a fixed delay");
        LiveSettings settings;
        settings.rate = rate_;
        settings.trackDelay = true;
        settings.tag = lastTag_;
        live_ = std::make_unique<LiveAdapter>(settings);
        const size_t length = static_cast<size_t>(FrameLength());
        for (const FarFrame& frame : farFrames_)
            live_->PushFar(std::span<const int16_t>(frame.samples.data(), length));
        live_->PushFar(std::span<const int16_t>(farPartial_));
        farFrames_.clear();
        farPartial_.clear();
    }

    // The streaming buffers empty: no far end queued, no part-frame, no output held back.
    void StartStream()
    {
        farPartial_.clear();
        farFrames_.clear();
        nearFill_ = 0;
        pending_.clear();
        latency_ = 0;
        zerosOwed_ = 0;
    }

    // Blocks at a fixed delay through the Canceller's own queue and instance; callers hold the lock.
    void StreamFixed(AECLIB* aec, std::span<const int16_t> in, std::span<int16_t> processed, int16_t delay16,
                     bool& refused, bool& limited)
    {
        const size_t n = in.size();
        streamed_ = true;
        streamDelay_ = delay16;
        const size_t length = static_cast<size_t>(FrameLength());
        if (latency_ == 0 && (nearFill_ + n) % length != 0) {
            latency_ = length - 1;
            zerosOwed_ = length - 1;
        }
        const NoiseScope noise(noise_);
        for (size_t done = 0; done < n;) {
            const size_t piece = std::min(length, n - done);
            for (size_t i = 0; i < piece; ++i) {
                nearFrame_[nearFill_++] = in[done + i];
                if (nearFill_ < length)
                    continue;
                nearFill_ = 0;
                if (!farFrames_.empty()) {
                    const FarFrame& far = farFrames_.front();
                    aec->PutFarEnd(far.samples.data(), static_cast<int16_t>(length), far.tag);
                    farFrames_.pop_front();
                }
                CancelFrame(aec, length, length, delay16, refused, limited);
            }
            if (latency_ == 0 && pending_.size() < piece) {
                latency_ = length - 1;
                zerosOwed_ = length - 1;
            }
            for (size_t i = 0; i < piece; ++i) {
                int16_t sample = 0;
                if (zerosOwed_ > 0) {
                    zerosOwed_ -= 1;
                } else if (!pending_.empty()) {
                    sample = pending_.front();
                    pending_.pop_front();
                }
                processed[done + i] = sample;
            }
            done += piece;
        }
    }

    size_t FarQueued(size_t length) const { return farFrames_.size() * length + farPartial_.size(); }

    // The near-end frame in nearFrame_ cancelled; the first `keep` output samples wait to leave.
    void CancelFrame(AECLIB* aec, size_t length, size_t keep, int16_t delay16, bool& refused, bool& limited)
    {
        std::array<int16_t, kMaxFrameLength> outFrame;
        const int32_t result =
            aec->ProcessNearEnd(nearFrame_.data(), outFrame.data(), static_cast<int16_t>(length), delay16);
        refused = refused || result == -1;
        limited = limited || result == -2;
        pending_.insert(pending_.end(), outFrame.begin(), outFrame.begin() + static_cast<std::ptrdiff_t>(keep));
        lastDelayMs_ = delay16;
    }

public:
    void CheckOpen()
    {
        const Locked lock(mutex_);
        Open();
    }

    // Callers hold the lock.
    AECLIB* Open() const
    {
        if (aec_ == nullptr)
            throw std::runtime_error("this Canceller is closed");
        return aec_;
    }

private:
    static void Check(int32_t result)
    {
        if (result == -1)
            throw py::value_error("the canceller refused the frame");
        // The frame was processed: a warning, which a filter may still turn into an error.
        if (result == -2 &&
            PyErr_WarnEx(delayLimitedWarning,
                         "reported delay outside 10..1100 ms; processed with it limited to 10..1090", 1) != 0)
            throw py::error_already_set();
    }

    struct FarFrame {
        std::array<int16_t, kMaxFrameLength> samples;
        int16_t tag;
    };

    AECLIB* aec_ = nullptr;
    int16_t rate_ = 0;
    // The streaming state: far end not yet handed over, the near-end frame being filled, and output
    // waiting to leave behind the latency.
    std::vector<int16_t> farPartial_;
    std::deque<FarFrame> farFrames_;
    std::array<int16_t, kMaxFrameLength> nearFrame_{};
    size_t nearFill_ = 0;
    std::deque<int16_t> pending_;
    size_t latency_ = 0;
    size_t zerosOwed_ = 0;
    std::optional<int> lastDelayMs_;
    int16_t lastTag_ = 1;  // the far end's tag, for the silence flush pads with
    int16_t streamDelay_ = 0;  // the last process_near's delay, which flush goes on with
    SampleKind nearKind_ = SampleKind::Int16;  // what flush gives back: the last near block's kind
    std::optional<ClockDrift> lastDrift_;  // measured by the last process call
    bool streamed_ = false;  // frames went through the Canceller's own instance since the start
    std::unique_ptr<LiveAdapter> live_;  // the stream with a tracked delay, from its first block
    NoiseSource noise_{};
    std::mutex mutex_;
};

// A Canceller made with __new__ alone has no C++ object behind it (its storage is uninitialised
// memory), and a method taken from the class may be called on anything: every method checks both.
PyCanceller* Constructed(py::handle self)
{
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    const py::detail::value_and_holder v =
        instance->get_value_and_holder(py::detail::get_type_info(typeid(PyCanceller)));
    return v.holder_constructed() ? v.value_ptr<PyCanceller>() : nullptr;
}

PyCanceller& Self(py::handle self)
{
    if (!py::isinstance<PyCanceller>(self))
        throw py::type_error("expected an echocancel.Canceller, got " +
                             py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>());
    PyCanceller* constructed = Constructed(self);
    if (constructed == nullptr)
        throw std::runtime_error("this Canceller was never initialised; create it as echocancel.Canceller(rate)");
    return *constructed;
}

}  // namespace

PYBIND11_MODULE(_echocancel, m)
{
    // Every docstring starts with the call as a user writes it; pybind11's own line would show
    // "handle" and "object" for what are samples and options.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The compiled part of echocancel; use the package echocancel.";
    m.attr("__version__") = ECHOCANCEL_PROJECT_VERSION;

    delayLimitedWarning = PyErr_NewExceptionWithDoc(
        "echocancel.DelayLimitedWarning",
        "The reported delay lay outside 10..1100 ms; the frame was processed with it limited to 10..1090 ms.",
        PyExc_RuntimeWarning, nullptr);
    m.attr("DelayLimitedWarning") = py::handle(delayLimitedWarning);
    farQueueFullError = PyErr_NewExceptionWithDoc(
        "echocancel.FarQueueFullError",
        "put_far was refused: the far end queued for microphone frames would pass what the queue holds.",
        PyExc_BufferError, nullptr);
    m.attr("FarQueueFullError") = py::handle(farQueueFullError);
    AddBatchBindings(m);

    m.def(
        "_estimate_delay",
        [](const py::handle& far, const py::handle& near, const py::handle& rate) {
            if (rate.is_none())
                throw py::type_error("rate must be an int (Hz), not NoneType");
            const int inputRate = SignalRate(py::reinterpret_borrow<py::object>(rate), 8000);
            const SampleArray f = Accept(far, "far end");
            const SampleArray n = Accept(near, "near end");
            if (f.array.size() == 0 || n.array.size() == 0)
                Refuse(f.array.size() == 0 ? "far end" : "near end", "is empty, no samples");
            DelayEstimate e;
            ClockDrift drift;
            {
                py::gil_scoped_release released;
                const int processingRate = ProcessingRate(inputRate);
                std::vector<int16_t> farSamples = SignalAt(f, inputRate, processingRate);
                const std::vector<int16_t> nearSamples = SignalAt(n, inputRate, processingRate);
                // With drift, the delay at the call's start, on the far end moved as process moves it.
                drift = DriftOver(farSamples, nearSamples, processingRate);
                CompensateDrift(farSamples, drift);
                e = EstimateOver(farSamples, nearSamples, processingRate);
            }
            return EstimateTuple(e, drift);
        },
        py::arg("far"), py::arg("near"), py::arg("rate"),
        "_estimate_delay(far, near, rate)\n\nThe tool's delay estimate and drift as a tuple; use "
        "echocancel.estimate_delay.");

    m.def(
        "_processing_rate",
        [](const py::handle& rate) {
            return ProcessingRate(SignalRate(py::reinterpret_borrow<py::object>(rate), 8000));
        },
        py::arg("rate"), "_processing_rate(rate)\n\nThe rate the tool cancels signals of this rate at.");

    py::class_<PyCanceller>(m, "Canceller", R"(Canceller(rate)

One echo canceller at 8000 or 16000 Hz, fed the far end about to be played (put_far) and the
microphone signal (process_near), which comes back with the echo removed, in blocks of any length.

Samples are one-dimensional numpy arrays of int16, int32 (32-bit PCM, or 24-bit PCM in the upper
bytes), float32 or float64 (full scale 1.0; scaled by 32768, rounded, saturated, NaN as 0), in either
byte order, int64 arrays and lists (integers as 16-bit values, floats as float samples). The canceller works on
16-bit samples; the output has the near end's type (int32 as the 16-bit value times 65536, floats
as the 16-bit value / 32768, int64 and a list of integers as int16, a list of floats as float64).
Integers outside -32768..32767 in an int64 array or a list raise ValueError; an argument of the
wrong type raises TypeError.

Each Canceller gives exactly what the same calls give in a fresh process, whatever other
cancellers ran before or run beside it. Audio is processed with the GIL released; one Canceller
may be shared by threads, which then take turns. Used as a context manager, it is closed on exit.

Parameters
----------
rate : int
    Sample rate in Hz, 8000 or 16000. A frame is rate / 100 samples.

Raises
------
ValueError
    For any other rate.
RuntimeError
    When __init__ is called again on a Canceller made already.
)")
        .def(py::init<const py::handle&>(), py::arg("rate"))
        .def_property_readonly(
            "rate", [](py::handle self) { return Self(self).Rate(); }, "Sample rate in Hz.")
        .def_property_readonly(
            "frame_length", [](py::handle self) { return Self(self).FrameLength(); },
            "Samples in one 10 ms frame: 80 at 8000 Hz, 160 at 16000 Hz.")
        .def_property_readonly(
            "closed", [](py::handle self) { return Self(self).Closed(); }, "True once close() was called.")
        .def(
            "put_far",
            [](py::handle self, const py::handle& frame, const py::handle& tag) { Self(self).PutFar(frame, tag); },
            py::arg("frame"), py::arg("tag") = 1, R"(put_far(frame, tag=1)

Queue far end that the loudspeaker is about to play: any number of samples (a sound device's
block of 256, 512 or 1024, or a 10 ms frame). It is handed to the canceller a frame at a time,
just before the microphone frame it pairs with; a microphone frame with no far end queued is
processed without one.

The queue holds at most far_queue_limit samples (32768: about 2 s at 16000 Hz, 4 s at 8000 Hz,
the live plugins' queue), far past the longest echo path, so that far end fed without microphone
frames cannot grow memory without end. A block that would pass it is refused whole with
FarQueueFullError and nothing of it is queued; far_queued tells what waits. Whole recordings go
through process(), which has no such limit.

Once process_near tracks the delay (delay_ms="track"), the far end goes to the tracked stream's
queue, of the same size; the tag of the latest put_far applies to every frame cancelled after it.

Parameters
----------
frame : array_like
    The samples.
tag : int, optional
    1 (the default) lets the canceller learn from the frames this call completes; 0 forbids it.

Raises
------
FarQueueFullError
    The queue would pass far_queue_limit samples (a BufferError).
)")
        .def(
            "process_near",
            [](py::handle self, const py::handle& frame, const py::handle& delayMs) {
                return Self(self).ProcessNear(frame, delayMs);
            },
            py::arg("frame"), py::arg("delay_ms"), R"(process_near(frame, delay_ms)

Process a block of microphone samples and return as many with the echo removed.

Blocks may have any length. Every 10 ms frame completed is cancelled at once. While every block
is a whole number of frames the output is not delayed; from the first block that is not, the
output is delayed by a frame less one sample (latency_samples: 79 at 8000 Hz, 159 at 16000 Hz),
silence filling its start, and stays so until flush() or reset(). flush() gives back what is
held at the end of the stream.

With delay_ms="track" the stream runs as the PipeWire and GStreamer plugins run a live call: the
delay is followed on the call (from 100 ms until a path is established; last_delay_ms tells the
one in use), the clock drift between the far end and the microphone is measured on it (drift_ppm)
and the far end is resampled onto the microphone's clock continuously, so that a call across two
devices stays cancelled for hours. The tracker works on a thread of its own, far faster than real
time; blocks fed faster still (a file) wait for it, so that it sees the whole call. "track" chooses a canceller of its own: it is taken from the first
process_near after Canceller(rate) or reset() (ValueError after blocks at a fixed delay); an int
on later blocks holds that delay (the drift is still measured and compensated), "track" again
follows the tracker. process() is refused on such a Canceller until reset().

Parameters
----------
frame : array_like
    The samples.
delay_ms : int or "track"
    Delay from the far-end stream to its echo in the microphone stream, in ms. Outside 10..1100
    the frame is still processed, with the delay limited to 10..1090, and DelayLimitedWarning is
    issued. "track": the delay followed on the call and the clock drift compensated, as above.

Returns
-------
numpy.ndarray
    As many samples as given, of the frame's type.
)")
        .def(
            "flush", [](py::handle self) { return Self(self).Flush(); }, R"(flush()

End the stream and return the output process_near still holds back: latency_samples samples (none
while every block was a whole number of frames). A last part-frame is cancelled padded with
silence, its far end too, as the tool pads the end of a file, so that the blocks process_near
returned followed by flush(), less their first latency_samples, are the tool's output for the same
recordings, bit for bit. The output has the last block's type; the delay is the last
process_near's. Far end still queued is dropped, and the next block starts a new stream on a frame
boundary (latency_samples 0 again); the canceller keeps what it learned (reset() forgets it).

Returns
-------
numpy.ndarray
    The held-back samples.
)")
        .def_property_readonly(
            "far_queued", [](py::handle self) { return Self(self).FarQueuedSamples(); },
            "Far-end samples put_far queued that no microphone frame has taken yet.")
        .def_property_readonly(
            "far_queue_limit", [](py::handle) { return static_cast<int>(kFarQueueSamples); },
            "Far-end samples the queue holds at most (32768); put_far refuses a block that would pass it.")
        .def_property_readonly(
            "latency_samples", [](py::handle self) { return Self(self).LatencySamples(); },
            "Samples by which process_near's output lags its input: 0 while every block was a whole number\n"
            "of frames, else frame_length - 1.")
        .def(
            "process",
            [](py::handle self, const py::handle& far, const py::handle& near, const py::object& delay,
               const py::object& rate,
               const py::object& drift) { return Self(self).Process(far, near, delay, rate, drift); },
            py::arg("far"), py::arg("near"), py::arg("delay_ms") = "auto", py::arg("rate") = py::none(),
            py::arg("drift") = "auto",
            R"(process(far, near, delay_ms="auto", rate=None, drift="auto")

Process whole recordings, frame by frame as put_far (tag 1) then process_near, and return the
output.

Parameters
----------
far, near : array_like
    The far end (what the loudspeaker played) and the microphone signal, from the same instant.
delay_ms : int or "auto", optional
    Delay from the far end to its echo in ms. "auto" (the default) estimates it from the first 60 s
    as ``echocancel process --delay auto`` does (see estimate_delay) and uses the estimate 2 ms
    early, rounded down, or 100 ms when the estimate is unreliable. last_delay_ms tells what was
    used.
rate : int, optional
    Sample rate of far and near in Hz (8000 or more); by default the canceller's. Signals at
    another rate are converted to the canceller's with the tool's converter (best-quality sinc).
drift : "auto" or "off", optional
    "auto" (the default) measures the clock drift between far and near over the first 5 minutes
    as ``echocancel process`` does and, when it is 4 ppm or more either way (the recordings come
    from two devices), resamples the far end onto the microphone's clock before the delay is
    estimated and the canceller sees it; the delay is then the one at the call's start.
    last_drift_ppm tells what was measured. Without drift nothing is resampled. "off" measures
    nothing.

Returns
-------
numpy.ndarray
    The output at the canceller's rate, as long as near (once converted), of near's type. A last
    partial frame and a far end that ends early are padded with silence.
)")
        .def_property_readonly(
            "last_delay_ms", [](py::handle self) { return Self(self).LastDelayMs(); },
            "The delay in ms that the last process or process_near call used (None before the first).")
        .def_property_readonly(
            "drift_ppm", [](py::handle self) { return Self(self).StreamDriftPpm(); },
            "While process_near tracks the delay (delay_ms=\"track\"), the clock drift in ppm measured on the\n"
            "call, at which the far end is resampled (positive: the microphone's clock runs fast); 0.0 until one\n"
            "is found. None on a stream that does not track.")
        .def_property_readonly(
            "last_drift_ppm", [](py::handle self) { return Self(self).LastDriftPpm(); },
            "The clock drift in ppm that the last process call measured (positive: the microphone's clock runs\n"
            "fast); the far end was resampled when it is 4 ppm or more either way. None when the call was too\n"
            "short to tell, with drift='off', and before the first process call.")
        .def(
            "reset", [](py::handle self) { Self(self).Reset(); }, R"(reset()

Start afresh: the canceller, its queue and its comfort noise as a new Canceller of the same rate.
)")
        .def(
            "close", [](py::handle self) { Self(self).Close(); }, R"(close()

Release the canceller; any further call but close() raises RuntimeError.
)")
        .def(
            "__enter__",
            [](py::object self) {
                Self(self).CheckOpen();
                return self;
            },
            "__enter__()\n\nThe canceller itself.")
        .def(
            "__exit__", [](py::handle self, const py::args&) { Self(self).Close(); },
            "__exit__(*exc_info)\n\nCloses the canceller.")
        .def_property_readonly(
            "filter_energy", [](py::handle self) { return Self(self).FilterEnergy(); },
            "Smoothed energy of the filter taps (0.01 right after creation or reset()).")
        .def_property_readonly(
            "version", [](py::handle self) { return Self(self).Version(); }, "The library's version text.")
        .def("__repr__", [](py::handle self) {
            PyCanceller& c = Self(self);
            return "<echocancel.Canceller rate=" + std::to_string(c.Rate()) + (c.Closed() ? " closed>" : ">");
        });

    // pybind11 lets a second __init__ return without doing anything, so Canceller(16000).__init__(8000)
    // would look like a change of rate that never happened: it is refused.
    const py::object canceller = m.attr("Canceller");
    const py::object construct = canceller.attr("__init__");
    canceller.attr("__init__") = py::cpp_function(
        [construct](py::handle self, const py::args& args, const py::kwargs& kwargs) {
            if (py::isinstance<PyCanceller>(self))
                if (const PyCanceller* made = Constructed(self))
                    throw std::runtime_error("this Canceller is initialised already (" + std::to_string(made->Rate()) +
                                             " Hz); create a new echocancel.Canceller(rate) instead, or reset() it");
            construct(self, *args, **kwargs);
        },
        // Not named __init__ here: pybind11 would treat it as a constructor and skip it the same way.
        py::is_method(canceller), py::name("init_once"), "__init__(rate)\n\nSee Canceller.");
}
