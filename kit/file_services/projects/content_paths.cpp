/*
 * Works out from a path's components what kind of place it names, which application it belongs to
 * and which content folder follows. classify() fills the classifier's fields in stages, from path
 * class and location to layout, bundle and project; a matching test normally consumes its
 * component, so later stages see what is left. A CWContentIdentifier then borrows the classified
 * object and reads on from the same position. Apart from that, a folder path factory maps numbered
 * types and domains to host folders, and is installed during static initialization when no other
 * factory is set.
 */
#include "kit/file_services/projects/content_paths.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "kit/file_services/host-utilities/host_folders.h"
#include "kit/platform/bundle.h"

namespace fs = std::filesystem;

namespace {

// Keys are file names without their "app" extension. The transparent comparator lets lookup()
// search with a string_view without building a string, and the local static is built at first use,
// so it is ready even during static initialization.
const std::map<std::string, CadowareID, std::less<>>& app_names() {
  static const std::map<std::string, CadowareID, std::less<>> table = {
      {"Kadro Pro", kCadowareKadro},          {"Kadro Pro X", kCadowareKadro},
      {"Kadro Pro CS", kCadowareKadro},       {"Kadro Pro Internal", kCadowareKadro},
      {"Brimfolder", kCadowareBrimfolder},    {"Liveplate", kCadowareLiveplate},
      {"Liveplate 3", kCadowareLiveplate},    {"Liveplate CS", kCadowareLiveplate},
      {"MobileKadro", kCadowareMobileKadro},  {"MobileBrimfolder", kCadowareMobileBrimfolder},
      {"Tune Jotter", kCadowareTuneJotter},   {"Kadro Remote", kCadowareKadroRemote},
  };
  return table;
}

const std::map<std::string, CadowareID, std::less<>>& app_bundles() {
  static const std::map<std::string, CadowareID, std::less<>> table = {
      {"com.vorel.kadro10", kCadowareKadro},
      {"com.vorel.kadro.pro", kCadowareKadro},
      {"com.vorel.brimfolder", kCadowareBrimfolder},
      {"com.vorel.brimfolder10", kCadowareBrimfolder},
      {"com.vorel.liveplate", kCadowareLiveplate},
      {"com.vorel.liveplate3", kCadowareLiveplate},
      {"com.vorel.LiveplateApp", kCadowareLiveplate},
      {"com.vorel.mobilekadro", kCadowareMobileKadro},
      {"com.vorel.mobilebrimfolder", kCadowareMobileBrimfolder},
      {"com.vorel.tunejotter", kCadowareTuneJotter},
      {"com.vorel.cadowares.remote", kCadowareKadroRemote},
  };
  return table;
}

// Keys leave out kCloudContainerPrefix, which identifyCadowareCloudContainer strips before it
// looks here.
const std::map<std::string, CadowareID, std::less<>>& cloud_containers() {
  static const std::map<std::string, CadowareID, std::less<>> table = {
      {"com~vorel~kadro10", kCadowareKadro},
      {"com~vorel~brimfolder10", kCadowareBrimfolder},
      {"com~vorel~liveplate3", kCadowareLiveplate},
      {"com~vorel~mobilekadro", kCadowareMobileKadro},
      {"com~vorel~mobilebrimfolder", kCadowareMobileBrimfolder},
      {"com~vorel~tunejotter~ideas", kCadowareTuneJotter},
  };
  return table;
}

// The order is a priority: callers try one extension over the whole path before the next. In
// "a.gala/b.kadrox" the "kadrox" component wins although it comes later.
constexpr std::pair<const char*, CadowareID> kProjectBundles[] = {
    {"kadrox", kCadowareKadro}, {"brim", kCadowareBrimfolder}, {"gala", kCadowareLiveplate}};

constexpr const char* kLibraryBundles[] = {"Kadro Pro Library.bundle", "Kadro Sound Library.bundle"};
constexpr std::string_view kCloudContainerPrefix = "Q8MRT2XK5D~";

// Matches the whole key, case included; a key that is not in the table gives kCadowareNone.
CadowareID lookup(const std::map<std::string, CadowareID, std::less<>>& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? kCadowareNone : it->second;
}

}  // namespace

// ---- Classifier ---------------------------------------------------------------------------------

CWPathClassifier::CWPathClassifier(const CWPathClassifier& other) { *this = other; }

