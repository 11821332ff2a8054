#pragma once
// Where a content path lies among the music applications' places, and what
// kind of content folder it is in.
//
// CWPathClassifier takes one absolute path and works out, component by
// component (on the core's classifyPath and path iterator), which
// application it belongs to, which kind of location and content layout it is
// in, in which domain and inside which bundle; it leaves its iterator on the
// first component after what it recognised. CWContentIdentifier goes on from
// there and names the content folder kind. CWFolderPathFactoryMacOS answers
// the applications' standard folders; CWFiles installs it as the process's
// folder path factory when it is loaded (unless one is installed already).
//
// Component names are compared exactly (case-sensitively). A classifier or
// identifier is used by one thread at a time; the tables are read-only; the
// factory is stateless and thread-safe. Nothing throws.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/export.h"
#include "kit/core/core_services.h"
#include "kit/core/path_utils.h"

// The maker's applications.
enum CadowareID : std::int32_t {
  kCadowareNone = 0,
  kCadowareKadro = 1,
  kCadowareBrimfolder = 2,
  kCadowareLiveplate = 3,
  kCadowareMobileKadro = 4,
  kCadowareMobileBrimfolder = 5,
  kCadowareTuneJotter = 6,
  kCadowareKadroRemote = 7,
};

// The leading part of a stored relative path.
enum CWSearchPrefix : std::int32_t {
  kCWSearchPrefixNone = 0,
  kCWSearchPrefixContentRoot = 1,      // "KADRO_CONTENT"
  kCWSearchPrefixRoot = 2,             // "#Root"
  kCWSearchPrefixSynthLibraries = 3,   // "Quintor" or "Quintor2", then "Libraries"
  kCWSearchPrefixSynthPresets = 4,     // ... "Presets"
  kCWSearchPrefixSynthSamples = 5,     // ... "Samples"
};

inline constexpr const char* kCWContentRootPrefix = "KADRO_CONTENT";
inline constexpr const char* kCWRootPrefix = "#Root";
// The mobile applications' sharing folders (in a home folder): the beginner
// application's first, the desktop application's second.
inline constexpr const char* kCWBrimfolderSharingFolder = "Brimfolder Sharing";
inline constexpr const char* kCWKadroSharingFolder = "Kadro Sharing";
// The beginner application's learning-feature folders and the sampler's
// factory samples folder.
inline constexpr const char* kCWLearningFolders[3] = {"Lessons", "Learn to Play", "Artist Lessons"};
inline constexpr const char* kCWSamplerFactorySamplesFolder = "Sampler Factory Samples";

// Location kinds (CWPathClassifier::location).
enum : std::uint32_t {
  kCWLocationNone = 0,
  kCWLocationAppBundle = 1,
  kCWLocationBundle = 2,
  kCWLocationLibrary = 3,  // a Library folder or a library bundle
  kCWLocationAppSupport = 4,
  kCWLocationAudio = 5,
  kCWLocationDocuments = 6,
  kCWLocationMusic = 7,
  kCWLocationCloudDrive = 8,
  kCWLocationSharing = 9,
};

// Content layouts (CWPathClassifier::contentLayout).
enum : std::int32_t {
  kCWLayoutNone = 0,
  kCWLayoutResources = 1,
  kCWLayoutAppSupport = 2,
  kCWLayoutAudio = 3,
  kCWLayoutKadroContent = 4,
  kCWLayoutBrimfolderInstruments = 5,
  kCWLayoutUniversalContent = 6,
  kCWLayoutVendorContent = 7,
  kCWLayoutProject = 8,
};

// Domains (CWPathClassifier::domain).
enum : std::int32_t { kCWDomainNone = 0, kCWDomainAppBundle = 1, kCWDomainMachine = 2, kCWDomainUser = 3 };

class CW_EXPORT CWPathClassifier {
 public:
  CWPathClassifier() = default;
  // Copies every field; the copy's iterator sits at the same offset of its own copy of the path.
  CWPathClassifier(const CWPathClassifier& other);
  CWPathClassifier& operator=(const CWPathClassifier& other);

  // Classifies `path` and returns the iterator's offset: where the recognised part ends.
  long classify(std::string_view path);
  // Every field back to empty, zero and false.
  void clear();
  void setAppID(CadowareID id) { appID = id; }

  // The iterator's offset with separators skipped.
  long nextComponentPos() const;
  // Whether the component at the iterator is `text` (exactly); with
  // `separatorRequired` it must follow a "/". A match with `advance` moves the
  // iterator one component on. False at the end.
  bool nextComponentIs(const char* text, bool advance, bool separatorRequired);
  // The same on the component's filename extension; the matching component goes to `component`.
  bool nextComponentHasFilenameExtension(const char* extension, std::string& component, bool advance,
                                         bool separatorRequired);
  // Components left after the iterator.
  bool hasComponentsLeft() const { return !iterator_.atEnd(); }
  // The iterator one component back (the content identifier's undo).
  void stepBack() { iterator_.prev(); }
  long position() const { return iterator_.pos(); }
  const std::string& path() const { return path_; }

