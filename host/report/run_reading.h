// Reading a saved run back for the report: the members it draws from and its bins as gathered.
#pragma once
#include <string>
#include <vector>

#include "analysis/summary.h"
#include "files/json.h"

// Text as the page shows it: a name or a reason longer than a page line can hold keeps its start
// and its end, and says how much was left out between them.
std::string Shown(const std::string& text);

// The numbers of a JSON array (NaN for null); empty when absent.
std::vector<double> Numbers(const Json* array);
// The member, or CliError(Input) naming it.
const Json& Need(const Json& parent, const char* key);
// Bins as saved: raw sums, so they regroup exactly as they were gathered.
std::vector<StatsBin> ReadBins(const Json& report);
// Adjacent bins merged so that at most `most` remain.
std::vector<StatsBin> Regroup(const std::vector<StatsBin>& bins, size_t most);
double Share(int part, int whole);
