// Read-only view of an instance's state for the project's own tools (not part of the exported ABI;
// only code linked against the static library may use it).
#pragma once
#include "interface/aec_object.h"

inline const AECObject& InspectInstance(const AECLIB* instance)
{
    return *static_cast<const AECObject*>(instance);
}
inline const FrontEndState& InspectFrontEnd(const AECLIB* instance) { return InspectInstance(instance).frontEnd; }
inline const CoreState& InspectCore(const AECLIB* instance) { return InspectInstance(instance).core; }
