// A canceller made to misbehave in one way, as a shared library with the canceller's own
// interface: `echocancel conformance --canceller` shows which tests it fails.
#include <new>

#include "conformance/faulty_canceller.h"
#include "instance/aec_object.h"

namespace {

AECLIB* NewWorkingCanceller() { return new (std::nothrow) AECObject(); }

}  // namespace

extern "C" ECHOCANCEL_API AECLIB* GetAECObject()
{
    return conformance::NewFaultyCanceller(conformance::Fault::ECHOCANCEL_FAULT, NewWorkingCanceller);
}
