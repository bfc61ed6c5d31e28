// The conformance command's help: usage, then every test with its requirement and its source.
#pragma once
#include <string>

namespace conformance {
std::string HelpText();
}
