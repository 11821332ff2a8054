#pragma once
// The stand-in for the outside core framework CWCore: one header per slice.
#include "kit/outside/core/analysis_core.h"
#include "kit/outside/core/audio_core.h"
#include "kit/outside/core/audio_representation.h"
#include "kit/outside/core/compression.h"
#include "kit/outside/core/core_services.h"
#include "kit/outside/core/hardware_utility.h"
#include "kit/outside/core/keyed_archive.h"
#include "kit/outside/core/memory_availability.h"
#include "kit/outside/core/path_utils.h"
#include "kit/outside/core/plugin_user_data.h"
