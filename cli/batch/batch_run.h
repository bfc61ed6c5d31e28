// What a batch run is asked to do and what each of its rows did.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The batch command's options, checked.
struct BatchOptions {
    std::string manifest;
    int jobs = 1;
    std::string json;
    int tag = 1;
    int channel = 0, farChannel = 0, nearChannel = 0;
    bool quiet = false;
    bool verbose = false;  // each row's delay, length, time and notes as it finishes
    int shardIndex = 1, shardCount = 1;  // this machine's share: rows k with k % count == index - 1
};

// What one row did, as the worker reports it.
struct RowResult {
    bool ran = false;
    int exitCode = 0;
    std::string error;
    int delayMs = 0;
    bool delayAutomatic = false;
    double durationSeconds = 0;
    double wallSeconds = 0;
    std::optional<double> attenuationDb;
    double farOnlySeconds = 0;
    double passThroughSeconds = 0;
    double suppressionShare = 0;
    double filterEnergy = 0;
    std::vector<std::string> notes;
};

// The run as a whole: rows that succeeded and failed, the audio processed and the time it took.
struct Totals {
    size_t ok = 0, failed = 0;
    double durationSeconds = 0, wallSeconds = 0;
};