// Fields are copied by hand, so a field added to the class must be added here too, or copies will
// lose it. The copy constructor relies on this as well.
CWPathClassifier& CWPathClassifier::operator=(const CWPathClassifier& other) {
  if (this == &other) return *this;
  pathClass = other.pathClass;
  containerName = other.containerName;
  location = other.location;
  contentLayout = other.contentLayout;
  domain = other.domain;
  appID = other.appID;
  bundleName = other.bundleName;
  mobileLayout = other.mobileLayout;
  sharedContainer = other.sharedContainer;
  inLibraryBundle = other.inLibraryBundle;
  inAdditionalContent = other.inAdditionalContent;
  foundBySearch = other.foundBySearch;
  path_ = other.path_;
  // Rebuilt over this object's own path_ rather than taken from the other, and therefore placed
  // after path_ is assigned. Only the position carries over.
  iterator_ = CWPathIterator(path_, other.iterator_.pos());
  return *this;
}

void CWPathClassifier::clear() { *this = CWPathClassifier(); }

// The iterator may stand on the separator before a component; this gives the offset of the name
// itself. For "/a/b" at position 2 the result is 3. With nothing but slashes left it is the path's
// size.
long CWPathClassifier::nextComponentPos() const {
  long pos = iterator_.pos();
  while (pos < static_cast<long>(path_.size()) && path_[static_cast<std::size_t>(pos)] == '/') ++pos;
  return pos;
}

// Compares a whole component, case included. The position changes only on a match with advance
// set, so callers can chain alternatives without rewinding between them. With separatorRequired, a
// name that starts a relative path does not count.
bool CWPathClassifier::nextComponentIs(const char* text, bool advance, bool separatorRequired) {
  if (iterator_.atEnd() || !text) return false;
  if (separatorRequired && iterator_.component().front() != '/') return false;
  if (iterator_.name() != text) return false;
  if (advance) iterator_.next();
  return true;
}

// Works like nextComponentIs but tests the extension. The component argument is written only on a
// match, so a caller's earlier value survives a failed test.
bool CWPathClassifier::nextComponentHasFilenameExtension(const char* extension, std::string& component, bool advance,
                                                         bool separatorRequired) {
  if (iterator_.atEnd() || !extension) return false;
  if (separatorRequired && iterator_.component().front() != '/') return false;
  if (CWPathUtils::filenameExtension(iterator_.name()) != extension) return false;
  // Taken before the step forward, after which name() would describe the following component.
  component = std::string(iterator_.name());
  if (advance) iterator_.next();
  return true;
}

// The extension is required and then removed for the lookup: "Liveplate 3.app" is searched as
// "Liveplate 3", while a bare "Liveplate 3" is not recognised.
CadowareID CWPathClassifier::identifyCadoware(std::string_view name) {
  if (CWPathUtils::filenameExtension(name) != "app") return kCadowareNone;
  return lookup(app_names(), CWPathUtils::deleteFilenameExtension(name));
}

CadowareID CWPathClassifier::identifyCadowareCloudContainer(std::string_view name) {
  if (!name.starts_with(kCloudContainerPrefix)) return kCadowareNone;
  return lookup(cloud_containers(), name.substr(kCloudContainerPrefix.size()));
}

CadowareID CWPathClassifier::identifyCadowareBundleID(std::string_view bundleID) {
  return bundleID.empty() ? kCadowareNone : lookup(app_bundles(), bundleID);
}

// Returns the offset of the matching component, or -1 with app set to kCadowareNone. The offset
// counts from the start of the given path.
long CWPathClassifier::isInCadowareProjectBundle(std::string_view path, CadowareID& app) {
  app = kCadowareNone;
  if (path.empty()) return -1;
  for (const auto& [extension, id] : kProjectBundles) {
    long length = 0;
    const long pos = CWPathUtils::findPathComponentWithFilenameExtension(path, extension, length, false);
    if (pos >= 0) {
      app = id;
      return pos;
    }
  }
  return -1;
}

