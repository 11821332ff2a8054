// CWMusicAnalysis, shipped as TBAudioAnalysis.framework: the result model
// (kit/result_model), the analysis framework and its exported classes
// (kit/analysis), beat tracking (kit/beat_tracking) and metre (kit/metre).
// Until that code lands the framework loads with nothing in it, and the tools
// find none of its classes.
