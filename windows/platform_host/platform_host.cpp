// A host built the way an existing Windows host is: by a compiler for the platform's own C++ ABI
// (clang for *-pc-windows-msvc, linked by lld-link), with no SDK and no C or C++ runtime, only the
// few KERNEL32 functions declared below. It includes the library's AECLIB.h, loads echocancel.dll,
// calls every operation through the class as such a compiler lays the calls out (on 32-bit x86
// thiscall: this in ECX, the callee pops its arguments), checks the result codes and that the stack
// pointer is where it was after every call, then processes a recorded call and writes the output.
//
//   platform_host.exe DLL RATE FAR NEAR OUT     loads DLL with LoadLibraryA
//   platform_host_import.exe RATE FAR NEAR OUT  linked against echocancel.lib
//
// FAR and NEAR are 16-bit little-endian PCM; the host follows the schedule of windows/test_host.cpp
// (delay 1200 ms in frames 700..709, tag 0 on every 97th frame from 13), so OUT must equal that host's
// output from the Linux library. Exit code 0 when everything held, 1 at the first failure (named on
// standard output).
#include "AECLIB.h"

#include <stddef.h>
#include <stdint.h>

extern "C" {
// KERNEL32, as its import library (platform_host/kernel32.def) names it.
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) void* __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) void* __stdcall CreateFileA(const char* name, uint32_t access, uint32_t share, void* security,
                                                  uint32_t disposition, uint32_t flags, void* templateFile);
__declspec(dllimport) int __stdcall ReadFile(void* file, void* buffer, uint32_t size, uint32_t* done, void* overlapped);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* buffer, uint32_t size, uint32_t* done,
                                              void* overlapped);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(uint32_t code);

// What the compiler expects of a runtime: the marker that floating point is used, and the two
// block functions it may call for copies and fills.
int _fltused = 0;
void* memset(void* target, int value, size_t count)
{
    volatile unsigned char* p = static_cast<unsigned char*>(target);
    while (count-- > 0)
        *p++ = static_cast<unsigned char>(value);
    return target;
}
void* memcpy(void* target, const void* source, size_t count)
{
    volatile unsigned char* p = static_cast<unsigned char*>(target);
    const unsigned char* q = static_cast<const unsigned char*>(source);
    while (count-- > 0)
        *p++ = *q++;
    return target;
}
}

