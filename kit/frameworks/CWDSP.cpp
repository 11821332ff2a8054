// CWDSP, shipped as TBDSP.framework: the stand-in for the outside signal-
// processing framework (FFT, float matrices, transients), built from
// kit/outside/dsp. Until that code lands the framework loads with nothing in it.
