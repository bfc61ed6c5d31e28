/*
 * Puts the AECLIB operations in front of the front end and the core: a frame call gets -1 until an
 * Init has succeeded, and then works on the instance's own state. Near-end and far-end calls share
 * frontEnd and core, and nothing here locks them. Release frees the object, so it must be the last
 * call.
 */
#include "instance/aec_object.h"

#include <string.h>

#include "echocancel_version.h"

const char kVersionText[] = ECHOCANCEL_VERSION_TEXT;

// Zero-filled so that nothing reads garbage before the first Init.
AECObject::AECObject()
{
    memset(&frontEnd, 0, sizeof frontEnd);
    memset(&core, 0, sizeof core);
    initialised = false;
    NoiseSourceInit(groupNoise);
}

AECObject::~AECObject() = default;

int32_t AECObject::Init(int16_t sampleRate)
{
    const int32_t result = FrontEndInit(sampleRate, frontEnd, core);
    if (result == 0) {
        // Not cleared on failure: a refused rate such as 11025 leaves an instance that was already
        // running usable.
        initialised = true;
        NoiseSourceInit(groupNoise);
    }
    return result;
}

int32_t AECObject::ProcessNearEnd(const int16_t* nearEnd, int16_t* out, int16_t length, int16_t delayMs)
{
    if (!initialised || nearEnd == nullptr || out == nullptr)
        return -1;
    return NearEndProcess(nearEnd, out, length, delayMs, frontEnd, core);
}

int32_t AECObject::PutFarEnd(const int16_t* farEnd, int16_t length, int16_t tag)
{
    if (!initialised || farEnd == nullptr)
        return -1;
    return FarEndIntake(farEnd, length, tag, frontEnd, core);
}

int16_t AECObject::GetFilterEnergy(float* energy)
{
    if (energy != nullptr)
        *energy = initialised ? core.levelTrackers.filterEnergy : 0.0f;
    return 0;
}

int32_t AECObject::GetVersion(char* buffer, int16_t length)
{
    const int16_t textLength = static_cast<int16_t>(sizeof kVersionText - 1);
    if (buffer == nullptr || textLength > length)
        return -1;
    // The terminating zero is copied too, so a text of 5 characters passes with length 5 but
    // writes 6 bytes.
    memcpy(buffer, kVersionText, sizeof kVersionText);
    return 0;
}

int16_t AECObject::Release()
{
    delete this;
    return 0;
}
