// The conformance run as one self-contained HTML page: the table, then each test's trace with
// its bound.
#pragma once
#include <string>

#include "conformance/runner.h"

namespace conformance {
std::string ReportHtml(const SuiteRun& run);
}
