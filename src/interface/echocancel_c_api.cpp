// The C interface: each handle is an AECLIB instance seen through an opaque type, and each call goes
// through the instance's own operation, so nothing here can drift from the C++ interface.
#include "interface/echocancel.h"

#include "interface/AECLIB.h"

static AECLIB* Instance(EchoCancel* ec)
{
    return reinterpret_cast<AECLIB*>(ec);
}

extern "C" {

EchoCancel* EchoCancelCreate(void)
{
    return reinterpret_cast<EchoCancel*>(GetAECObject());
}

int32_t EchoCancelInit(EchoCancel* ec, int16_t sampleRate)
{
    if (ec == nullptr)
        return ECHOCANCEL_INVALID_ARGUMENT;
    return Instance(ec)->Init(sampleRate);
}

int32_t EchoCancelPutFar(EchoCancel* ec, const int16_t* farEnd, int16_t length, int16_t tag)
{
    if (ec == nullptr)
        return ECHOCANCEL_INVALID_ARGUMENT;
    return Instance(ec)->PutFarEnd(farEnd, length, tag);
}

int32_t EchoCancelProcessNear(EchoCancel* ec, const int16_t* nearEnd, int16_t* out, int16_t length,
                              int16_t delayMs)
{
    if (ec == nullptr)
        return ECHOCANCEL_INVALID_ARGUMENT;
    return Instance(ec)->ProcessNearEnd(nearEnd, out, length, delayMs);
}

int16_t EchoCancelFilterEnergy(EchoCancel* ec, float* energy)
{
    if (ec == nullptr)
        return ECHOCANCEL_INVALID_ARGUMENT;
    return Instance(ec)->GetFilterEnergy(energy);
}

int32_t EchoCancelVersion(EchoCancel* ec, char* buffer, int16_t length)
{
    if (ec == nullptr)
        return ECHOCANCEL_INVALID_ARGUMENT;
    return Instance(ec)->GetVersion(buffer, length);
}

int16_t EchoCancelDestroy(EchoCancel* ec)
{
    if (ec == nullptr)
        return ECHOCANCEL_OK;
    return Instance(ec)->Release();
}

}  // extern "C"
