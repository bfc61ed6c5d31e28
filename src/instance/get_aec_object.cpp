/*
 * Creates instances for the host, with null instead of an exception when allocation fails.
 */
#include <new>

#include "instance/aec_object.h"

extern "C" ECHOCANCEL_API AECLIB* GetAECObject()
{
    return new (std::nothrow) AECObject();
}