// Returns the offset where the rest of the path begins after a known prefix, or 0 when there is
// none. "Quintor/Presets/x" gives 16: the second component starts at 8, is 7 long, and the slash
// at 15 is skipped.
long CWPathClassifier::hasCadowareSearchPrefix(std::string_view path, CWSearchPrefix& prefix) {
  prefix = kCWSearchPrefixNone;
  long length = 0;
  const long first = CWPathUtils::currPathComponent(path, 0, length);
  if (first < 0) return 0;
  const std::string_view name = path.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
  long end = first + length;
  if (name == kCWContentRootPrefix) {
    prefix = kCWSearchPrefixContentRoot;
  } else if (name == kCWRootPrefix) {
    prefix = kCWSearchPrefixRoot;
  } else if (name == "Quintor" || name == "Quintor2") {
    long second_length = 0;
    const long second = CWPathUtils::currPathComponent(path, end, second_length);
    // The folder name alone is not a prefix; it needs one of the three second components below.
    if (second < 0) return 0;
    const std::string_view kind =
        path.substr(static_cast<std::size_t>(second), static_cast<std::size_t>(second_length));
    if (kind == "Libraries") prefix = kCWSearchPrefixSynthLibraries;
    if (kind == "Presets") prefix = kCWSearchPrefixSynthPresets;
    if (kind == "Samples") prefix = kCWSearchPrefixSynthSamples;
    end = second + second_length;
  }
  // Also reached when the second component was none of the known kinds, so the advanced end is
  // discarded.
  if (prefix == kCWSearchPrefixNone) return 0;
  while (end < static_cast<long>(path.size()) && path[static_cast<std::size_t>(end)] == '/') ++end;
  return end;
}

// Looks deeper in an absolute path for a "Library" folder directly followed by "Application
// Support" or "Audio". For components "/Volumes/Disk/Library/Audio/x" it passes over "Disk", sets
// the audio location and leaves the iterator at "/x". If the search runs out, the position is
// restored and no field has changed.
void CWPathClassifier::walkForLibrary() {
  const long began = iterator_.pos();
  // classify() has already tested this component for "Library" before it calls here.
  iterator_.next();  // the first component is not looked at
  while (!iterator_.atEnd()) {
    if (nextComponentIs("Library", true, true)) {
      if (nextComponentIs("Application Support", true, true)) {
        location = kCWLocationAppSupport;
      } else if (nextComponentIs("Audio", true, true)) {
        location = kCWLocationAudio;
      } else {
        // "Library" is already consumed, so the loop must not step again: the component after it
        // may itself be the "Library" that counts, as in "/Library/Library/Audio".
        continue;
      }
      domain = kCWDomainMachine;
      foundBySearch = true;
      return;
    }
    // Stops in front of the bundle without consuming it, because searchLibraryBundle runs next and
    // has to find it.
    if (nextComponentIs(kLibraryBundles[0], false, true) || nextComponentIs(kLibraryBundles[1], false, true)) return;
    iterator_.next();
  }
  iterator_.setPos(began);
}

// Searches the remaining components for one of the library bundles, whatever location was found
// before. On a match the earlier location and domain are replaced; otherwise the position goes
// back and the fields stay as they were.
void CWPathClassifier::searchLibraryBundle() {
  const long began = iterator_.pos();
  bool moved = false;
  while (!iterator_.atEnd()) {
    if (nextComponentIs(kLibraryBundles[0], true, false) || nextComponentIs(kLibraryBundles[1], true, false)) {
      inLibraryBundle = true;
      // A bundle lying directly in the music folder counts as its expected place. Found after
      // other components, or from any other location, it is marked as a search result.
      if (location != kCWLocationMusic || moved) foundBySearch = true;
      location = kCWLocationLibrary;
      domain = kCWDomainMachine;
      return;
    }
    iterator_.next();
    moved = true;
  }
  iterator_.setPos(began);
}

