#include "conformance/report.h"
namespace conformance {
std::string ReportHtml(const SuiteRun&) { return "<!doctype html>\n"; }
}
