// A shared library without GetAECObject, for the tool's error on a library that is no canceller.
extern "C" __attribute__((visibility("default"))) int EchocancelNotACanceller() { return 0; }
