#pragma once
// The realtime effect catalogue's data (private to the factory).
namespace CWMachineLearning::fx_catalogue {

constexpr int kNetworks = 50;
constexpr int kCurveNetworks = 10;
constexpr int kCurvePoints = 17;

// Program path per network and rate column (44100, 48000, 88200, 96000 Hz),
// below the framework's resource folder; null where the network has no file.
extern const char* const kPaths[kNetworks][4];
// Curve grids and one row per rate column, networks 0-9.
extern const double kCurveX[kCurveNetworks][kCurvePoints];
extern const double kCurveY[kCurveNetworks][4][kCurvePoints];

}  // namespace CWMachineLearning::fx_catalogue
