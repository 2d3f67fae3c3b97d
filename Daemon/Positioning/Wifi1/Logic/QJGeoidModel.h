#pragma once
// QJGeoidModel: the geoid undulation from the 10 by 10 degree geoid grid, as the Wi-Fi logic stamps it
// on a published fix. A stand-in until the baseband GPS components are built: the grid is read once from
// the resource "GPS/DMA10by10Geoid.txt" (19 rows from 90 N to 90 S, 36 columns from 0 E eastwards, metres),
// and without that file every query answers false. Any thread.
class QJGeoidModel {
public:
    // False for a latitude outside [-90, 90], a longitude outside [-180, 360], or no grid.
    static bool getUndulationFromDefenseMappingAgency10by10Geoid(double latitude, double longitude,
                                                                 float& undulation);
};
