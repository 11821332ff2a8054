// CWCore, shipped as TBCore.framework: the stand-in for the outside core
// framework. The kit's platform layers (kit/platform) are linked into it whole
// and exported from it; its core services come from kit/core.
