// A worker's report of its row to the batch: one "key value" line per figure, numbers exact,
// strings on one line, "end" last.
#pragma once
#include <string>

#include "batch/batch_run.h"

std::string EncodeResult(const RowResult& r);
// False when the report is incomplete (the worker died before its end).
bool DecodeResult(const std::string& text, RowResult& r);
