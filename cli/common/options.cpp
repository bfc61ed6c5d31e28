/*
 * Takes a run's options as plain strings and turns them into typed settings. AddProcessOptions
 * ties each option to a field of ProcessArguments; once the command line has filled those,
 * CheckProcessOptions converts and checks them and returns a ProcessOptions. An empty string
 * counts as not given, and the setting then keeps its default. The first bad value ends the check
 * through Fail.
 */
#include "common/options.h"

#include "files/errors.h"
#include "policy/delay_policy.h"

// given.track is not bound here, so it stays false unless the caller sets it.
void AddProcessOptions(CLI::App& command, ProcessArguments& given)
{
    AddValue(command, "--far", given.far);
    AddValue(command, "--near", given.near);
    AddValue(command, "-o,--output", given.out);
    AddValue(command, "--delay", given.delay);
    AddValue(command, "--tag", given.tag);
    AddValue(command, "--drift", given.drift);
    AddValue(command, "--json", given.json);
    AddValue(command, "--report", given.report);
    AddValue(command, "--raw-rate", given.rawRate);
    AddValue(command, "--raw-format", given.rawFormat);
    AddValue(command, "--raw-channels", given.rawChannels);
    AddValue(command, "--raw-endian", given.rawEndian);
    AddValue(command, "--out-rate", given.outRate);
    AddValue(command, "--out-type", given.outType);
    AddValue(command, "--channel", given.channel);
    AddValue(command, "--far-channel", given.farChannel);
    AddValue(command, "--near-channel", given.nearChannel);
    AddVerbosity(command, given.quiet, given.verbose);
}

// Values are checked before the required files, so a malformed number is reported even when --far
// is missing too.
ProcessOptions CheckProcessOptions(const ProcessArguments& given, bool needOutput)
{
    ProcessOptions options;
    options.far = given.far;
    options.near = given.near;
    options.out = given.out;
    options.json = given.json;
    options.report = given.report;
    options.quiet = given.quiet;
    options.verbose = given.verbose;
    options.trackDelay = given.track || given.delay == "track";
    // Nothing, "auto" and "track" all leave delayMs untouched; other text must be a whole number
    // of milliseconds within the canceller's limits.
    if (!given.delay.empty() && given.delay != "auto" && given.delay != "track")
        options.delayMs = ParseInt("--delay", given.delay, kAecMinDelayMs, kAecMaxDelayMs);
    if (!given.drift.empty() && given.drift != "auto" && given.drift != "off")
        Fail(ExitCode::Usage, "--drift: '" + given.drift + "' is neither auto nor off");
    // Only "off" turns compensation off; an option not given acts like "auto".
    options.compensateDrift = given.drift != "off";
    CheckTagAndChannels(given, options);
    if (!given.outRate.empty())
        options.outRate = ParseInt("--out-rate", given.outRate, 8000, 192000);
    if (!given.outType.empty()) {
        options.outType = OutputTypeFromName(given.outType);
        if (!options.outType)
            Fail(ExitCode::Usage, "--out-type: unknown type '" + given.outType + "' (wav flac ogg opus mp3 aiff au raw, or another extension libsndfile writes)");
    }

    // The raw settings stay optional until the rate is known, so that one given without --raw-rate
    // can be told from a default and refused.
    std::optional<int> rawSubtype;
    if (!given.rawFormat.empty()) {
        rawSubtype = RawSubtypeFromName(given.rawFormat);
        if (!rawSubtype)
            Fail(ExitCode::Usage, "--raw-format: unknown sample format '" + given.rawFormat +
                                      "' (s8 u8 s16 s24 s32 f32 f64 alaw ulaw)");
    }
    const std::optional<int> rawChannels =
        given.rawChannels.empty() ? std::nullopt : std::optional(ParseInt("--raw-channels", given.rawChannels, 1, 64));
    std::optional<int> rawEndian;
    if (given.rawEndian == "little")
        rawEndian = SF_ENDIAN_LITTLE;
    else if (given.rawEndian == "big")
        rawEndian = SF_ENDIAN_BIG;
    else if (!given.rawEndian.empty())
        Fail(ExitCode::Usage, "--raw-endian: '" + given.rawEndian + "' is neither little nor big");
    if ((rawChannels || rawSubtype || rawEndian) && given.rawRate.empty())
        Fail(ExitCode::Usage, "--raw-format, --raw-channels and --raw-endian need --raw-rate");
    // The rate alone makes the input raw: "--raw-rate 8000" with nothing else gives one channel of
    // 16-bit little-endian PCM at 8000 Hz.
    if (!given.rawRate.empty()) {
        RawFormat raw;
        raw.rate = ParseInt("--raw-rate", given.rawRate, 1, 768000);
        raw.channels = rawChannels.value_or(1);
        raw.subtype = rawSubtype.value_or(SF_FORMAT_PCM_16);
        raw.endian = rawEndian.value_or(SF_ENDIAN_LITTLE);
        options.raw = raw;
    }

    if (options.far.empty())
        Fail(ExitCode::Usage, "missing --far FILE (the far-end recording, what the loudspeaker played)");
    if (options.near.empty())
        Fail(ExitCode::Usage, "missing --near FILE (the microphone recording)");
    // A caller that writes no audio passes needOutput as false and may leave -o out.
    if (needOutput && options.out.empty())
        Fail(ExitCode::Usage, "missing -o FILE (where the cancelled microphone signal goes)");
    // Standard input is a single stream and cannot supply two separate recordings.
    if (options.far == "-" && options.near == "-")
        Fail(ExitCode::Usage, "only one of --far and --near can read standard input");
    return options;
}
