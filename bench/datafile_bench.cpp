// The data-file check of a 64 MiB Intel HEX file against plainly reading the same bytes:
// the check may cost at most three times the read.
#include "bench/hexfile.h"
#include "files/datafile.h"
#include "files/fileio.h"

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

using mmp::bench::HexFile;

void ReadFile(benchmark::State& state)
{
    for (auto _ : state) {
        std::string bytes = mmp::ReadFileBytes(HexFile());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(HexFile())));
}

void CheckDataFile(benchmark::State& state)
{
    for (auto _ : state) {
        mmp::DataFileCheck check = mmp::CheckDataFile(HexFile());
        if (!check.ok()) {
            state.SkipWithError("the generated file was refused");
        }
        benchmark::DoNotOptimize(check.records->size());
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(HexFile())));
}

BENCHMARK(ReadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CheckDataFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    HexFile(); // made once, before anything is timed
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
