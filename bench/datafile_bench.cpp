// The data-file check of a 64 MiB Intel HEX file against plainly reading the same bytes, in one
// run: the window's check (CheckDataFile, which holds the file for the upload) and dlmx check
// (the same reader over the file in pieces, holding nothing) side by side. Beyond the read, the
// window's check costs what dlmx check costs.
// And a 20 MiB file of empty lines, refused at its first line: the check may cost no more than
// the read, in time and in memory (peak_bytes: the most the program held at once from operator
// new).
#include "bench/hexfile.h"
#include "bench/runbenchmarks.h"
#include "cli/datafilelint.h"
#include "files/datafile.h"
#include "files/fileio.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <new>
#include <unistd.h>

namespace {

std::atomic<std::size_t> g_heldBytes{0};
std::atomic<std::size_t> g_peakBytes{0};

} // namespace

// Counts what operator new hands out: reserving memory shows even when no page of it is touched.
void* operator new(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t held = g_heldBytes += malloc_usable_size(block);
    std::size_t peak = g_peakBytes;
    while (held > peak && !g_peakBytes.compare_exchange_weak(peak, held)) {
    }
    return block;
}

void operator delete(void* block) noexcept
{
    if (block != nullptr) {
        g_heldBytes -= malloc_usable_size(block);
        std::free(block);
    }
}

void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEmptyLinesSize = 20u << 20;

// The peak of held memory while body runs, beyond what was held before.
template <class Body> std::size_t PeakBytes(Body&& body)
{
    const std::size_t before = g_heldBytes;
    g_peakBytes = before;
    body();
    return g_peakBytes - before;
}

fs::path TemporaryFile(const char* suffix, const std::string& text)
{
    fs::path file =
        fs::temp_directory_path() / ("mmp-bench-" + std::to_string(::getpid()) + suffix);
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

using mmp::bench::HexFile;
using mmp::bench::ReadFile;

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

void DlmxCheck(benchmark::State& state)
{
    for (auto _ : state) {
        const mmp::DataFileLint lint = mmp::LintDataFile(HexFile());
        if (!lint.ok()) {
            state.SkipWithError("the generated file was refused");
        }
        benchmark::DoNotOptimize(lint.lineCount);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(HexFile())));
}

const fs::path& EmptyLinesFile()
{
    static const fs::path path = [] {
        fs::path file = TemporaryFile("-empty.hex", std::string(kEmptyLinesSize, '\n'));
        std::atexit([] { fs::remove(EmptyLinesFile()); });
        return file;
    }();
    return path;
}

void ReadEmptyLines(benchmark::State& state)
{
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = PeakBytes([] {
            std::string bytes = mmp::ReadFileBytes(EmptyLinesFile());
            benchmark::DoNotOptimize(bytes.data());
        });
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
}

void CheckEmptyLines(benchmark::State& state)
{
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = PeakBytes([&state] {
            const mmp::DataFileCheck check = mmp::CheckDataFile(EmptyLinesFile());
            if (check.fault != mmp::DataFileFault::BadLine || check.line != 1) {
                state.SkipWithError("the file was not refused at its first line");
            }
        });
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
}

BENCHMARK(ReadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CheckDataFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DlmxCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ReadEmptyLines)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(CheckEmptyLines)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    HexFile(); // made once, before anything is timed
    EmptyLinesFile();
    return RunBenchmarks(argc, argv);
}
