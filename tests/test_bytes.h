// Files and byte strings for the tests: whole files in and out, and
// pseudo-random maps that are the same on every run.
#ifndef MAP_SHIFT_TESTS_TEST_BYTES_H
#define MAP_SHIFT_TESTS_TEST_BYTES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace map_shift_test {

inline std::string read_file(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(std::size_t count, std::uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    std::string bytes(count, '\0');
    for (char &b : bytes) {
        b = static_cast<char>(rng());
    }
    return bytes;
}

} // namespace map_shift_test

#endif
