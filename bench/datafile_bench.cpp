// The data-file check of a 64 MiB Intel HEX file against plainly reading the same bytes:
// the check may cost at most three times the read.
#include "files/datafile.h"
#include "files/fileio.h"
#include "record/paramblock.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 64u << 20;

// A file of valid shape: 16-byte data records, a line count that divides by 4 leaving 2.
const fs::path& HexFile()
{
    static const fs::path path = [] {
        fs::path file =
            fs::temp_directory_path() / ("mmp-bench-" + std::to_string(::getpid()) + ".hex");
        std::string text;
        text.reserve(kFileSize + 64);
        std::size_t lines = 0;
        for (unsigned address = 0; text.size() < kFileSize || lines % 4 != 2; ++lines) {
            text += ":10";
            for (int shift = 12; shift >= 0; shift -= 4) {
                text += mmp::HexDigit(static_cast<std::uint8_t>((address >> shift) & 15));
            }
            text += "00";
            for (unsigned i = 0; i < 34; ++i) {
                text += mmp::HexDigit(static_cast<std::uint8_t>((address * 7 + i) & 15));
            }
            text += "\r\n";
            address = (address + 16) & 0xFFFF;
        }
        std::ofstream(file, std::ios::binary) << text;
        std::atexit([] { fs::remove(HexFile()); });
        return file;
    }();
    return path;
}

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
