/*
 * Turns a project's location and a numeric folder kind into the folder for that kind of content,
 * creating it when asked. The location's type is read from its extension and from marker entries
 * on disk, and it selects one of two layouts: a bundle with variants and a Media folder, or a
 * project folder with its content folders inside. Both layouts build their paths through the same
 * helper and answer with an invalid reference when a kind has no folder or creation fails. Without
 * the create flag a returned folder need not exist. A separate function cuts a URL inside a bundle
 * down to the bundle itself.
 */
#include "kit/file_services/projects/project_folders.h"

#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/file_services/host-utilities/file_operations.h"
#include "kit/file_services/projects/project_information.h"
#include "kit/core/core_services.h"

namespace fs = std::filesystem;
using kit::projects::ProjectInformation;

namespace {

bool exists(const std::string& path) { return CFileRefPathExists(path.c_str()); }

// Expects a path without a closing slash: "/Music/Song" gives "/Music", but "/Music/Song/" would
// give "/Music/Song".
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// Gives the extension without its dot and with ASCII letters lowered whatever the locale, so
// "Song.KADROX" gives "kadrox". A name without an extension gives an empty string.
std::string extension_of(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return ext;
}

// Creates a missing folder (a dangling link counts as missing); true when a
// folder or anything else is there afterwards.
bool create_folder(const std::string& path) {
  if (exists(path)) return true;
  return CFileUtilCreateDir(CFileRef(path.c_str(), true), 0755) == 0;
}

CFileRef folder_ref(const std::string& path) { return CFileRef(path.c_str(), true); }

// A folder of a few components below `root`: the ones before the last are
// created on the way (failures ignored), the last decides.
CFileRef content_folder(const std::string& root, const std::vector<const char*>& components, bool create) {
  // With root "/p" and the components "Samples" and "Snap Sampler", the loop creates "/p/Samples",
  // and the check after it creates "/p/Samples/Snap Sampler". The root itself is not created here.
  std::string path = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    path += "/";
    path += components[i];
    if (create && i + 1 < components.size()) create_folder(path);
  }
  if (create && !create_folder(path)) return CFileRef();
  return folder_ref(path);
}

// The project kind decides where media folders go, and the variant index matters only for the
// kinds stored per variant.
CFileRef bundle_layout(const std::string& base, std::uint32_t type, int kind, bool create,
                       kadroXProjectType_t projectKind, long variantIndex) {
  const kit::UrlRef bundle = kit::Url::from_path(base, true);
  std::string project = base;
  std::optional<ProjectInformation> information;
  if (type == kProjectLocationKadroX) {
    if (projectKind == kKadroXProjectUndetermined) {
      // An undetermined kind is settled by the bundle's own information document. If that cannot
      // be read, the project counts as a plain bundle.
      information = ProjectInformation::initWithProjectURL(bundle);
      projectKind = information && information->hasProjectFolder() ? kKadroXProjectInProjectFolder
                                                                   : kKadroXProjectBundle;
    }
    // For "/Music/Song/Song.kadrox" the project folder is "/Music/Song", beside the bundle and not
    // in it.
    if (projectKind == kKadroXProjectInProjectFolder) project = parent_of(base);
  }
  const bool in_folder = projectKind == kKadroXProjectInProjectFolder;
  // The bundle folder has to exist before anything below it, so it comes first, whatever kind is
  // asked for.
  if (create) create_folder(base);

  std::string variant;
  // These kinds belong to one variant, so its folder must be known before the switch below uses
  // it.
  if (kind == 1 || kind == 10 || kind == 15 || kind == 16 || kind == 17) {
    // -1 asks for the variant that was last active, or variant 0 when the information cannot be
    // read. It must be replaced before the cast to an unsigned number below. Information loaded
    // above for the project kind is used again.
    if (variantIndex == -1) {
      if (!information) information = ProjectInformation::initWithProjectURL(bundle);
      variantIndex = information ? information->lastActiveVariation() : 0;
    }
    const auto path = ProjectInformation::pathForVariant(static_cast<std::uint32_t>(variantIndex), bundle, create);
    if (!path) return CFileRef();
    if (create) create_folder(*path);
    variant = *path;
  }

  // In a project folder the media folders lie in it directly; else in the bundle's Media.
  auto media = [&](std::vector<const char*> components) {
    // Kind 6 of "/Music/Song/Song.kadrox" gives "/Music/Song/Samples" in a project folder and
    // "/Music/Song/Song.kadrox/Media/Samples" otherwise.
    if (in_folder) return content_folder(project, components, create);
    components.insert(components.begin(), "Media");
    return content_folder(base, components, create);
  };
  switch (kind) {
    case 0: return folder_ref(in_folder ? project : base);
    case 1: return folder_ref(variant);
    case 2: return media({"Impulse Responses"});
    case 3: return media({"Tambrel Samples"});
    case 4: return media({"Bounces"});
    case 5: return media({"Sampler Instruments"});
    case 6: return media({"Samples"});
    case 7: return media({"Audio Files"});
    case 8: return media({"Playback"});
    case 9: return media({"ReCycle Audio"});
    case 10: return content_folder(variant, {"Undo Data.nosync"}, create);
    case 11: return media({"Movie Files"});
    // Caches stay out of cloud sync inside a bundle; a project folder keeps the plain names.
    case 12: return media({in_folder ? "Fade Files" : "Fade Files.nosync"});
    case 13: return media({in_folder || !GlobalIsBrimfolderiOS() ? "Freeze Files" : "Freeze Files.nosync"});
    // This is the root of the media folders: the project folder itself, or the bundle's Media
    // folder.
    case 14: return in_folder ? folder_ref(project) : content_folder(base, {"Media"}, create);
    case 15: return content_folder(variant, {"ARA Files"}, create);
    case 16: return content_folder(variant, {"3rd Party Files"}, create);
    case 17: return content_folder(variant, {"Previews"}, create);
    case 18: {
      // This folder is only looked up, directly in the bundle and outside Media. It is not created
      // even when the create flag is set.
      const std::string instruments = base + "/Sampler Instruments";
      return type == kProjectLocationGalaBundle && exists(instruments) ? folder_ref(instruments) : CFileRef();
    }
    case 19: return media({"Quintor Samples"});
    case 20: return media({"Samples", "Snap Sampler"});
    // Kinds above 20 fall back to the bundle folder, while negative ones give an invalid
    // reference. The folder layout has no such fallback.
    default: return kind > 20 ? folder_ref(base) : CFileRef();
  }
}

