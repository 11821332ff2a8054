// CWHarmony, shipped as TBHarmonyAnalysis.framework: the stand-in for the
// outside harmony framework (chord, key, scale and note types), built from
// kit/outside/harmony. Until that code lands the framework loads with nothing in it.