// Returns the offset of the part of the path that no stage consumed. The stages below depend on
// their order, since each reads from where the one before stopped.
long CWPathClassifier::classify(std::string_view path) {
  // Later code mostly sets fields on a match and leaves them alone otherwise, so values from an
  // earlier path would show through without this.
  clear();
  path_ = std::string(path);
  long containerPos = -1;
  const long start = CWPathUtils::classifyPath(path_, pathClass, containerPos, mobileLayout, sharedContainer);
  if (containerPos != -1) {
    long length = 0;
    const long at = CWPathUtils::currPathComponent(path_, containerPos, length);
    if (at >= 0) containerName = path_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
  }
  iterator_ = CWPathIterator(path_, start);

  if (pathClass == kPathClassCloudContainer) {
    // This container yields a location and no application; any other is looked up by name and may
    // still give kCadowareNone.
    if (containerName == "com~vorel~CloudDocs") {
      location = kCWLocationCloudDrive;
    } else {
      appID = identifyCadowareCloudContainer(containerName);
    }
  } else if (pathClass == kPathClassAppBundle) {
    location = kCWLocationAppBundle;
    domain = kCWDomainAppBundle;
    appID = identifyCadoware(containerName);
  } else if (!mobileLayout) {
    if (pathClass == kPathClassAppContainer && !containerName.empty()) {
      const CadowareID id = lookup(app_bundles(), containerName);
      // Outside the mobile layout the mobile application's container counts for the desktop one:
      // "com.vorel.mobilekadro" gives kCadowareKadro.
      appID = id == kCadowareMobileKadro ? kCadowareKadro : id;
    } else if (pathClass == kPathClassHome) {
      for (const auto& [folder, id] : {std::pair{kCWBrimfolderSharingFolder, kCadowareMobileBrimfolder},
                                       std::pair{kCWKadroSharingFolder, kCadowareMobileKadro}}) {
        if (nextComponentIs(folder, true, true)) {
          location = kCWLocationSharing;
          appID = id;
          // Turning mobileLayout on here sends the rest of the function down its mobile branches,
          // although the path was classed as a home folder.
          mobileLayout = sharedContainer = true;
          break;
        }
      }
      // This folder stands in for an application's documents, so the class and location are
      // rewritten to match. The appID found from the sharing folder is kept.
      if (location == kCWLocationSharing && nextComponentIs("SimulatorDocuments", true, true)) {
        pathClass = kPathClassAppContainer;
        containerName.clear();
        location = kCWLocationDocuments;
      }
    }
  }

  if (hasComponentsLeft() && location == kCWLocationNone) {
    // The class is compared by number below, so renumbering its constants would change which
    // classes may hold which folders.
    const int c = pathClass;
    if ((c == 1 || c == 2 || c == 3 || c == 5) && nextComponentIs("Documents", true, true)) {
      location = kCWLocationDocuments;
    } else if ((c == 1 || c == 2) && nextComponentIs("Music", true, true)) {
      location = kCWLocationMusic;
      domain = kCWDomainUser;
    } else if ((c == 1 || c == 2 || c == 3 || (c == 0 && !mobileLayout)) && nextComponentIs("Library", true, true)) {
      location = kCWLocationLibrary;
      domain = c == 0 ? kCWDomainMachine : kCWDomainUser;
    } else if (c == 0 && !mobileLayout && iterator_.component().starts_with("/")) {
      walkForLibrary();
    }
  }

  bool skipToLayout = false;
  if (mobileLayout) {
    if (location == kCWLocationAppBundle && appID == kCadowareNone) {
      // An application bundle that was not recognised is not examined for "Library.bundle"; its
      // location stays as it is for the layout step.
      skipToLayout = true;
    } else {
      if ((location == kCWLocationAppBundle || location == kCWLocationDocuments || location == kCWLocationSharing) &&
          nextComponentIs("Library.bundle", true, true)) {
        location = kCWLocationLibrary;
        // The library inside an application bundle belongs to that bundle; one found in documents
        // or a sharing folder counts for the machine.
        domain = pathClass == kPathClassAppBundle ? kCWDomainAppBundle : kCWDomainMachine;
        inLibraryBundle = true;
      } else if ((location == kCWLocationLibrary || location == kCWLocationSharing) &&
                 (nextComponentIs("AdditionalContent", true, true) ||
                  nextComponentIs("InAppPurchaseContent", true, true))) {
        location = kCWLocationLibrary;
        domain = kCWDomainMachine;
        appID = kCadowareMobileBrimfolder;
        inAdditionalContent = true;
        // The result is ignored because the bundle is optional: if one follows, its name,
        // extension included, is recorded and consumed.
        nextComponentHasFilenameExtension("bundle", bundleName, true, true);
      }
    }
  } else if (hasComponentsLeft()) {
    searchLibraryBundle();
  }

  // Applies to a plain "Library" folder and equally to the inside of a library bundle or
  // additional content, since those stages set the same location. The domain chosen earlier is
  // kept.
  if (!skipToLayout && location == kCWLocationLibrary) {
    if (nextComponentIs("Application Support", true, true)) {
      location = kCWLocationAppSupport;
    } else if (nextComponentIs("Audio", true, true)) {
      location = kCWLocationAudio;
    }
  }

  identifyContentLayout();
  // A known layout settles the path. Otherwise a bundle is tried first, and a project only if none
  // was found; identifyBundle's return value cannot tell that, so the location is checked.
  if (hasComponentsLeft() && contentLayout == kCWLayoutNone && location != kCWLocationBundle) {
    identifyBundle();
    if (location != kCWLocationBundle) identifyProject();
  }
  return iterator_.pos();
}

