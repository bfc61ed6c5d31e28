// Python module `echocancel`: one canceller instance per Canceller object, driven through the
// library's exported interface, with numpy frames in and out.
//
// Each Canceller runs its frame operations on a thread of its own. The comfort noise's uniform source
// is per thread, so a Canceller on a shared thread would continue the sequence of whatever instance
// ran there before it; on its own thread every Canceller gives exactly what a fresh process gives.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "interface/AECLIB.h"

namespace py = pybind11;

namespace {

// A thread that runs one job at a time for its owner, who waits for each to finish.
class InstanceThread {
public:
    InstanceThread() : thread_([this] { Loop(); }) {}
    ~InstanceThread()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    InstanceThread(const InstanceThread&) = delete;
    InstanceThread& operator=(const InstanceThread&) = delete;

    void Run(const std::function<void()>& job)
    {
        std::unique_lock lock(mutex_);
        job_ = &job;
        failure_ = nullptr;
        wake_.notify_all();
        finished_.wait(lock, [this] { return job_ == nullptr; });
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void Loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || job_ != nullptr; });
            if (job_ == nullptr)
                return;
            try {
                (*job_)();
            } catch (...) {
                failure_ = std::current_exception();
            }
            job_ = nullptr;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    const std::function<void()>* job_ = nullptr;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::thread thread_;
};

enum class SampleKind { Int16, Float };

struct Samples {
    std::vector<int16_t> values;
    SampleKind kind;
};

// Float samples in -1..1 become 16-bit the way the command-line tool reads float files: scaled by
// 32768, rounded, saturated. NaN carries no level and becomes silence.
int16_t FloatToSample(double value)
{
    if (std::isnan(value))
        return 0;
    const double scaled = std::nearbyint(value * 32768.0);
    return static_cast<int16_t>(scaled < -32768.0 ? -32768.0 : (scaled > 32767.0 ? 32767.0 : scaled));
}

template <typename T>
void ConvertFloats(const py::array& array, std::vector<int16_t>& out)
{
    const auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
    const T* data = a.data();
    for (py::ssize_t i = 0; i < a.size(); ++i)
        out[static_cast<size_t>(i)] = FloatToSample(static_cast<double>(data[i]));
}

Samples ToSamples(const py::handle& object, const char* what)
{
    if (!py::isinstance<py::array>(object))
        throw py::value_error(std::string(what) + " must be a numpy array of int16 or float samples");
    const auto array = py::reinterpret_borrow<py::array>(object);
    if (array.ndim() != 1)
        throw py::value_error(std::string(what) + " must be one-dimensional (one channel)");
    Samples s{std::vector<int16_t>(static_cast<size_t>(array.size())), SampleKind::Int16};
    // By kind and size, so that either byte order is taken (the cast below swaps if needed).
    const py::dtype dtype = array.dtype();
    if (dtype.kind() == 'i' && dtype.itemsize() == 2) {
        const auto a = py::array_t<int16_t, py::array::c_style | py::array::forcecast>::ensure(array);
        std::copy_n(a.data(), a.size(), s.values.begin());
    } else if (dtype.kind() == 'f' && dtype.itemsize() == 4) {
        s.kind = SampleKind::Float;
        ConvertFloats<float>(array, s.values);
    } else if (dtype.kind() == 'f' && dtype.itemsize() == 8) {
        s.kind = SampleKind::Float;
        ConvertFloats<double>(array, s.values);
    } else {
        throw py::value_error(std::string(what) + " must hold int16 or float samples, not " +
                              dtype.attr("name").cast<std::string>());
    }
    return s;
}

