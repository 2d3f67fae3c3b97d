#pragma once
// QJGeoidModel: the geoid undulation (height of the geoid above the WGS 84 ellipsoid, metres) from the
// Defense Mapping Agency's 10 by 10 degree geoid height grid for WGS 84, interpolated bilinearly.
//
// The grid is the resource "GPS/DMA10by10Geoid.txt": 19 rows of 36 whole metres, row r at latitude
// 90 - 10 r (row 0 at 90 N), column c at longitude -180 + 10 c (column 0 at 180 W). It is read on first
// use and again whenever the resources folder changes; without a readable grid every query fails. Any
// thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

class QJGeoidModel {
public:
    static constexpr int kRows = 19;
    static constexpr int kColumns = 36;
    static constexpr int kSize = kRows * kColumns;

    // Latitude and longitude in degrees; undulation is 0 on every failure.
    static bool getUndulationFromDefenseMappingAgency10by10Geoid(double latitude, double longitude,
                                                                 float& undulation);
    using Grid = std::array<int8_t, kSize>;
    // The grid of a grid file's text: exactly 684 whole numbers from -128 to 127, separated by white space;
    // none for anything else (with a fault line).
    static std::optional<Grid> parseGrid(std::string_view text);
    // Guards every read of the grid: false, with a fault line, for an index outside it.
    static bool _static_check_dma_index(int index);
};