  // "<name>.app" of the applications table; 0 otherwise.
  static CadowareID identifyCadoware(std::string_view name);
  // "Q8MRT2XK5D~" at the very start, then a container of the table; 0 otherwise.
  static CadowareID identifyCadowareCloudContainer(std::string_view name);
  static CadowareID identifyCadowareBundleID(std::string_view bundleID);
  // The first project bundle component ("kadrox", "brim", "gala", in this
  // order of preference) and its application; -1 and 0 without one.
  static long isInCadowareProjectBundle(std::string_view path, CadowareID& app);
  // The search prefix the path starts with, and the offset just after it
  // (separators skipped); 0 and none without one.
  static long hasCadowareSearchPrefix(std::string_view path, CWSearchPrefix& prefix);

  // The steps of classify.
  void identifyContentLayout();
  bool identifyBundle();
  void identifyProject();

  PathClass pathClass = kPathClassOther;
  std::string containerName;
  std::uint32_t location = kCWLocationNone;
  std::int32_t contentLayout = kCWLayoutNone;
  std::int32_t domain = kCWDomainNone;
  CadowareID appID = kCadowareNone;
  std::string bundleName;
  bool mobileLayout = false;
  bool sharedContainer = false;
  bool inLibraryBundle = false;
  bool inAdditionalContent = false;
  bool foundBySearch = false;

 private:
  void walkForLibrary();
  void searchLibraryBundle();

  std::string path_;
  CWPathIterator iterator_;
};

// Content folder kinds.
enum CWContentDirType : std::uint32_t {
  kCWContentNone = 0,
  kCWContentProjects = 1,
  kCWContentTemplates = 2,
  kCWContentLearning = 3,
  kCWContentPlugInSettings = 4,
  kCWContentStepSequencerSettings = 5,
  kCWContentTrackSettings = 6,
  kCWContentChannelStripSettings = 7,
  kCWContentPatches = 8,
  kCWContentSamples = 9,
  kCWContentSamplerInstruments = 10,
  kCWContentLoops = 11,
  kCWContentImpulseResponses = 12,
};

// Names the content folder a classified path goes on into. It shares the
// classifier it is given (not owned); on a match the classifier's iterator
// moves past what was recognised, and a failed multi-step test leaves it
// where it was.
class CW_EXPORT CWContentIdentifier {
 public:
  void clear();
  // The kind for the classifier's content layout; 0 when nothing matches or
  // no component is left.
  CWContentDirType identifyContentDir(CWPathClassifier& classifier);
  bool foundContentDir(const char* name, CWContentDirType kind, bool advance);
  CWContentDirType contentDirType() const { return kind_; }

  bool identifyResources();
  bool identifyAppSupport();
  bool identifyKadroContent();
  bool identifyBrimfolderContent();
  bool identifyUniversalContent();
  bool identifyZendelAudioContent();
  bool identifyProjectContent();
  bool identifyAudioContent();

 private:
  // Tries (name, kind, advance) in order; true at the first match.
  bool firstFound(std::initializer_list<std::tuple<const char*, CWContentDirType, bool>> tests);

  CWPathClassifier* classifier_ = nullptr;
  CWContentDirType kind_ = kCWContentNone;
};

// The applications' standard folders on this desktop system, in XDG places
// (the host folders of the file utilities, which tests can replace): user
// Application Support = the data folder (~/.local/share), the library's
// Audio = <data folder>/Audio, Music = the XDG music folder; the machine-wide
// domain under /usr/local/share; the application bundle's resources.
// Types 0 Application Support, 1 Library/Audio, 2 Music, 3 the applications'
// content (Music/"Audio Cadowares" for the user, Application Support for the
// machine, the resources for the application bundle). Domains 0 user,
// 1 factory (machine-wide), 2 application bundle.
class CW_EXPORT CWFolderPathFactoryMacOS : public CWFolderPathFactory {
 public:
  std::vector<std::string> folderForType(int type, int domain, CWFolderError* error) const override;
  std::vector<std::string> userFolderForType(int type, CWFolderError* error) const;
  std::vector<std::string> factoryFolderForType(int type, CWFolderError* error) const;
  std::vector<std::string> appBundleFolderForType(int type, CWFolderError* error) const;
  // One of four fixed lists; the domain is not used.
  std::optional<std::vector<std::string>> subFolderForType(int type, int domain) const override;
  // None: this factory knows no universal content library location.
  const CWUniversalLibraryLocationModel* universalLibraryLocationModel() const override { return nullptr; }
};
