/*
 * Turns a row's result into text and back, so that a worker process can hand it to the batch
 * through a pipe. EncodeResult and DecodeResult share only the key words, so a key added to one
 * must be added to the other. RunRows collects the whole text first and then decodes it in one go.
 */
#include "batch/wire.h"

#include <algorithm>
#include <sstream>

namespace {

// A newline inside an error or a note would begin a line of its own: "a\nend" would be read back
// as a finished report.
std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

std::string EncodeResult(const RowResult& r)
{
    std::ostringstream out;
    // 17 significant digits bring a double back exactly: 0.1 travels as 0.10000000000000001 and
    // reads as 0.1 again.
    out.precision(17);
    out << "exit " << r.exitCode << "\n"
        << "error " << OneLine(r.error) << "\n"
        << "delay " << r.delayMs << " " << (r.delayAutomatic ? 1 : 0) << "\n"
        << "duration " << r.durationSeconds << "\n"
        << "wall " << r.wallSeconds << "\n"
        << "farOnly " << r.farOnlySeconds << "\n"
        << "passThrough " << r.passThroughSeconds << "\n"
        << "suppression " << r.suppressionShare << "\n"
        << "filterEnergy " << r.filterEnergy << "\n";
    // Without a figure the line is left out, and the decoder then leaves attenuationDb as it was.
    if (r.attenuationDb)
        out << "attenuation " << *r.attenuationDb << "\n";
    for (const std::string& note : r.notes)
        out << "note " << OneLine(note) << "\n";
    out << "end\n";
    return out.str();
}

bool DecodeResult(const std::string& text, RowResult& r)
{
    std::istringstream in(text);
    std::string line;
    bool complete = false;
    while (std::getline(in, line)) {
        // Splits at the first space only, so "note a b" gives the key "note" and the text "a b". A
        // line with no space, such as "end", is all key.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::istringstream value(rest);
        if (key == "exit") {
            value >> r.exitCode;
        } else if (key == "error") {
            r.error = rest;
        } else if (key == "delay") {
            int automatic = 0;
            value >> r.delayMs >> automatic;
            r.delayAutomatic = automatic != 0;
        } else if (key == "duration") {
            value >> r.durationSeconds;
        } else if (key == "wall") {
            value >> r.wallSeconds;
        } else if (key == "farOnly") {
            value >> r.farOnlySeconds;
        } else if (key == "passThrough") {
            value >> r.passThroughSeconds;
        } else if (key == "suppression") {
            value >> r.suppressionShare;
        } else if (key == "filterEnergy") {
            value >> r.filterEnergy;
        } else if (key == "attenuation") {
            double db = 0;
            value >> db;
            r.attenuationDb = db;
        } else if (key == "note") {
            r.notes.push_back(rest);
        } else if (key == "end") {
            complete = true;
        }
    }
    // On false, r may already hold some of the figures; RunRows resets it before use.
    return complete;
}
