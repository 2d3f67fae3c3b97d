#pragma once
// The World Magnetic Model: the Earth's main field at a position, altitude and date from a published
// coefficient file ("WMM.dat", the published WMM.COF text format). Free functions over process-wide
// state, in single precision as the published reference routine computes; E0000 loads (any entry but 1)
// and evaluates (entry 1), declinationCalc wraps both and answers the field in microtesla and degrees.
// Not re-entrant: only the geomagnetic model provider's silo calls it.

// The field at one place and date: intensities in microtesla, angles in degrees.
struct GeomagneticData {
    float north = 0;
    float east = 0;
    float down = 0;
    float total = 0;
    float horizontal = 0;
    float declination = 0;
    float inclination = 0;
};

// Sets the coefficient file's path and clears the file-error flag. A path of more than 255 characters
// is refused (a cut path could name another file): the path becomes empty and the flag is set.
void QJGeomagneticModelSetDataFilePath(const char* path);
// Non-zero after the file could not be opened or a date lay outside the model's span, until the path is
// set again.
int QJGeomagneticModelGetFileError();

// Entry 1: evaluates the loaded model at altitude (km above the ellipsoid), geodetic latitude and
// longitude (degrees) and time (decimal year) into declination and inclination (degrees), total intensity
// (nT) and grid variation. Any other entry: loads the file at the path for *maxdeg (at most 12). 0 on
// success, 1 on failure.
int E0000(int entry, int* maxdeg, float altitude, float latitude, float longitude, float time,
          float* declination, float* inclination, float* totalIntensity, float* gridVariation);

// Loads the file and evaluates it at latitude, longitude (degrees), altitude (metres) and date (decimal
// year). 0 with the record filled, -1 leaving it untouched.
int declinationCalc(float latitude, float longitude, float altitude, float date, GeomagneticData* out);