// Chooses the layout that identifyContentDir later switches on, and consumes the folder that
// proves it. When nothing fits, the layout stays kCWLayoutNone, which lets classify() go on to
// bundles and projects.
void CWPathClassifier::identifyContentLayout() {
  const std::uint32_t L = location;
  if (L == kCWLocationAudio) {
    contentLayout = kCWLayoutAudio;
    return;
  }
  if (L == kCWLocationAppBundle) {
    if (nextComponentIs("Resources", true, true)) {
      contentLayout = kCWLayoutResources;
    } else if (mobileLayout) {
      // In the mobile layout resources need no "Resources" folder, so the layout is set at once. A
      // bundle nested further in may still move the position and change the location.
      contentLayout = kCWLayoutResources;
      identifyBundle();
    }
    return;
  }
  if (inLibraryBundle || inAdditionalContent) {
    if (L == kCWLocationAppSupport) {
      contentLayout = nextComponentIs("Instrument Library", true, true) ? kCWLayoutBrimfolderInstruments
                                                                        : kCWLayoutAppSupport;
    } else if (L == kCWLocationLibrary && !(mobileLayout && appID == kCadowareMobileBrimfolder)) {
      contentLayout = kCWLayoutUniversalContent;
    }
    return;
  }
  if (mobileLayout) {
    if ((L == kCWLocationAppSupport || L == kCWLocationDocuments || L == kCWLocationSharing) &&
        nextComponentIs("Instrument Library", true, true)) {
      contentLayout = kCWLayoutBrimfolderInstruments;
      domain = kCWDomainUser;
      appID = kCadowareMobileBrimfolder;
    } else if ((L == kCWLocationSharing || L == kCWLocationAppSupport) &&
               nextComponentIs("com.vorel.cadowares.content", true, true)) {
      contentLayout = kCWLayoutUniversalContent;
      domain = kCWDomainMachine;
      appID = kCadowareMobileKadro;
    }
    return;
  }
  // Only "Audio Cadowares" gives a layout. The application folders set just the appID, so that a
  // project below them, as in "Kadro/Song.kadrox", is still found by identifyProject.
  if (L == kCWLocationMusic) {
    if (nextComponentIs("Audio Cadowares", true, true)) {
      contentLayout = kCWLayoutKadroContent;
    } else if (nextComponentIs("Kadro", true, true)) {
      appID = kCadowareKadro;
    } else if (nextComponentIs("Brimfolder", true, true)) {
      appID = kCadowareBrimfolder;
    } else if (nextComponentIs("Liveplate", true, true)) {
      appID = kCadowareLiveplate;
    }
    return;
  }
  // For the remaining locations the layout stays unset.
  if (L != kCWLocationAppSupport) return;
  if (nextComponentIs("Kadro", true, true)) {
    contentLayout = kCWLayoutKadroContent;
    appID = kCadowareKadro;
  } else if (nextComponentIs("Brimfolder", true, true)) {
    // The application is known from its folder alone; the next component decides between the
    // instrument layout and the general one.
    appID = kCadowareBrimfolder;
    contentLayout = nextComponentIs("Instrument Library", true, true) ? kCWLayoutBrimfolderInstruments
                                                                      : kCWLayoutAppSupport;
  } else if (pathClass == kPathClassHome) {
    // A user's own application support holds no shared content here.
  } else if (nextComponentIs("com.vorel.cadowares.content", true, true)) {
    contentLayout = kCWLayoutUniversalContent;
  } else if (nextComponentIs("Zendel Audio", true, true)) {
    contentLayout = kCWLayoutVendorContent;
    // Looks ahead to see whether the path lies in the user's own presets. The && chain may stop
    // after one or two steps, so the position is put back in every case, and
    // identifyZendelAudioContent can read "Quintor" itself.
    const long after = iterator_.pos();
    if (nextComponentIs("Quintor", true, true) && nextComponentIs("Presets", true, true) &&
        nextComponentIs("User", true, true)) {
      domain = kCWDomainUser;
    }
    iterator_.setPos(after);
  }
}