namespace {

constexpr uint32_t kStdOutput = static_cast<uint32_t>(-11);
constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
constexpr uint32_t kOpenExisting = 3, kCreateAlways = 2, kShareRead = 1, kNormalFile = 0x80;
void* const kInvalidHandle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// ---- Output ----------------------------------------------------------------------------------------

size_t Length(const char* text)
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

void Write(const char* text)
{
    uint32_t done = 0;
    WriteFile(GetStdHandle(kStdOutput), text, static_cast<uint32_t>(Length(text)), &done, nullptr);
}

void WriteNumber(long value)
{
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = 0;
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--p = '-';
    Write(p);
}

// The double as C's "%a" writes it (normal numbers and zero), so that the line compares as text with
// the Linux host's.
void WriteHexDouble(double value)
{
    uint32_t words[2];
    memcpy(words, &value, sizeof words);
    const uint32_t high = words[1], low = words[0];
    if (high >> 31)
        Write("-");
    const int biased = static_cast<int>((high >> 20) & 0x7FF);
    if (biased == 0 && (high & 0xFFFFF) == 0 && low == 0) {
        Write("0x0p+0");
        return;
    }
    char text[32] = "0x1";
    char* p = text + 3;
    char digits[13];
    for (int i = 0; i < 5; ++i)
        digits[i] = "0123456789abcdef"[(high >> (16 - 4 * i)) & 0xF];
    for (int i = 0; i < 8; ++i)
        digits[5 + i] = "0123456789abcdef"[(low >> (28 - 4 * i)) & 0xF];
    int used = 13;
    while (used > 0 && digits[used - 1] == '0')
        --used;
    if (used > 0) {
        *p++ = '.';
        for (int i = 0; i < used; ++i)
            *p++ = digits[i];
    }
    *p++ = 'p';
    *p = 0;
    Write(text);
    const int exponent = biased - 1023;
    if (exponent >= 0)
        Write("+");
    WriteNumber(exponent);
}

[[noreturn]] void Fail(const char* what)
{
    Write("platform host: FAILED: ");
    Write(what);
    Write("\n");
    ExitProcess(1);
}

void Expect(bool condition, const char* what)
{
    if (!condition)
        Fail(what);
}

// ---- The stack pointer around a call -----------------------------------------------------------------
// Read in the caller's own frame, right before and after the call: a callee that pops the wrong
// number of bytes (or none, as a cdecl member would) leaves it moved. A macro, because a helper
// function's own epilogue would put the stack pointer back and hide the fault.

[[gnu::always_inline]] inline uintptr_t StackPointer()
{
    uintptr_t sp;
#if defined(__x86_64__)
    __asm__ volatile("movq %%rsp, %0" : "=r"(sp) : : "memory");
#else
    __asm__ volatile("movl %%esp, %0" : "=r"(sp) : : "memory");
#endif
    return sp;
}

[[noreturn]] void FailStack(const char* operation, uintptr_t before, uintptr_t after)
{
    Write("platform host: FAILED: the stack pointer moved by ");
    WriteNumber(static_cast<long>(after - before));
    Write(" bytes across ");
    Write(operation);
    Write(" (the library does not use the platform's convention for member functions)\n");
    ExitProcess(1);
}

#define BALANCED_CALL(result, operation, call)                                       \
    do {                                                                             \
        const uintptr_t spBefore = StackPointer();                                   \
        result = (call);                                                             \
        const uintptr_t spAfter = StackPointer();                                    \
        if (spAfter != spBefore)                                                     \
            FailStack(operation, spBefore, spAfter);                                 \
    } while (0)

// ---- Command line and files ------------------------------------------------------------------------

constexpr int kMaxArgs = 8;

// Splits the command line as the runtime would for simple cases: blanks separate, double quotes group.
int SplitCommandLine(char* line, char** args)
{
    int count = 0;
    char* p = line;
    while (*p != 0 && count < kMaxArgs) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == 0)
            break;
        const bool quoted = *p == '"';
        if (quoted)
            ++p;
        args[count++] = p;
        while (*p != 0 && (quoted ? *p != '"' : (*p != ' ' && *p != '\t')))
            ++p;
        if (*p != 0)
            *p++ = 0;
    }
    return count;
}

