#pragma once
// The text form of the workout and swim models' trained coefficients (docs/WorkoutTier2.md): blank and '#'
// lines anywhere, a header "<name> 1", then one "<key> n1 ... nN" line a table, in a fixed order, every
// number finite and within a float (or, for a table of integers, whole and within its bounds). Each read
// answers false with a reason in error when the text is not so.
#include <array>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

class QJModelText {
public:
    explicit QJModelText(std::string_view text) : fLines{std::string(text)} {}

    bool header(const char* name, std::string& error);
    bool numbers(const char* key, float* values, std::size_t count, std::string& error);
    template <std::size_t N> bool numbers(const char* key, std::array<float, N>& values, std::string& error) {
        return numbers(key, values.data(), N, error);
    }
    bool integers(const char* key, int32_t* values, std::size_t count, int32_t lowest, int32_t highest,
                  std::string& error);
    // True when nothing but blank and '#' lines remains.
    bool end(std::string& error);

    // The text of the shipped resource `name` (PVResources); false with a reason when it cannot be read.
    static bool readResource(std::string_view name, std::string& path, std::string& text, std::string& error);

private:
    // The fields after the next line's key, which must be `key`.
    bool next(const char* key, std::istringstream& fields, std::string& error);
    bool finish(const char* key, std::istringstream& fields, std::string& error);

    std::istringstream fLines;
};
