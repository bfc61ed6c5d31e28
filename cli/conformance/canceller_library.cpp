/*
 * Loads a canceller from a shared library and hands out its GetAECObject as a factory, and asks a
 * factory's canceller for its version text.
 */
#include "conformance/canceller_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include "interface/AECLIB.h"

namespace conformance {

CancellerLibrary::CancellerLibrary(const std::string& path)
{
    namespace fs = std::filesystem;
    // With an error code, a path that cannot be examined counts as no file instead of throwing a
    // filesystem error.
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        throw std::runtime_error("--canceller: '" + path + "' is not a file (a shared library exporting GetAECObject)");
    // A bare name would be looked up on the library path, not where the user points.
    const std::string file = fs::absolute(path, error).string();
    // RTLD_NOW makes unresolved functions fail here rather than in the middle of a run; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error("--canceller: cannot load '" + path + "': " + (why ? why : "unknown error"));
    }
    void* symbol = ::dlsym(handle_, "GetAECObject");
    // The destructor does not run when a constructor throws, so the handle is closed here.
    if (symbol == nullptr) {
        ::dlclose(handle_);
        throw std::runtime_error("--canceller: '" + path + "' does not export GetAECObject");
    }
    factory_ = reinterpret_cast<Factory>(symbol);
}

// Closing may unmap the code, so cancellers made by the factory must be released first.
CancellerLibrary::~CancellerLibrary()
{
    if (handle_ != nullptr)
        ::dlclose(handle_);
}

std::string CancellerVersion(Factory factory)
{
    AECLIB* instance = factory();
    if (instance == nullptr)
        return "unknown";
    // One zeroed byte more than the length passed on leaves room for a terminator after 256
    // characters.
    char text[257] = {};
    const bool known = instance->GetVersion(text, 256) == 0;
    instance->Release();
    return known && text[0] != '\0' ? std::string(text) : "unknown";
}

}  // namespace conformance
