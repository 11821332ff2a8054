#pragma once
// Where a project's content of each kind lives, for every project layout the
// host applications use: the current bundle ("kadrox", its media inside it or
// in a project folder around it), the beginner application's bundles ("brim"
// with or without variants), the live-performance packages ("gala"), two
// further bundle kinds ("grid", "mwand") and plain folders or older project
// files ("kadro").
//
// Stateless; thread-safe as far as the file system is. Nothing throws; a
// failure is the invalid reference (or null).
#include <cstdint>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/url.h"

// Project location types (GetProjectDirectoryType), from the location's
// extension (any case). 0, 3, 5 and 7 are bundle layouts, the others folder layouts.
enum : std::uint32_t {
  kProjectLocationKadroX = 0,         // "kadrox"
  kProjectLocationFolder = 1,         // any other extension, or none
  kProjectLocationBrimFolder = 2,     // "brim" that exists without an Alternatives folder
  kProjectLocationBrimBundle = 3,     // "brim" with Alternatives, or nothing at the path
  kProjectLocationMwand = 4,          // "mwand"
  kProjectLocationGrid = 5,           // "grid"
  kProjectLocationGalaProject = 6,    // "gala" holding an item "isProject"
  kProjectLocationGalaBundle = 7,     // "gala" without one
};

// Content kinds: the folder a caller asks for.
enum TTypeDir_Prj : int {
  kTypeDir_Prj_Project = 0,
  kTypeDir_Prj_Variant = 1,
  kTypeDir_Prj_ImpulseResponses = 2,
  kTypeDir_Prj_TambrelSamples = 3,
  kTypeDir_Prj_Bounces = 4,
  kTypeDir_Prj_SamplerInstruments = 5,
  kTypeDir_Prj_Samples = 6,
  kTypeDir_Prj_AudioFiles = 7,
  kTypeDir_Prj_Playback = 8,
  kTypeDir_Prj_ReCycleAudio = 9,
  kTypeDir_Prj_UndoData = 10,
  kTypeDir_Prj_MovieFiles = 11,
  kTypeDir_Prj_FadeFiles = 12,
  kTypeDir_Prj_FreezeFiles = 13,
  kTypeDir_Prj_Media = 14,
  kTypeDir_Prj_ARAFiles = 15,
  kTypeDir_Prj_ThirdPartyFiles = 16,
  kTypeDir_Prj_Previews = 17,
  kTypeDir_Prj_LiveSamplerInstruments = 18,
  kTypeDir_Prj_QuintorSamples = 19,
  kTypeDir_Prj_SnapSampler = 20,
};

// How a "kadrox" bundle keeps its media.
enum kadroXProjectType_t : int {
  kKadroXProjectUndetermined = 0,        // read from the bundle's information
  kKadroXProjectBundle = 1,              // media inside the bundle
  kKadroXProjectInProjectFolder = 2,     // media in the folder around the bundle
};

// The location type of a project location; 1 for an invalid reference.
CW_EXPORT std::uint32_t GetProjectDirectoryType(const CFileRef& location);

// The folder for one kind of content of the project at `base`, created (with
// "Media", "Samples" or "Sampler" on the way) when `create` is set. The
// variant index picks the variant folder (-1: the project's last active
// variant). Invalid when the kind has no folder in that layout, a required
// item is missing, or creating the folder failed. The live-performance
// sampler instruments (kind 18) are never created.
CW_EXPORT CFileRef GetProjectDirectoryRefForBase(const CFileRef& base, int kind, bool create,
                                                 kadroXProjectType_t projectKind, long variantIndex);

// The project bundle enclosing `url`: its path cut after the first of the
// words "kadrox", "brim", "gala", "grid", "mwand" (tried in this order,
// any case) that occurs anywhere in it, even inside another name; null when
// none occurs.
CW_EXPORT kit::UrlRef GetProjectBundleURL(const kit::UrlRef& url);
