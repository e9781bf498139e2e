#pragma once
// A large Intel HEX data file for the benchmarks, made once per run in the temporary folder and
// removed at exit: 16-byte data records with their right checksums, an end-of-file record
// last, and a line count that divides by 4 leaving 2, so that every check accepts it.

#include "files/fileio.h"
#include "record/paramblock.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace mmp::bench {

inline constexpr std::size_t kHexFileSize = 64u << 20;

inline void AppendByte(std::string& text, unsigned byte, unsigned& sum)
{
    text += HexDigit(static_cast<std::uint8_t>(byte >> 4 & 15));
    text += HexDigit(static_cast<std::uint8_t>(byte & 15));
    sum += byte;
}

inline const std::filesystem::path& HexFile()
{
    static const std::filesystem::path path = [] {
        std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("mmp-bench-" + std::to_string(::getpid()) + ".hex");
        std::string text;
        text.reserve(kHexFileSize + 64);
        std::size_t lines = 0;
        for (unsigned address = 0; text.size() < kHexFileSize || lines % 4 != 1; ++lines) {
            unsigned sum = 0;
            text += ':';
            AppendByte(text, 16, sum);
            AppendByte(text, address >> 8, sum);
            AppendByte(text, address & 0xFF, sum);
            AppendByte(text, 0, sum);
            for (unsigned i = 0; i < 16; ++i) {
                AppendByte(text, (address * 7 + i * 13) & 0xFF, sum);
            }
            unsigned ignored = 0;
            AppendByte(text, (256 - sum % 256) % 256, ignored);
            text += "\r\n";
            address = (address + 16) & 0xFFFF;
        }
        text += ":00000001FF\r\n";
        std::ofstream(file, std::ios::binary) << text;
        std::atexit([] { std::filesystem::remove(HexFile()); });
        return file;
    }();
    return path;
}

// The baseline the checks are measured against: reading the file as the tool does.
inline void ReadFile(benchmark::State& state)
{
    for (auto _ : state) {
        std::string bytes = ReadFileBytes(HexFile());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(HexFile())));
}

} // namespace mmp::bench
