#include "common/options.h"

#include <charconv>

#include "common/errors.h"

int ParseInt(const std::string& option, const std::string& text, int lo, int hi)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        Fail(ExitCode::Usage, option + ": '" + text + "' is not a whole number");
    if (value < lo || value > hi)
        Fail(ExitCode::Usage, option + ": " + text + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return value;
}

CommandLineOption SplitOption(const std::string& arg)
{
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos)
        return {arg.substr(0, eq), arg.substr(eq + 1)};
    return {arg, std::nullopt};
}

std::string OptionValue(const CommandLineOption& option, const std::vector<std::string>& args, size_t& i)
{
    if (option.inlineValue)
        return *option.inlineValue;
    if (i + 1 >= args.size())
        Fail(ExitCode::Usage, option.name + " needs a value");
    return args[++i];
}

ProcessOptions ParseProcessOptions(const std::vector<std::string>& args, bool needOutput)
{
    ProcessOptions options;
    std::optional<int> rawRate, rawChannels, rawSubtype;
    for (size_t i = 0; i < args.size(); ++i) {
        const CommandLineOption option = SplitOption(args[i]);
        const std::string& name = option.name;
        auto value = [&] { return OptionValue(option, args, i); };
        if (name == "--far") {
            options.far = value();
        } else if (name == "--near") {
            options.near = value();
        } else if (name == "-o" || name == "--output") {
            options.out = value();
        } else if (name == "--delay") {
            const std::string v = value();
            options.trackDelay = v == "track";
            if (v == "auto" || v == "track")
                options.delayMs.reset();
            else
                options.delayMs = ParseInt(name, v, 10, 1100);
        } else if (name == "--track" && !needOutput) {
            options.trackDelay = true;
        } else if (name == "--tag") {
            options.tag = ParseInt(name, value(), -32768, 32767);
        } else if (name == "--json") {
            options.json = value();
        } else if (name == "--report") {
            options.report = value();
        } else if (name == "-q" || name == "--quiet") {
            options.quiet = true;
        } else if (name == "--raw-rate") {
            rawRate = ParseInt(name, value(), 1, 768000);
        } else if (name == "--raw-channels") {
            rawChannels = ParseInt(name, value(), 1, 64);
        } else if (name == "--raw-format") {
            const std::string v = value();
            rawSubtype = RawSubtypeFromName(v);
            if (!rawSubtype)
                Fail(ExitCode::Usage, name + ": unknown sample format '" + v + "' (s8 u8 s16 s24 s32 f32 f64 alaw ulaw)");
        } else if (name == "--out-rate") {
            options.outRate = ParseInt(name, value(), 8000, 192000);
        } else if (name == "--out-type") {
            const std::string v = value();
            options.outType = OutputTypeFromName(v);
            if (!options.outType)
                Fail(ExitCode::Usage, name + ": unknown type '" + v + "' (wav flac aiff au raw)");
        } else if (name == "--channel") {
            options.channel = ParseInt(name, value(), 1, 64);
        } else {
            Fail(ExitCode::Usage, "unknown option '" + args[i] + "' (see echocancel --help)");
        }
    }
    if ((rawChannels || rawSubtype) && !rawRate)
        Fail(ExitCode::Usage, "--raw-format and --raw-channels need --raw-rate");
    if (rawRate) {
        RawFormat raw;
        raw.rate = *rawRate;
        raw.channels = rawChannels.value_or(1);
        raw.subtype = rawSubtype.value_or(SF_FORMAT_PCM_16);
        options.raw = raw;
    }
    if (options.far.empty())
        Fail(ExitCode::Usage, "missing --far FILE (the far-end recording, what the loudspeaker played)");
    if (options.near.empty())
        Fail(ExitCode::Usage, "missing --near FILE (the microphone recording)");
    if (needOutput && options.out.empty())
        Fail(ExitCode::Usage, "missing -o FILE (where the cancelled microphone signal goes)");
    if (options.far == "-" && options.near == "-")
        Fail(ExitCode::Usage, "only one of --far and --near can read standard input");
    return options;
}
