// The realtime effect catalogue: one program path per network and supported
// rate, and the curve tables of networks 0-9.
//
// The shipped network files and most curve values are product data that this
// build does not have. The paths below are placeholders in the shipped
// patterns (a compiled-model folder plus the stem "model" for the
// multi-variant groups, "streaming_transformed.mil" and "model.mil" for the
// single programs). Curve rows: network 0 at 44.1 kHz and network 8 at every
// rate are the product's values; every other row is a placeholder copy of one
// of those two (network 1 takes network 0's, the rest network 8's), within
// the product's range.
#include "kit/machine_learning/periphery/fx_model_catalogue.h"

namespace CWMachineLearning::fx_catalogue {

// Rates 44100, 48000, 88200, 96000 Hz; networks 16-49 fill only column 0.
const char* const kPaths[kNetworks][4] = {
    {"RealtimeFX/Conditioned00_44k.mlmodelc/model", "RealtimeFX/Conditioned00_48k.mlmodelc/model", "RealtimeFX/Conditioned00_88k.mlmodelc/model", "RealtimeFX/Conditioned00_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned01_44k.mlmodelc/model", "RealtimeFX/Conditioned01_48k.mlmodelc/model", "RealtimeFX/Conditioned01_88k.mlmodelc/model", "RealtimeFX/Conditioned01_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned02_44k.mlmodelc/model", "RealtimeFX/Conditioned02_48k.mlmodelc/model", "RealtimeFX/Conditioned02_88k.mlmodelc/model", "RealtimeFX/Conditioned02_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned03_44k.mlmodelc/model", "RealtimeFX/Conditioned03_48k.mlmodelc/model", "RealtimeFX/Conditioned03_88k.mlmodelc/model", "RealtimeFX/Conditioned03_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned04_44k.mlmodelc/model", "RealtimeFX/Conditioned04_48k.mlmodelc/model", "RealtimeFX/Conditioned04_88k.mlmodelc/model", "RealtimeFX/Conditioned04_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned05_44k.mlmodelc/model", "RealtimeFX/Conditioned05_48k.mlmodelc/model", "RealtimeFX/Conditioned05_88k.mlmodelc/model", "RealtimeFX/Conditioned05_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned06_44k.mlmodelc/model", "RealtimeFX/Conditioned06_48k.mlmodelc/model", "RealtimeFX/Conditioned06_88k.mlmodelc/model", "RealtimeFX/Conditioned06_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned07_44k.mlmodelc/model", "RealtimeFX/Conditioned07_48k.mlmodelc/model", "RealtimeFX/Conditioned07_88k.mlmodelc/model", "RealtimeFX/Conditioned07_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned08_44k.mlmodelc/model", "RealtimeFX/Conditioned08_48k.mlmodelc/model", "RealtimeFX/Conditioned08_88k.mlmodelc/model", "RealtimeFX/Conditioned08_96k.mlmodelc/model"},
    {"RealtimeFX/Conditioned09_44k.mlmodelc/model", "RealtimeFX/Conditioned09_48k.mlmodelc/model", "RealtimeFX/Conditioned09_88k.mlmodelc/model", "RealtimeFX/Conditioned09_96k.mlmodelc/model"},
    {"RealtimeFX/Streaming10_44k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming10_48k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming10_88k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming10_96k.mlmodelc/streaming_transformed.mil"},
    {"RealtimeFX/Streaming11_44k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming11_48k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming11_88k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming11_96k.mlmodelc/streaming_transformed.mil"},
    {"RealtimeFX/Streaming12_44k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming12_48k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming12_88k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming12_96k.mlmodelc/streaming_transformed.mil"},
    {"RealtimeFX/Streaming13_44k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming13_48k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming13_88k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming13_96k.mlmodelc/streaming_transformed.mil"},
    {"RealtimeFX/Streaming14_44k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming14_48k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming14_88k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming14_96k.mlmodelc/streaming_transformed.mil"},
    {"RealtimeFX/Streaming15_44k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming15_48k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming15_88k.mlmodelc/streaming_transformed.mil", "RealtimeFX/Streaming15_96k.mlmodelc/streaming_transformed.mil"},
    {"RealtimeFX/Plain16.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Plain17.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Plain18.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Plain19.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Plain20.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Plain21.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Plain22.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Plain23.mlmodelc/model.mil", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single24_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single25_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single26_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single27_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single28_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single29_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single30_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single31_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single32_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single33_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single34_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single35_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single36_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single37_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single38_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single39_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single40_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single41_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single42_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single43_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single44_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single45_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single46_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single47_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single48_44k.mlmodelc/model", nullptr, nullptr, nullptr},
    {"RealtimeFX/Single49_44k.mlmodelc/model", nullptr, nullptr, nullptr},
};

// Input positions of the curve points, one row per network and no rate dimension: the four rates
// of a network share its grid. Each row rises in 16 nearly equal steps, some entries being
// rounded. Networks 0 and 1 cover 0 to 1.05, networks 2, 3, 6 and 7 cover 0 to 1, networks 4 and 5
// cover 0.3 to 1, and networks 8 and 9 cover 0.25 to 1. For network 4 the step is 0.7 / 16 =
// 0.04375, so point 8 is 0.3 + 8 × 0.04375 = 0.65. A row with too few values still compiles, with
// zeros at its end.
const double kCurveX[kCurveNetworks][kCurvePoints] = {
    {0, 0.065625, 0.13125, 0.196875, 0.2625, 0.328125, 0.3937, 0.4593, 0.525, 0.59, 0.65625, 0.721875, 0.787, 0.853, 0.918, 0.984375, 1.05},
    {0, 0.065625, 0.13125, 0.196875, 0.2625, 0.328125, 0.3937, 0.4593, 0.525, 0.59, 0.65625, 0.721875, 0.787, 0.853, 0.918, 0.984375, 1.05},
    {0.0, 0.0625, 0.125, 0.1875, 0.25, 0.3125, 0.375, 0.4375, 0.5, 0.5625, 0.625, 0.6875, 0.75, 0.8125, 0.875, 0.9375, 1.0},
    {0.0, 0.0625, 0.125, 0.1875, 0.25, 0.3125, 0.375, 0.4375, 0.5, 0.5625, 0.625, 0.6875, 0.75, 0.8125, 0.875, 0.9375, 1.0},
    {0.3, 0.34375, 0.3875, 0.43125, 0.475, 0.51875, 0.5625, 0.60625, 0.65, 0.69375, 0.7375, 0.78125, 0.825, 0.86875, 0.9125, 0.95625, 1.0},
    {0.3, 0.34375, 0.3875, 0.43125, 0.475, 0.51875, 0.5625, 0.60625, 0.65, 0.69375, 0.7375, 0.78125, 0.825, 0.86875, 0.9125, 0.95625, 1.0},
    {0.0, 0.0625, 0.125, 0.1875, 0.25, 0.3125, 0.375, 0.4375, 0.5, 0.5625, 0.625, 0.6875, 0.75, 0.8125, 0.875, 0.9375, 1.0},
    {0.0, 0.0625, 0.125, 0.1875, 0.25, 0.3125, 0.375, 0.4375, 0.5, 0.5625, 0.625, 0.6875, 0.75, 0.8125, 0.875, 0.9375, 1.0},
    {0.25, 0.296875, 0.34375, 0.390625, 0.4375, 0.484375, 0.53125, 0.578125, 0.625, 0.671875, 0.71875, 0.765625, 0.8125, 0.859375, 0.90625, 0.953125, 1.0},
    {0.25, 0.296875, 0.34375, 0.390625, 0.4375, 0.484375, 0.53125, 0.578125, 0.625, 0.671875, 0.71875, 0.765625, 0.8125, 0.859375, 0.90625, 0.953125, 1.0},
};

// Curve values, indexed by network, rate column and point. Point k belongs to entry k of the
// network's row in kCurveX, so a change to a grid needs the matching change here in all four rate
// rows. Networks 2-9 hold the same numbers over different grids: 22.87 at point 3 belongs to
// 0.1875 for network 2 but to 0.390625 for network 8. Networks 0 and 1 cross zero at point 10 and
// turn upwards at the end, from -4.4 to -3.5, so code must not assume that values keep falling.
// The rate rows within a network are equal at present, but lookups still select by column.
const double kCurveY[kCurveNetworks][4][kCurvePoints] = {
    {
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
    },
    {
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
        {24, 21.5, 17.9, 14.8, 12.6, 9.3, 7.6, 6, 3.9, 1.5, 0, -1.3, -2.4, -3.1, -3.9, -4.4, -3.5},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
    {
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
        {24, 24, 24, 22.87, 21.742, 20.614, 19.48, 18.357, 17.22, 16.1, 14.97, 13.842, 12.714, 11.585, 10.457, 9.328, 8.2},
    },
};

}  // namespace CWMachineLearning::fx_catalogue
