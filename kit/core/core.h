#pragma once
// The stand-in for the outside core framework CWCore: one header per slice.
#include "kit/core/analysis_core.h"
#include "kit/core/audio_core.h"
#include "kit/core/audio_representation.h"
#include "kit/core/compression.h"
#include "kit/core/core_services.h"
#include "kit/core/hardware_utility.h"
#include "kit/core/keyed_archive.h"
#include "kit/core/memory_availability.h"
#include "kit/core/path_utils.h"
#include "kit/core/plugin_user_data.h"
