// Cancellers made to misbehave in one known way, for showing that every test catches the fault
// it guards against: each wraps a working canceller (or none) behind the same interface, so the
// suite drives it as it drives any other, linked or loaded from a shared library.
#pragma once
#include "conformance/harness.h"
#include "interface/AECLIB.h"

namespace conformance {

// Faults that need nothing but the interface: a wrapper can apply them to any canceller.
bool FaultWraps(Fault fault);

// A new instance that applies a wrapping fault to an instance from `inner`, or null when memory
// cannot be had. Mute and pass-through replace the canceller and create none.
AECLIB* NewFaultyCanceller(Fault fault, Factory inner);

}  // namespace conformance