// This layout has no variants, so kinds 0 and 1 give the same folder and the information document
// is not read.
CFileRef folder_layout(const std::string& base, std::uint32_t type, int kind, bool create) {
  std::string folder = base;
  // A location that names a file, such as "/Music/Song/Song.kadro", stands for the folder around
  // it, here "/Music/Song".
  if (type == kProjectLocationFolder && extension_of(base) == "kadro") folder = parent_of(base);
  if (type == kProjectLocationGalaProject) folder = parent_of(base);
  const bool brim = type == kProjectLocationBrimFolder;
  const bool brim_or_mwand = brim || type == kProjectLocationMwand;
  auto at = [&](std::vector<const char*> components) { return content_folder(folder, components, create); };
  switch (kind) {
    case 0:
    case 1: return folder_ref(folder);
    case 2: return at({"Impulse Responses"});
    case 3: return brim_or_mwand ? at({"Media", "Tambrel Samples"}) : at({"Tambrel Samples"});
    case 4: return at({"Bounces"});
    // For "/Music/A.brim" this gives "/Music/A.brim/Media/Sampler/Sampler Instruments"; other
    // types have the folder at the top.
    case 5: return brim ? at({"Media", "Sampler", "Sampler Instruments"}) : at({"Sampler Instruments"});
    case 6: return brim ? at({"Media", "Sampler", "Sampler Files"}) : at({"Sampler Files"});
    case 7: return brim_or_mwand ? at({"Media"}) : at({"Audio Files"});
    case 8: return at({"Playback"});
    case 9: return at({"ReCycle Audio"});
    case 10: return at({"Undo Data"});
    case 11: return at({"Movie Files"});
    case 12: return at({"Fade Files"});
    case 13: return at({"Freeze Files"});
    case 14: return brim ? at({"Media"}) : CFileRef();
    // The folder name differs from the bundle layout's "ARA Files", so the two switches cannot
    // share this entry.
    case 15: return at({"ARA Plug-In Files"});
    case 18: {
      // Built from the location itself and not from `folder`, which has moved up to the parent for
      // this type.
      const std::string instruments = base + "/Sampler Instruments";
      return type == kProjectLocationGalaProject && exists(instruments) ? folder_ref(instruments) : CFileRef();
    }
    case 19: return at({"Quintor Samples"});
    default: return CFileRef();
  }
}

}  // namespace

// Looks at the disk for "brim" and "gala", so the answer for one path can change once its content
// is created. A location without a path counts as a plain folder.
std::uint32_t GetProjectDirectoryType(const CFileRef& location) {
  const char* raw = location.GetPath();
  if (!raw) return kProjectLocationFolder;
  const std::string path = raw;
  const std::string ext = extension_of(path);
  if (ext == "kadrox") return kProjectLocationKadroX;
  if (ext == "brim") {
    // Only an existing item without "Alternatives" is the folder form. A path where nothing exists
    // yet counts as a bundle.
    return exists(path) && !exists(path + "/Alternatives") ? kProjectLocationBrimFolder : kProjectLocationBrimBundle;
  }
  if (ext == "mwand") return kProjectLocationMwand;
  if (ext == "grid") return kProjectLocationGrid;
  if (ext == "gala") return exists(path + "/isProject") ? kProjectLocationGalaProject : kProjectLocationGalaBundle;
  return kProjectLocationFolder;
}

CFileRef GetProjectDirectoryRefForBase(const CFileRef& base, int kind, bool create, kadroXProjectType_t projectKind,
                                       long variantIndex) {
  const char* raw = base.GetPath();
  if (!raw) return CFileRef();
  const std::uint32_t type = GetProjectDirectoryType(base);
  switch (type) {
    case kProjectLocationKadroX:
    case kProjectLocationBrimBundle:
    case kProjectLocationGrid:
    case kProjectLocationGalaBundle: return bundle_layout(raw, type, kind, create, projectKind, variantIndex);
    // Plain folders, the folder form of "brim", "mwand" and the project form of "gala" arrive
    // here.
    default: return folder_layout(raw, type, kind, create);
  }
}

// For "/Music/Song.kadrox/Media/a.wav" the result is "/Music/Song.kadrox". A null URL, an empty
// path or a path without one of the words gives null.
kit::UrlRef GetProjectBundleURL(const kit::UrlRef& url) {
  const std::string path = url ? url->file_system_path() : std::string();
  if (path.empty()) return nullptr;
  for (std::string_view word : {"kadrox", "brim", "gala", "grid", "mwand"}) {
    const std::size_t at = kit::host::detail::find_ascii_ci(path, word);
    if (at == std::string::npos) continue;
    const std::string bundle = path.substr(0, at + word.size());
    std::error_code ignored;
    // The directory flag comes from the disk, so it is false for a bundle that does not exist. The
    // error code keeps a failed lookup from throwing.
    return kit::Url::from_path(bundle, fs::is_directory(bundle, ignored));
  }
  return nullptr;
}
