#pragma once
// What BENCHMARK_MAIN() does, for the benchmarks whose main prepares something first (a file to
// read, a window to paint) so that it is never part of what is timed.

#include <benchmark/benchmark.h>

inline int RunBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
