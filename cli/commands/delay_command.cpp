#include <cstdio>
#include <iostream>
#include <sstream>

#include "audio/audio_file.h"
#include "commands/commands.h"
#include "analysis/delay_estimate.h"
#include "common/errors.h"
#include "audio/frame_source.h"
#include "common/json.h"

int DelayCommand(const std::vector<std::string>& args)
{
    const ProcessOptions options = ParseProcessOptions(args, false);
    if (!options.out.empty())
        Fail(ExitCode::Usage, "delay writes no audio; -o is for the process command");
    if (options.far == "-" || options.near == "-")
        gExitOnSignal = 1;
    AudioReader farReader(options.far, options.raw);
    AudioReader nearReader(options.near, options.raw);
    for (const AudioReader* reader : {&farReader, &nearReader}) {
        const std::string name = reader->Path() == "-" ? "standard input" : reader->Path();
        if (reader->Rate() < 8000)
            Fail(ExitCode::Input, name + ": sample rate " + std::to_string(reader->Rate()) + " Hz is below 8000 Hz");
        if (reader->Frames() && *reader->Frames() == 0)
            Fail(ExitCode::Input, name + ": empty, no samples");
        if (reader->Channels() > 1 && options.channel > reader->Channels())
            Fail(ExitCode::Input, name + ": has " + std::to_string(reader->Channels()) + " channels, --channel " +
                                      std::to_string(options.channel) + " does not exist");
    }
    if (farReader.Rate() != nearReader.Rate())
        Fail(ExitCode::Input, options.far + " is at " + std::to_string(farReader.Rate()) + " Hz but " + options.near +
                                  " at " + std::to_string(nearReader.Rate()) + " Hz; both recordings must have the same rate");
    const int rate = ProcessingRate(nearReader.Rate());
    FrameSource far(farReader, farReader.Channels() == 1 ? 1 : options.channel, rate);
    FrameSource near(nearReader, nearReader.Channels() == 1 ? 1 : options.channel, rate);
    const size_t samples = static_cast<size_t>(kEstimateSeconds * rate);
    const std::span<const int16_t> farSamples = far.Peek(samples);
    const std::span<const int16_t> nearSamples = near.Peek(samples);
    if (farSamples.empty() || nearSamples.empty())
        Fail(ExitCode::Input, (farSamples.empty() ? options.far : options.near) + ": empty, no samples");
    const DelayEstimate e = EstimateDelay(farSamples, nearSamples, rate);

    if (!options.json.empty()) {
        Json json = {{"delayMs", JsonNumber(e.delayMs)},
                     {"confidence", JsonNumber(e.confidence)},
                     {"reliable", e.reliable},
                     {"activeSeconds", JsonNumber(e.activeSeconds)},
                     {"rate", rate}};
        if (!e.reliable)
            json["reason"] = e.reason;
        WriteTextFile(options.json, DumpJson(json));
        if (options.json == "-")
            return 0;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%.1f ms, confidence %.2f", e.delayMs, e.confidence);
    std::cout << line;
    if (!e.reliable)
        std::cout << " (unreliable: " << e.reason << ")";
    std::cout << "\n";
    return 0;
}
