// A complete host: cancels the echo in a recorded call.
//   example_host RATE DELAY_MS FAR.raw MIC.raw OUT.raw
// The files are headerless 16-bit little-endian mono PCM at RATE (8000 or 16000); DELAY_MS is the time
// from the far end leaving the loudspeaker to its echo reaching the microphone. The output has the
// microphone's length; a far file that ends first is continued with silence.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "AECLIB.h"

namespace {

// Reads one frame; a short read is padded with silence. Returns the number of samples read.
size_t ReadFrame(std::FILE* file, int16_t* frame, size_t length)
{
    const size_t got = file != nullptr ? std::fread(frame, sizeof(int16_t), length, file) : 0;
    for (size_t i = got; i < length; ++i)
        frame[i] = 0;
    return got;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: example_host RATE DELAY_MS FAR.raw MIC.raw OUT.raw\n");
        return 2;
    }
    const int rate = std::atoi(argv[1]);
    const int delayMs = std::atoi(argv[2]);
    std::FILE* far = std::fopen(argv[3], "rb");
    std::FILE* mic = std::fopen(argv[4], "rb");
    std::FILE* out = std::fopen(argv[5], "wb");
    if (far == nullptr || mic == nullptr || out == nullptr) {
        std::fprintf(stderr, "example_host: cannot open %s\n", far == nullptr ? argv[3] : mic == nullptr ? argv[4] : argv[5]);
        return 1;
    }

    AECLIB* aec = GetAECObject(); // null when out of memory
    if (aec == nullptr || aec->Init(rate) != 0) {
        std::fprintf(stderr, "example_host: rate %d Hz is not 8000 or 16000\n", rate);
        return 1;
    }
    const int16_t length = static_cast<int16_t>(rate / 100); // 10 ms frames
    int16_t farFrame[160], micFrame[160], outFrame[160];
    size_t frames = 0;
    while (ReadFrame(mic, micFrame, length) == static_cast<size_t>(length)) {
        ReadFrame(far, farFrame, length);
        aec->PutFarEnd(farFrame, length, 1); // tag 1: the canceller may learn from this frame
        // -2: the delay was outside 10..1100 ms and was limited; the frame is processed all the same.
        aec->ProcessNearEnd(micFrame, outFrame, length, static_cast<int16_t>(delayMs));
        std::fwrite(outFrame, sizeof(int16_t), length, out);
        ++frames;
    }
    char version[32] = {};
    aec->GetVersion(version, static_cast<int16_t>(sizeof version - 1));
    float energy = 0;
    aec->GetFilterEnergy(&energy);
    std::printf("%s: %u frames, filter energy %.9g\n", version, static_cast<unsigned>(frames), static_cast<double>(energy));
    aec->Release(); // never delete: AECLIB has no virtual destructor
    std::fclose(far);
    std::fclose(mic);
    return std::fclose(out) == 0 ? 0 : 1;
}