// Looks for a framework first, then for a "bundle" component, in the part not yet consumed.
// Returns true only when "Resources" follows, so false does not mean that no bundle was found;
// location tells that.
bool CWPathClassifier::identifyBundle() {
  const long base = iterator_.pos();
  const std::string_view rest = std::string_view(path_).substr(static_cast<std::size_t>(base));
  long length = 0;
  long pos = CWPathUtils::isPathWithinFrameworkBundle(rest, length);
  if (pos < 0) pos = CWPathUtils::isPathWithinBundle(rest, "bundle", length);
  if (pos < 0) return false;
  long name_length = 0;
  const long name = CWPathUtils::currPathComponent(rest, pos, name_length);
  if (name >= 0) bundleName = std::string(rest.substr(static_cast<std::size_t>(name), static_cast<std::size_t>(name_length)));
  // Offsets from the search count from rest, so base has to be added before they are used on the
  // whole path.
  iterator_.setPos(base + length);
  location = kCWLocationBundle;
  const bool resources = nextComponentIs("Resources", true, true);
  // A mobile bundle keeps the resources layout even without the "Resources" folder; on the desktop
  // the folder is required.
  if (resources || mobileLayout) contentLayout = kCWLayoutResources;
  return resources;
}

// Consumes everything up to and including the project component, and records its name. What
// remains is the path inside the project.
void CWPathClassifier::identifyProject() {
  const long base = iterator_.pos();
  const std::string_view rest = std::string_view(path_).substr(static_cast<std::size_t>(base));
  if (rest.empty()) return;
  for (const auto& [extension, id] : kProjectBundles) {
    long length = 0;
    const long pos = CWPathUtils::findPathComponentWithFilenameExtension(rest, extension, length, false);
    if (pos < 0) continue;
    iterator_.setPos(base + pos);
    bundleName = std::string(iterator_.name());
    iterator_.next();
    contentLayout = kCWLayoutProject;
    appID = id;
    // In the mobile layout two of the three project kinds are reassigned to the mobile
    // applications; "gala" projects keep kCadowareLiveplate.
    if (mobileLayout && id == kCadowareBrimfolder) appID = kCadowareMobileBrimfolder;
    if (mobileLayout && id == kCadowareKadro) appID = kCadowareMobileKadro;
    return;
  }
}

// ---- Content identifier -------------------------------------------------------------------------

void CWContentIdentifier::clear() {
  classifier_ = nullptr;
  kind_ = kCWContentNone;
}

// With advance false the folder is recognised but stays in the unread part, so its name remains
// part of the path relative to the content kind. kind_ is untouched on a failure.
bool CWContentIdentifier::foundContentDir(const char* name, CWContentDirType kind, bool advance) {
  if (!classifier_ || !classifier_->nextComponentIs(name, advance, true)) return false;
  kind_ = kind;
  return true;
}

// Tests in the order given and stops at the first match, so at most one folder is consumed.
bool CWContentIdentifier::firstFound(std::initializer_list<std::tuple<const char*, CWContentDirType, bool>> tests) {
  for (const auto& [name, kind, advance] : tests) {
    if (foundContentDir(name, kind, advance)) return true;
  }
  return false;
}

// Call it after classify(), whose contentLayout and position it uses. It moves the iterator of the
// classifier it is given, and keeps a pointer to it until clear() or the next call, so the
// classifier must live that long.
CWContentDirType CWContentIdentifier::identifyContentDir(CWPathClassifier& classifier) {
  classifier_ = &classifier;
  kind_ = kCWContentNone;
  if (!classifier.hasComponentsLeft()) return kind_;
  switch (classifier.contentLayout) {
    case kCWLayoutResources: identifyResources(); break;
    case kCWLayoutAppSupport: identifyAppSupport(); break;
    case kCWLayoutAudio: identifyAudioContent(); break;
    case kCWLayoutKadroContent: identifyKadroContent(); break;
    case kCWLayoutBrimfolderInstruments: identifyBrimfolderContent(); break;
    case kCWLayoutUniversalContent: identifyUniversalContent(); break;
    case kCWLayoutVendorContent: identifyZendelAudioContent(); break;
    case kCWLayoutProject: identifyProjectContent(); break;
    // Without a layout the kind stays kCWContentNone.
    default: break;
  }
  return kind_;
}