py::array FromSamples(std::span<const int16_t> samples, SampleKind kind)
{
    if (kind == SampleKind::Int16) {
        py::array_t<int16_t> out(static_cast<py::ssize_t>(samples.size()));
        std::copy(samples.begin(), samples.end(), out.mutable_data());
        return out;
    }
    py::array_t<float> out(static_cast<py::ssize_t>(samples.size()));
    float* data = out.mutable_data();
    for (size_t i = 0; i < samples.size(); ++i)
        data[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

int16_t ToInt16(long long value, const char* what)
{
    if (value < -32768 || value > 32767)
        throw py::value_error(std::string(what) + " must lie in -32768..32767, got " + std::to_string(value));
    return static_cast<int16_t>(value);
}

class Canceller {
public:
    explicit Canceller(long long rate) : aec_(GetAECObject()), owner_(getpid())
    {
        if (aec_ == nullptr)
            throw std::bad_alloc();
        if (rate != 8000 && rate != 16000) {
            aec_->Release();
            throw py::value_error("sample rate must be 8000 or 16000 Hz, got " + std::to_string(rate));
        }
        rate_ = static_cast<int16_t>(rate);
        if (aec_->Init(rate_) != 0) {
            aec_->Release();
            throw py::value_error("the canceller refused the rate " + std::to_string(rate) + " Hz");
        }
    }
    ~Canceller() { aec_->Release(); }
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    int Rate() const { return rate_; }
    int FrameLength() const { return rate_ / 100; }

    void PutFar(const py::handle& frame, long long tag)
    {
        const int16_t tag16 = ToInt16(tag, "tag");
        const Samples far = ToSamples(frame, "far-end frame");
        CheckFrame(far, "far-end frame");
        int32_t result = 0;
        OnOwnThread([&] { result = aec_->PutFarEnd(far.values.data(), LengthOf(far), tag16); });
        if (result != 0)
            throw py::value_error("the canceller refused the far-end frame");
    }

    py::array ProcessNear(const py::handle& frame, long long delayMs)
    {
        const int16_t delay16 = ToInt16(delayMs, "delay_ms");
        const Samples near = ToSamples(frame, "near-end frame");
        CheckFrame(near, "near-end frame");
        std::vector<int16_t> out(near.values.size());
        int32_t result = 0;
        OnOwnThread([&] { result = aec_->ProcessNearEnd(near.values.data(), out.data(), LengthOf(near), delay16); });
        Check(result);
        return FromSamples(out, near.kind);
    }

    // Whole recordings, frame by frame as put_far then process_near, tag 1 throughout. The output has
    // the near end's length; the last partial frame and a far end that ends early are padded with
    // silence, far-end samples past the near end's end are not used.
    py::array Process(const py::handle& farSignal, const py::handle& nearSignal, long long delayMs)
    {
        const int16_t delay16 = ToInt16(delayMs, "delay_ms");
        Samples far = ToSamples(farSignal, "far end");
        Samples near = ToSamples(nearSignal, "near end");
        const size_t length = static_cast<size_t>(FrameLength());
        const size_t frames = (near.values.size() + length - 1) / length;
        const size_t outLength = near.values.size();
        far.values.resize(frames * length, 0);
        near.values.resize(frames * length, 0);
        std::vector<int16_t> out(frames * length);
        const int16_t n = static_cast<int16_t>(length);
        int32_t result = 0;
        OnOwnThread([&] {
            for (size_t f = 0; f < frames; ++f) {
                // Valid frames of the instance's own length cannot be refused; -2 repeats on every frame.
                aec_->PutFarEnd(&far.values[f * length], n, 1);
                result = aec_->ProcessNearEnd(&near.values[f * length], &out[f * length], n, delay16);
            }
        });
        Check(result);
        return FromSamples(std::span<const int16_t>(out).first(outLength), near.kind);
    }

    float FilterEnergy()
    {
        float energy = 0.0f;
        aec_->GetFilterEnergy(&energy);
        return energy;
    }

    std::string Version()
    {
        char text[64] = {};
        if (aec_->GetVersion(text, static_cast<int16_t>(sizeof text - 1)) != 0)
            throw py::value_error("version text longer than expected");
        return text;
    }

private:
    void CheckFrame(const Samples& s, const char* what) const
    {
        // The library takes the length as a 16-bit value: a longer array must not wrap into a valid one.
        if (s.values.size() != static_cast<size_t>(FrameLength()))
            throw py::value_error(std::string(what) + " must be " + std::to_string(FrameLength()) +
                                  " samples at " + std::to_string(rate_) + " Hz (10 ms), got " +
                                  std::to_string(s.values.size()));
    }

    static int16_t LengthOf(const Samples& s) { return static_cast<int16_t>(s.values.size()); }

    void Check(int32_t result) const
    {
        if (result == -1)
            throw py::value_error("the canceller refused the frame");
        // The frame was processed: a warning, which a filter may still turn into an error.
        if (result == -2 && PyErr_WarnEx(delayLimitedWarning,
                                         "reported delay outside 10..1100 ms; processed with it limited to 10..1090",
                                         1) != 0)
            throw py::error_already_set();
    }

    void OnOwnThread(const std::function<void()>& job)
    {
        if (getpid() != owner_)
            throw std::runtime_error("a Canceller cannot be used in a forked process; create it there");
        thread_.Run(job);
    }

    AECLIB* aec_;
    pid_t owner_;
    int16_t rate_ = 0;
    InstanceThread thread_;

public:
    static PyObject* delayLimitedWarning;
};

PyObject* Canceller::delayLimitedWarning = nullptr;

}  // namespace

PYBIND11_MODULE(echocancel, m)
{
    m.doc() = "Acoustic echo canceller for 10 ms frames of 16-bit mono PCM at 8000 or 16000 Hz.";
    m.attr("__version__") = ECHOCANCEL_PROJECT_VERSION;

    Canceller::delayLimitedWarning =
        PyErr_NewExceptionWithDoc("echocancel.DelayLimitedWarning",
                                  "The reported delay lay outside 10..1100 ms; the frame was processed with it "
                                  "limited to 10..1090 ms.",
                                  PyExc_RuntimeWarning, nullptr);
    m.attr("DelayLimitedWarning") = py::handle(Canceller::delayLimitedWarning);

    py::class_<Canceller>(m, "Canceller",
                          "One echo canceller instance at 8000 or 16000 Hz. Frames are one-dimensional numpy "
                          "arrays of int16, or of float32/float64 in -1..1 (scaled by 32768, rounded, saturated); "
                          "the output has the near end's kind (float output is the 16-bit result / 32768).")
        .def(py::init<long long>(), py::arg("rate"))
        .def_property_readonly("rate", &Canceller::Rate)
        .def_property_readonly("frame_length", &Canceller::FrameLength, "Samples in one 10 ms frame.")
        .def("put_far", &Canceller::PutFar, py::arg("frame"), py::arg("tag") = 1,
             "Queue the far-end frame about to be played; tag 0 forbids adapting on it.")
        .def("process_near", &Canceller::ProcessNear, py::arg("frame"), py::arg("delay_ms"),
             "Process one microphone frame and return the output frame. delay_ms: far-end to echo delay; "
             "outside 10..1100 it is limited and DelayLimitedWarning is issued.")
        .def("process", &Canceller::Process, py::arg("far"), py::arg("near"), py::arg("delay_ms"),
             "Process whole recordings frame by frame (tag 1) and return the output, as long as near.")
        .def_property_readonly("filter_energy", &Canceller::FilterEnergy,
                               "Smoothed energy of the filter taps (0.01 right after initialisation).")
        .def_property_readonly("version", &Canceller::Version, "The library's version text.");
}
