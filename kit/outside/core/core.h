#pragma once
// The stand-in for the outside core framework CWCore: one header per slice.
#include "kit/outside/core/analysis_core.h"
#include "kit/outside/core/audio_core.h"
#include "kit/outside/core/audio_representation.h"