bool CWContentIdentifier::identifyResources() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  // Content is recognised only in the desktop bundle of a known application. Bundles found by
  // identifyBundle have another location and are turned away here.
  if (classifier_->location != kCWLocationAppBundle || classifier_->appID == kCadowareNone ||
      classifier_->mobileLayout) {
    return false;
  }
  return firstFound({{"Project Templates", kCWContentTemplates, true},
                     {"Plug-In Settings", kCWContentPlugInSettings, true},
                     {"Step Sequencer Settings", kCWContentStepSequencerSettings, true},
                     {"Channel Strip Settings", kCWContentChannelStripSettings, true},
                     {"Patches", kCWContentPatches, true},
                     {"Impulse Responses", kCWContentImpulseResponses, true},
                     {"Sampler Instruments", kCWContentSamplerInstruments, true}});
}

// The learning folders are matched without being consumed, so the remaining path still says which
// of them it was.
bool CWContentIdentifier::identifyAppSupport() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  if (classifier_->appID == kCadowareBrimfolder &&
      firstFound({{"Templates", kCWContentTemplates, true},
                  {kCWLearningFolders[0], kCWContentLearning, false},
                  {kCWLearningFolders[1], kCWContentLearning, false},
                  {kCWLearningFolders[2], kCWContentLearning, false}})) {
    return true;
  }
  // Tried for any application once the first list has failed, but only in the mobile layout.
  return classifier_->mobileLayout && foundContentDir("Step Sequencer Settings", kCWContentStepSequencerSettings, true);
}

bool CWContentIdentifier::identifyKadroContent() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  return firstFound({{"Project Templates", kCWContentTemplates, true},
                     {"Plug-In Settings", kCWContentPlugInSettings, true},
                     {"Channel Strip Settings", kCWContentChannelStripSettings, true},
                     {"Patches", kCWContentPatches, true},
                     {"Samples", kCWContentSamples, true},
                     {"Sampler Instruments", kCWContentSamplerInstruments, true},
                     {"Quintor Samples", kCWContentSamples, false},
                     {kCWSamplerFactorySamplesFolder, kCWContentSamples, false},
                     {"Tambrel Samples", kCWContentSamples, false}});
}

bool CWContentIdentifier::identifyBrimfolderContent() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  if (firstFound({{"Plug-In Settings", kCWContentPlugInSettings, true},
                  {"Track Settings", kCWContentTrackSettings, true},
                  {"Samples", kCWContentSamples, true},
                  {"Quintor Samples", kCWContentSamples, false},
                  {"Tambrel Samples", kCWContentSamples, false}})) {
    return true;
  }
  // "Sampler" has no kind of its own, so it counts only together with one of the two folders
  // below.
  if (!classifier_->nextComponentIs("Sampler", true, true)) return false;
  if (firstFound({{"Sampler Instruments", kCWContentSamplerInstruments, true},
                  {"Sampler Files", kCWContentSamples, false}})) {
    return true;
  }
  // Gives "Sampler" back, so that a path which matched nothing keeps it in its remaining part.
  classifier_->stepBack();
  return false;
}

bool CWContentIdentifier::identifyUniversalContent() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  return firstFound({{"Projects", kCWContentProjects, true},
                     {"Plug-In Settings", kCWContentPlugInSettings, true},
                     {"Patches", kCWContentPatches, true},
                     {"Samples", kCWContentSamples, true},
                     {"Vorel Loops", kCWContentLoops, true},
                     {"Impulse Responses", kCWContentImpulseResponses, true}});
}

bool CWContentIdentifier::identifyZendelAudioContent() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  if (!classifier_->nextComponentIs("Quintor", true, true)) return false;
  if (foundContentDir("Presets", kCWContentPlugInSettings, true)) {
    // Optional: the result is ignored, and presets with or without "User" get the same kind. The
    // folder is consumed so that the remaining path starts below it.
    classifier_->nextComponentIs("User", true, true);
    return true;
  }
  if (foundContentDir("Samples", kCWContentSamples, true)) return true;
  classifier_->stepBack();
  return false;
}

// Samples count only below "Media". The folder that matched is left unread, while "Media" is
// consumed on a match and given back otherwise.
bool CWContentIdentifier::identifyProjectContent() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  if (!classifier_->nextComponentIs("Media", true, true)) return false;
  if (firstFound({{"Audio Files", kCWContentSamples, false},
                  {"Quintor Samples", kCWContentSamples, false},
                  {"Tambrel Samples", kCWContentSamples, false}})) {
    return true;
  }
  classifier_->stepBack();
  return false;
}

