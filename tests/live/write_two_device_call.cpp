// Writes a generated call across two devices (two_device_call.h) as raw 16-bit native-order files
// far.raw and near.raw in a folder, for tests outside C++ (the Python package's streaming tests).
//   echocancel_write_two_device_call RATE PPM SECONDS FOLDER
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "two_device_call.h"

namespace {

bool Write(const std::string& path, const std::vector<int16_t>& samples)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    file.close();
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s RATE PPM SECONDS FOLDER\n", argv[0]);
        return 2;
    }
    const int rate = std::atoi(argv[1]);
    const double ppm = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);
    if ((rate != 8000 && rate != 16000) || seconds < 1.0 || seconds > 7200.0) {
        std::fprintf(stderr, "rate must be 8000 or 16000 and seconds 1..7200, got %s and %s\n", argv[1], argv[3]);
        return 2;
    }
    const TwoDeviceCall call = MakeTwoDeviceCall(rate, ppm, 5, 120, seconds);
    const std::string folder = argv[4];
    return Write(folder + "/far.raw", call.far) && Write(folder + "/near.raw", call.near) ? 0 : 1;
}
