// CWMachineLearning, shipped as TBModelRuntime.framework: the chord and key
// recogniser, the beat and onset networks and the model loader, built from
// kit/machine_learning. Until that code lands the framework loads with nothing in it.
