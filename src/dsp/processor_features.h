// What the processor offers, for the stages that choose a vector form at run time.
#pragma once

// True on an x86 processor with AVX2, asked once per process.
bool ProcessorRunsAvx2();