bool CWContentIdentifier::identifyAudioContent() {
  if (!classifier_ || !classifier_->hasComponentsLeft()) return false;
  return firstFound({{"Vorel Loops", kCWContentLoops, true}, {"Impulse Responses", kCWContentImpulseResponses, true}});
}

// ---- Folder path factory ------------------------------------------------------------------------

namespace {

// Callers may pass null when they do not want the reason.
void fail(CWFolderError* error, const char* domain, std::int64_t code) {
  if (error) *error = CWFolderError{domain, code};
}

// Returns a list with one entry, or an empty list with the error set; an empty folder string means
// there is nothing to return.
std::vector<std::string> one_folder(const std::string& folder, CWFolderError* error) {
  if (folder.empty()) {
    fail(error, "POSIX", ENOENT);  // the platform has no such folder here
    return {};
  }
  return {folder};
}

// An empty folder stays empty, so that one_folder reports it as missing. Appending the name anyway
// would produce "/Audio", a path at the root.
std::string joined(const std::string& folder, const char* name) { return folder.empty() ? folder : folder + "/" + name; }

// The user flag matters for type 3 alone: the user's folder lies in the music folder, the shared
// one is application support itself.
std::vector<std::string> domain_folder(const CFileUtilHostFolders::Domain& d, int type, bool user,
                                       CWFolderError* error) {
  switch (type) {
    case 0: return one_folder(d.applicationSupport, error);
    case 1: return one_folder(joined(d.library, "Audio"), error);
    case 2: return one_folder(d.music, error);
    case 3: return one_folder(user ? joined(d.music, "Audio Cadowares") : d.applicationSupport, error);
    default: fail(error, "OSStatus", -50); return {};
  }
}

}  // namespace

std::vector<std::string> CWFolderPathFactoryMacOS::folderForType(int type, int domain, CWFolderError* error) const {
  // Cleared first, so an error left in the caller's object by an earlier call does not survive a
  // success.
  if (error) *error = CWFolderError{};
  switch (domain) {
    case 0: return userFolderForType(type, error);
    case 1: return factoryFolderForType(type, error);
    case 2: return appBundleFolderForType(type, error);
    default: fail(error, "OSStatus", -50); return {};
  }
}

std::vector<std::string> CWFolderPathFactoryMacOS::userFolderForType(int type, CWFolderError* error) const {
  return domain_folder(CFileUtilGetHostFolders()->user, type, true, error);
}

std::vector<std::string> CWFolderPathFactoryMacOS::factoryFolderForType(int type, CWFolderError* error) const {
  return domain_folder(CFileUtilGetHostFolders()->local, type, false, error);
}

// Type 3 is the one type with a folder in the application bundle; the others are refused before
// the disk is touched.
std::vector<std::string> CWFolderPathFactoryMacOS::appBundleFolderForType(int type, CWFolderError* error) const {
  if (type != 3) {
    fail(error, "OSStatus", -50);
    return {};
  }
  const fs::path bundle = kit::Bundle::main().path();
  // The two bundle layouts are tried in this order, and the first directory that exists is
  // returned as an absolute path.
  for (const fs::path& resources : {bundle / "Contents/Resources", bundle / "Resources"}) {
    // Passing an error code keeps a missing or unreadable folder from throwing; it just counts as
    // not being a directory.
    std::error_code ignored;
    if (fs::is_directory(resources, ignored)) return {fs::absolute(resources, ignored).string()};
  }
  fail(error, "OSStatus", -43);
  return {};
}

// Both forms have four entries, but the product stands third for type 0 and last for every other
// type. The second argument is ignored, and a list is returned whatever the type.
std::optional<std::vector<std::string>> CWFolderPathFactoryMacOS::subFolderForType(int type, int) const {
  const char* const product = GlobalIsBrimfolderMac() ? "Brimfolder" : "Tovrik";
  if (type == 0) return std::vector<std::string>{"Vorel", "Kadro", product, ""};
  return std::vector<std::string>{"", "Vorel", "Kadro", product};
}

namespace {

// The file framework is the process's folder path factory once it is loaded.
const bool g_factory_installed = [] {
  // Runs while the constant above is initialized; the constant exists for that effect. A factory
  // that was set earlier is left in place.
  if (!GetCWFolderPathFactory()) SetCWFolderPathFactory(std::make_shared<CWFolderPathFactoryMacOS>());
  return true;
}();

}  // namespace
