// Drives one canceller through a generated call exactly as a host does: every 10 ms one far-end
// frame with its tag, then one microphone frame with the reported delay. The canceller is the
// linked one or any other behind the same interface; a test-only fault can make it misbehave in
// one known way, so that every test can be shown to catch it.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

class AECLIB;

namespace conformance {

// Ways to make the canceller misbehave. None is the canceller as shipped.
enum class Fault {
    None,
    FrozenAdaptation,  // every far-end frame tagged 0: the filter never learns
    FrozenAtMark,  // tagged 0 from the call's mark on: the filter stops following the path
    ResetAtMark,  // the instance initialised afresh at the call's mark: the filter forgets
    SuppressionOff,  // the cancelled signal before the comfort-noise blend (8000 Hz only)
    HalfDuplex,  // output 20 dB down while the far end talks, like a plain echo suppressor
    WhiteComfortNoise,  // output replaced by white noise of its own level while the far end talks
    EchoAdded,  // the echo estimate added instead of subtracted, as a diverged filter does
    Mute,  // silence out, whatever comes in
    PassThrough,  // the microphone out, untouched
};

// Creates an instance of the canceller under test, as the library's GetAECObject does.
using Factory = AECLIB* (*)();

std::string_view FaultName(Fault fault);
// Faults the harness can apply at this rate, to the linked canceller or to a loaded one.
bool FaultApplies(Fault fault, int rate, bool linked = true);

// One call at the processing rate; signals in full scale 1.0, all of the same length.
struct Call {
    int rate = 16000;
    std::vector<float> far;     // what the loudspeaker plays
    std::vector<float> echo;    // its echo at the microphone
    std::vector<float> talker;  // the local talker at the microphone
    std::vector<float> noise;   // the room's background at the microphone
    int reportedDelayMs = 0;    // what the host tells the canceller
    double markSeconds = -1.0;  // where a fault "at the mark" strikes; < 0: nowhere
};

struct CallOutput {
    std::vector<int16_t> near;  // the microphone signal handed over
    std::vector<int16_t> out;  // what the canceller returned
};

// Whole frames only: a trailing part frame is not processed. Throws std::runtime_error when the
// canceller refuses the rate or a frame. A null factory is the linked canceller.
CallOutput RunCall(const Call& call, Fault fault = Fault::None, Factory factory = nullptr);

}  // namespace conformance
