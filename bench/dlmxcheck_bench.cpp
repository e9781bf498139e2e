// dlmx check of a 64 MiB Intel HEX file beside plainly reading the same bytes, in one program
// so that both meet the same page cache: the check may cost at most 1.5 times reading the
// file, the read being the window's (ReadFileBytes: the whole file into memory), as in
// datafile_bench. ReadFileInPieces shows the floor under both: the bare copy out of the page
// cache into one reused buffer, the check's own read (files/fileio) with nothing done to it.
#include "bench/hexfile.h"
#include "bench/runbenchmarks.h"
#include "cli/datafilelint.h"
#include "files/fileio.h"

#include <benchmark/benchmark.h>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using mmp::bench::HexFile;
using mmp::bench::ReadFile;

void ReadFileInPieces(benchmark::State& state)
{
    for (auto _ : state) {
        std::size_t total = 0;
        mmp::ReadFileInPieces(HexFile(), std::size_t{1} << 20, [&total](std::string_view piece) {
            total += piece.size();
            benchmark::DoNotOptimize(piece.data());
        });
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(HexFile())));
}

void DlmxCheck(benchmark::State& state)
{
    for (auto _ : state) {
        const mmp::DataFileLint lint = mmp::LintDataFile(HexFile());
        if (!lint.ok() || !lint.warnings.empty()) {
            state.SkipWithError("the generated file was refused or warned about");
        }
        benchmark::DoNotOptimize(lint.lineCount);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(HexFile())));
}

BENCHMARK(ReadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ReadFileInPieces)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DlmxCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    HexFile(); // made once, before anything is timed
    return RunBenchmarks(argc, argv);
}
