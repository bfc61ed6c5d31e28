// A host linked against the import library echocancel.lib, through the library's own header.
#include <cstdio>
#include <cstring>

#include "AECLIB.h"

int main()
{
    AECLIB* aec = GetAECObject();
    if (aec == nullptr)
        return 1;
    char version[19] = {};
    const bool ok = aec->GetVersion(version, 18) == 0 && std::strcmp(version, "AEC FLOAT PC 0.3.6") == 0 &&
                    aec->Init(16000) == 0 && aec->Init(44100) == -1;
    aec->Release();
    std::printf("import library host: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
