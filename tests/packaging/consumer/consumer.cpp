// A C++ host on AECLIB.h: the same call as consumer.c, so the two output files must be identical.
#include <cstdio>
#include <vector>

#include <AECLIB.h>

#include "call_signal.h"

int main(int argc, char** argv)
{
    constexpr int frames = 400, length = 160;
    std::vector<int16_t> far(frames * length), near(frames * length), out(frames * length);
    AECLIB* aec = GetAECObject();
    if (argc != 2 || aec == nullptr || aec->Init(16000) != 0)
        return 2;
    CallSignalGenerate(16000, frames, far.data(), near.data());
    for (int f = 0; f < frames; ++f) {
        if (aec->PutFarEnd(&far[f * length], length, 1) != 0 ||
            aec->ProcessNearEnd(&near[f * length], &out[f * length], length, 60) != 0)
            return 1;
    }
    // The same closing frame with an out-of-range delay as the C host.
    if (aec->ProcessNearEnd(near.data(), &out[(frames - 1) * length], length, 1200) != -2)
        return 1;
    aec->Release();
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr || std::fwrite(out.data(), sizeof out[0], out.size(), file) != out.size())
        return 2;
    std::fclose(file);
    std::puts("consumer.cpp: ok");
    return 0;
}
