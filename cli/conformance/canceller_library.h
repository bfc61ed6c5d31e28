// Another canceller behind the same interface, loaded from a shared library that exports
// GetAECObject: the suite drives it exactly as it drives the linked one.
#pragma once
#include <string>

#include "conformance/harness.h"

namespace conformance {

class CancellerLibrary {
public:
    // Throws std::runtime_error naming the file when it cannot be loaded or lacks GetAECObject.
    explicit CancellerLibrary(const std::string& path);
    ~CancellerLibrary();
    CancellerLibrary(const CancellerLibrary&) = delete;
    CancellerLibrary& operator=(const CancellerLibrary&) = delete;

    Factory factory() const { return factory_; }

private:
    void* handle_ = nullptr;
    Factory factory_ = nullptr;
};

// The version text of the canceller a factory makes ("unknown" if it gives none).
std::string CancellerVersion(Factory factory);

}  // namespace conformance
