// The C++ interface over raw files, the reference for the module's tests:
//   echocancel_python_reference RATE DELAY_MS FAR.raw NEAR.raw OUT.raw
// 16-bit native-endian samples; frame by frame PutFarEnd (tag 1) then ProcessNearEnd, the last
// partial frame and a short far end padded with silence, the output as long as the near end.
// Prints the last result code and the filter energy's bit pattern.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AECLIB.h"

static std::vector<int16_t> ReadRaw(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s RATE DELAY_MS FAR.raw NEAR.raw OUT.raw\n", argv[0]);
        return 2;
    }
    const int16_t rate = static_cast<int16_t>(std::stoi(argv[1]));
    const int16_t delayMs = static_cast<int16_t>(std::stoi(argv[2]));
    std::vector<int16_t> far = ReadRaw(argv[3]), near = ReadRaw(argv[4]);
    const size_t length = static_cast<size_t>(rate / 100);
    const size_t nearLength = near.size();
    const size_t frames = (nearLength + length - 1) / length;
    far.resize(frames * length, 0);
    near.resize(frames * length, 0);
    std::vector<int16_t> out(frames * length);

    AECLIB* aec = GetAECObject();
    if (aec == nullptr || aec->Init(rate) != 0)
        return 1;
    int32_t result = 0;
    for (size_t f = 0; f < frames; ++f) {
        aec->PutFarEnd(&far[f * length], static_cast<int16_t>(length), 1);
        result = aec->ProcessNearEnd(&near[f * length], &out[f * length], static_cast<int16_t>(length), delayMs);
    }
    float energy = 0.0f;
    aec->GetFilterEnergy(&energy);
    aec->Release();
    uint32_t bits;
    std::memcpy(&bits, &energy, sizeof bits);
    std::printf("%d %u\n", result, bits);

    std::ofstream outFile(argv[5], std::ios::binary);
    outFile.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(nearLength * 2));
    return outFile ? 0 : 1;
}
