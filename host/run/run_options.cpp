/*
 * Picks one input's channel: the file's own option wins when above 0, otherwise --channel does,
 * whose 0 mixes down.
 */
#include "run/run_options.h"

ChannelPick FarChannelPick(const ProcessOptions& options)
{
    if (options.farChannel > 0)
        return {options.farChannel, "--far-channel"};
    return {options.channel, "--channel"};
}

ChannelPick NearChannelPick(const ProcessOptions& options)
{
    if (options.nearChannel > 0)
        return {options.nearChannel, "--near-channel"};
    return {options.channel, "--channel"};
}
