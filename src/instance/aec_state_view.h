// Read-only view of an instance's state for the project's own tools (not part of the exported ABI;
// only code linked against the static library may use it).
#pragma once
#include "instance/aec_object.h"

inline const AECObject& ViewInstance(const AECLIB* instance)
{
    return *static_cast<const AECObject*>(instance);
}
inline const FrontEndState& ViewFrontEnd(const AECLIB* instance) { return ViewInstance(instance).frontEnd; }
inline const CoreState& ViewCore(const AECLIB* instance) { return ViewInstance(instance).core; }
