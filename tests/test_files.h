// What the tests share of files and oracles: whole files in and out, a
// scratch folder, programs on the PATH, pseudo-random and numbered maps, the
// closed form of the shift, and what the tool prints.
#ifndef MAP_SHIFT_TESTS_TEST_FILES_H
#define MAP_SHIFT_TESTS_TEST_FILES_H

#include "engine/map_grid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace map_shift_test {

namespace fs = std::filesystem;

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

// A pseudo-random map of W x H cells, the same on every run.
inline std::string random_map(int width, int height)
{
    return random_bytes(2 * static_cast<std::size_t>(width) * height,
                        static_cast<std::uint32_t>(width * height));
}

// The shape and shift the engine works on.
inline void set_shape(std::int32_t width, std::int32_t height, std::int32_t sx, std::int32_t sy)
{
    max_x = width - 1;
    max_y = height - 1;
    shift_x = sx;
    shift_y = sy;
}

// The closed form: output cell (x, y) takes input cell ((x + sx) mod W,
// (y + sy) mod H), as an index.
inline std::int64_t closed_form_index(std::int64_t width, std::int64_t height, std::int64_t sx,
                                      std::int64_t sy, std::int64_t x, std::int64_t y)
{
    const std::int64_t col = ((x + sx) % width + width) % width;
    const std::int64_t row = ((y + sy) % height + height) % height;
    return col + row * width;
}

// A fresh folder for each test, removed after it.
class ScratchDir : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "map_shift_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

// Big-endian bytes of the given cells.
inline std::string cells(const std::vector<std::uint16_t> &values)
{
    std::string bytes;
    for (std::uint16_t v : values) {
        bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v & 0xFF);
    }
    return bytes;
}

// A map of W x H distinct cells.
inline std::string numbered_map(int width, int height)
{
    std::vector<std::uint16_t> values;
    values.reserve(static_cast<std::size_t>(width) * height);
    for (int i = 0; i < width * height; ++i) {
        values.push_back(static_cast<std::uint16_t>(0x0100 * i + 0x0A));
    }
    return cells(values);
}

// What the shift must produce, from the closed form on the file's bytes:
// output row y is input row (y + sy) mod H, rotated left by sx mod W cells.
inline std::string shifted(const std::string &bytes, int width, int height, int sx, int sy)
{
    const auto row = 2 * static_cast<std::size_t>(width);
    const auto split = 2 * static_cast<std::size_t>((sx % width + width) % width);
    std::string result;
    result.reserve(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::size_t from = static_cast<std::size_t>(((y + sy) % height + height) % height) * row;
        result.append(bytes, from + split, row - split).append(bytes, from, split);
    }
    return result;
}

const std::string banner_first_line = "Vorlan Map Shifter\n";
constexpr int banner_lines = 18;

// The banner as printed: 18 lines, the given ones empty, the paragraphs
// neither empty nor wider than 72 characters.
inline void expect_banner(const std::string &text)
{
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; number <= banner_lines; ++number) {
        ASSERT_TRUE(std::getline(lines, line)) << "banner ends at line " << number;
        if (number == 1) {
            EXPECT_EQ(line + "\n", banner_first_line);
        }
        else if (number == 2 || number == 4 || number == 9 || number == 14 || number == 18) {
            EXPECT_EQ(line, "") << "banner line " << number;
        }
        else {
            EXPECT_FALSE(line.empty()) << "banner line " << number;
            EXPECT_LE(line.size(), 72U) << "banner line " << number;
        }
    }
}

// The banner's bytes, taken from a run that prints nothing else.
inline std::string banner_of(const std::string &out)
{
    std::size_t end = 0;
    for (int i = 0; i < banner_lines && end != std::string::npos; ++i) {
        end = out.find('\n', end) + 1;
    }
    return out.substr(0, end);
}

inline std::string settings(const std::string &in, const std::string &out, int width, int height, int sx,
                            int sy)
{
    std::ostringstream s;
    s << "Input Map:   " << in << "\n"
      << "Output Map:  " << out << "\n"
      << "Map X:       " << width << "\n"
      << "Map Y:       " << height << "\n"
      << "Moving in X: " << sx << "\n"
      << "Moving in Y: " << sy << "\n"
      << "Working...\n";
    return s.str();
}

constexpr const char *load_failed = "There was an error during map initialization...\n";

// The path to `name` in a directory of PATH, or "".
inline std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        const fs::path candidate = fs::path(d.empty() ? "." : d) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

} // namespace map_shift_test

#endif