bool Equal(const char* a, const char* b)
{
    while (*a != 0 && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// Recordings of up to 30 s at 16000 Hz; static, so that neither stack nor heap is needed.
constexpr size_t kMaxSamples = 30 * 16000;
int16_t farSignal[kMaxSamples], nearSignal[kMaxSamples], outSignal[kMaxSamples];
unsigned char fileBytes[2 * kMaxSamples + 1];

size_t ReadPcm(const char* path, int16_t* samples)
{
    void* file = CreateFileA(path, kGenericRead, kShareRead, nullptr, kOpenExisting, kNormalFile, nullptr);
    if (file == kInvalidHandle)
        Fail("cannot open a recording");
    size_t size = 0;
    uint32_t done = 0;
    while (size < sizeof fileBytes &&
           ReadFile(file, fileBytes + size, static_cast<uint32_t>(sizeof fileBytes - size), &done, nullptr) && done > 0)
        size += done;
    CloseHandle(file);
    Expect(size < sizeof fileBytes, "a recording is longer than 30 s at 16000 Hz");
    for (size_t i = 0; i < size / 2; ++i)
        samples[i] = static_cast<int16_t>(fileBytes[2 * i] | fileBytes[2 * i + 1] << 8);
    return size / 2;
}

void WritePcm(const char* path, const int16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const auto u = static_cast<uint16_t>(samples[i]);
        fileBytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
        fileBytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    void* file = CreateFileA(path, kGenericWrite, 0, nullptr, kCreateAlways, kNormalFile, nullptr);
    if (file == kInvalidHandle)
        Fail("cannot create the output file");
    uint32_t done = 0;
    const bool written = WriteFile(file, fileBytes, static_cast<uint32_t>(2 * count), &done, nullptr) && done == 2 * count;
    CloseHandle(file);
    Expect(written, "cannot write the output file");
}

// ---- The interface -----------------------------------------------------------------------------------

using Factory = AECLIB* (*)();

const char kVersion[] = "AEC FLOAT PC 0.3.6";

bool SameText(const char* a, const char* b, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// One instance through all six operations, each call checked for its result and the stack pointer.
void CheckInterface(Factory factory, int16_t rate)
{
    AECLIB* aec = factory();
    Expect(aec != nullptr, "GetAECObject returned null");
    int32_t r = 0;
    int16_t r16 = 0;

    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    BALANCED_CALL(r, "GetVersion", aec->GetVersion(buffer, 17));
    Expect(r == -1 && buffer[0] == 'x', "GetVersion with length 17 returns -1 and writes nothing");
    BALANCED_CALL(r, "GetVersion", aec->GetVersion(buffer, 18));
    Expect(r == 0 && SameText(buffer, kVersion, sizeof kVersion) && buffer[19] == 'x',
           "GetVersion with length 18 writes the 18 characters and one zero byte");

    float energy = -1.0f;
    BALANCED_CALL(r16, "GetFilterEnergy", aec->GetFilterEnergy(&energy));
    Expect(r16 == 0 && energy == 0.0f, "GetFilterEnergy before Init gives 0");

    const int16_t badRates[] = {0, 100, -8000, 11025};
    for (const int16_t bad : badRates) {
        BALANCED_CALL(r, "Init", aec->Init(bad));
        Expect(r == -1, "Init refuses a rate other than 8000 and 16000");
    }
    BALANCED_CALL(r, "Init", aec->Init(rate));
    Expect(r == 0, "Init with the recording's rate returns 0");
    BALANCED_CALL(r16, "GetFilterEnergy", aec->GetFilterEnergy(&energy));
    Expect(r16 == 0 && energy == 0.01f, "GetFilterEnergy right after Init gives 0.01f");

    const int16_t length = static_cast<int16_t>(rate / 100);
    static int16_t frame[160], out[160];
    for (int16_t i = 0; i < length; ++i)
        out[i] = 7;
    BALANCED_CALL(r, "PutFarEnd", aec->PutFarEnd(frame, static_cast<int16_t>(length - 1), 1));
    Expect(r == -1, "PutFarEnd refuses a short frame");
    BALANCED_CALL(r, "PutFarEnd", aec->PutFarEnd(nullptr, length, 1));
    Expect(r == -1, "PutFarEnd refuses a null frame");
    BALANCED_CALL(r, "ProcessNearEnd", aec->ProcessNearEnd(frame, out, static_cast<int16_t>(length - 1), 40));
    Expect(r == -1 && out[0] == 7, "ProcessNearEnd refuses a short frame and writes nothing");
    const int16_t delays[] = {40, 5, 1200, 1100, 10};
    const int32_t results[] = {0, -2, -2, 0, 0};
    for (int i = 0; i < 5; ++i) {
        BALANCED_CALL(r, "PutFarEnd", aec->PutFarEnd(frame, length, static_cast<int16_t>(i % 2)));
        Expect(r == 0, "PutFarEnd takes a whole frame");
        BALANCED_CALL(r, "ProcessNearEnd", aec->ProcessNearEnd(frame, out, length, delays[i]));
        Expect(r == results[i], "ProcessNearEnd returns 0 for delays within 10..1100 ms and -2 outside");
    }
    BALANCED_CALL(r16, "Release", aec->Release());
    Expect(r16 == 0, "Release returns 0");

    Write("interface ok at ");
    WriteNumber(rate);
    Write(" Hz: version \"");
    Write(kVersion);
    Write("\", result codes, stack pointer unchanged across all six operations\n");
}

int16_t ReportedDelay(size_t frame) { return frame >= 700 && frame < 710 ? 1200 : 60; }
int16_t FarTag(size_t frame) { return frame % 97 == 13 ? 0 : 1; }

void Process(Factory factory, int16_t rate, const char* farPath, const char* nearPath, const char* outPath)
{
    const size_t farCount = ReadPcm(farPath, farSignal);
    const size_t nearCount = ReadPcm(nearPath, nearSignal);
    const size_t length = static_cast<size_t>(rate / 100);
    Expect(farCount == nearCount && nearCount % length == 0,
           "far and near recordings must hold the same whole number of frames");

    AECLIB* aec = factory();
    Expect(aec != nullptr, "GetAECObject returned null");
    int32_t r = 0;
    int16_t r16 = 0;
    BALANCED_CALL(r, "Init", aec->Init(rate));
    Expect(r == 0, "Init");
    for (size_t f = 0; f * length < nearCount; ++f) {
        const int16_t delay = ReportedDelay(f);
        BALANCED_CALL(r, "PutFarEnd", aec->PutFarEnd(&farSignal[f * length], static_cast<int16_t>(length), FarTag(f)));
        Expect(r == 0, "PutFarEnd during the call");
        BALANCED_CALL(r, "ProcessNearEnd",
                      aec->ProcessNearEnd(&nearSignal[f * length], &outSignal[f * length], static_cast<int16_t>(length), delay));
        Expect(r == (delay > 1100 ? -2 : 0), "ProcessNearEnd result during the call");
    }
    float energy = 0.0f;
    BALANCED_CALL(r16, "GetFilterEnergy", aec->GetFilterEnergy(&energy));
    Expect(r16 == 0, "GetFilterEnergy returns 0");
    BALANCED_CALL(r16, "Release", aec->Release());
    Expect(r16 == 0, "Release returns 0");
    WritePcm(outPath, outSignal, nearCount);
    Write("processed ");
    WriteNumber(static_cast<long>(nearCount / length));
    Write(" frames at ");
    WriteNumber(rate);
    Write(" Hz, filter energy ");
    WriteHexDouble(static_cast<double>(energy));
    Write("\n");
}

int16_t ParseRate(const char* text)
{
    if (Equal(text, "8000"))
        return 8000;
    if (Equal(text, "16000"))
        return 16000;
    Fail("the rate must be 8000 or 16000");
}

#if defined(PLATFORM_HOST_IMPORT)
Factory LinkedFactory() { return &GetAECObject; }
#else
void* library = nullptr;
Factory LoadedFactory(const char* path)
{
    library = LoadLibraryA(path);
    if (library == nullptr)
        Fail("LoadLibraryA cannot load the library");
    void* symbol = GetProcAddress(library, "GetAECObject");
    if (symbol == nullptr)
        Fail("GetAECObject is not exported under its bare name");
    Factory factory;
    memcpy(&factory, &symbol, sizeof factory);
    return factory;
}
#endif

}  // namespace

extern "C" void HostEntry()
{
    char* args[kMaxArgs];
    const int count = SplitCommandLine(GetCommandLineA(), args);
#if defined(PLATFORM_HOST_IMPORT)
    if (count != 5)
        Fail("usage: platform_host_import.exe RATE FAR NEAR OUT");
    const Factory factory = LinkedFactory();
    char** rest = args + 1;
#else
    if (count != 6)
        Fail("usage: platform_host.exe DLL RATE FAR NEAR OUT");
    const Factory factory = LoadedFactory(args[1]);
    char** rest = args + 2;
#endif
    const int16_t rate = ParseRate(rest[0]);
    CheckInterface(factory, rate);
    Process(factory, rate, rest[1], rest[2], rest[3]);
#if !defined(PLATFORM_HOST_IMPORT)
    FreeLibrary(library);
#endif
    ExitProcess(0);
}
