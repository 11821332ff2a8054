// kit_probe project / paths: project bundles (information, the next backup
// folder, content folders by kind) and content paths (classification, storage)
// by hand.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "kit/file_services/projects/content_paths.h"
#include "kit/file_services/projects/file_path_storage.h"
#include "kit/file_services/projects/project_folders.h"
#include "kit/file_services/projects/project_information.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

using kit::projects::ProjectInformation;

// Declared ahead of the table because the two depend on each other: the table holds these
// functions, and they pass its entries to usage_error.
int project(std::span<const char* const> args);
int paths(std::span<const char* const> args);

// The order matters: the project code reports usage with kCommands[0] and the paths code with
// kCommands[1], so an entry put in front would make both print the wrong usage line.
constexpr Command kCommands[] = {
    {"project",
     "info BUNDLE | backup-slot BUNDLE VARIANT [--max N] [--create] [--purge] | folder BASE KIND [--create] "
     "[--variant N]",
     "a project's variants and used files, the folder for its next backup, the folder for one kind of content",
     project},
    {"paths", "classify PATH | store PATH [RELATIVE]",
     "where a content path lies and its content kind, a location as it is stored", paths},
};

kit::UrlRef folder_url(const char* path) { return kit::Url::from_path(path, true); }

// Prints everything known about a bundle and returns 0, or says on standard error that there is no
// readable information and returns 1.
int info(const char* bundle) {
  auto project = ProjectInformation::initWithProjectURL(folder_url(bundle));
  if (!project) {
    std::fprintf(stderr, "kit_probe: no readable project information in %s\n", bundle);
    return 1;
  }
  std::printf("name: %s\n", ProjectInformation::projectDisplayNameWithoutExtension(project->projectURL()).c_str());
  std::printf("active variant: %ld\n", project->lastActiveVariation());
  std::printf("project folder: %s\n", project->hasProjectFolder() ? "yes" : "no");
  // The keys are decimal strings: the text is printed as it stands and the number is used for the
  // lookups. std::stol throws on a key that is not a number, which main turns into an error
  // message and status 1.
  for (const std::string& key : project->variationIndexesSorted()) {
    const long index = std::stol(key);
    // A variant without a name prints an empty one. Rate and tempo are printed as returned, so a
    // variant that lacks them shows up as "0 Hz, 0.00 bpm" and is not skipped.
    std::printf("variant %s: %s (%llu Hz, %.2f bpm)\n", key.c_str(),
                project->variationNameForIndex(index).value_or("").c_str(),
                static_cast<unsigned long long>(project->sampleRate(index)),
                static_cast<double>(project->beatsPerMinute(index)));
  }
  for (const kit::UrlRef& file : project->audioFilesUsedByAnyVariant()) {
    std::printf("audio file: %s\n", file->file_system_path().c_str());
  }
  return 0;
}

// Takes BUNDLE and VARIANT first, then the options in any order. A later --max replaces an earlier
// one.
int backup_slot(std::span<const char* const> args) {
  std::uint32_t variant = 0;
  std::uint64_t max = 5;
  bool create = false, purge = false;
  // The size is checked before args[1] is read. The variant is unsigned, so parse refuses "-1" as
  // well as text such as "2x", and both give the usage line.
  if (args.size() < 2 || !parse(std::string_view(args[1]), variant)) return usage_error(kCommands[0]);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // The value is part of the condition: --max at the end of the line, or before something that
    // is not a number, fails it and falls through to the usage error. On success the extra ++i
    // steps over the value.
    if (a == "--max" && i + 1 < args.size() && parse(std::string_view(args[i + 1]), max)) {
      ++i;
    } else if (a == "--create") {
      create = true;
    } else if (a == "--purge") {
      purge = true;
    } else {
      return usage_error(kCommands[0]);
    }
  }
  const auto bundle = folder_url(args[0]);
  // The existing backups are listed before the next folder is asked for, since --create and
  // --purge may change what is on disk.
  if (const auto backups = ProjectInformation::backupsForBundleURL(bundle, variant)) {
    for (const auto& b : *backups) std::printf("backup: %s\n", b.url->file_system_path().c_str());
  }
  const auto next = ProjectInformation::urlForNewBackupForBundleURL(bundle, variant, create, max, purge);
  if (!next) {
    // No folder to offer is reported on standard output, as a result, but still ends with 1 so
    // that scripts can tell.
    std::printf("next: none\n");
    return 1;
  }
  std::printf("next: %s\n", next->file_system_path().c_str());
  return 0;
}

int folder(std::span<const char* const> args) {
  int kind = 0;
  // Passed on as -1 when --variant is not given. The type is signed, so a negative number on the
  // command line is accepted too.
  long variant = -1;
  bool create = false;
  if (args.size() < 2 || !parse(std::string_view(args[1]), kind)) return usage_error(kCommands[0]);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--create") {
      create = true;
    } else if (a == "--variant" && i + 1 < args.size() && parse(std::string_view(args[i + 1]), variant)) {
      ++i;
    } else {
      return usage_error(kCommands[0]);
    }
  }
  const CFileRef base(args[0], true);
  // Printed before the lookup, so the type of the base is known even when no folder of the kind is
  // found.
  std::printf("location type: %u\n", GetProjectDirectoryType(base));
  const CFileRef got = GetProjectDirectoryRefForBase(base, kind, create, kKadroXProjectUndetermined, variant);
  if (!got.IsValid()) {
    std::printf("folder: none\n");
    return 1;
  }
  std::printf("folder: %s\n", got.GetPath());
  return 0;
}

// Chooses by the first argument. Only info has its count checked here; backup_slot and folder get
// the arguments after the action and check their own. An unknown action, or info with more or less
// than one bundle, gives the usage line.
int project(std::span<const char* const> args) {
  if (args.empty()) return usage_error(kCommands[0]);
  const std::string_view action = args[0];
  if (action == "info" && args.size() == 2) return info(args[1]);
  if (action == "backup-slot") return backup_slot(args.subspan(1));
  if (action == "folder") return folder(args.subspan(1));
  return usage_error(kCommands[0]);
}

// classify fills the classifier's fields and returns where the unclassified rest of the path
// starts. For "/Library/Application Support/Kadro/Patches/Lead" that is 34, which leaves
// "/Patches/Lead".
int classify(const char* path) {
  CWPathClassifier classifier;
  const long offset = classifier.classify(path);
  std::printf("location: %u\nlayout: %d\ndomain: %d\napplication: %d\nbundle: %s\n", classifier.location,
              classifier.contentLayout, classifier.domain, static_cast<int>(classifier.appID),
              classifier.bundleName.c_str());
  std::printf("rest: %s\n", std::string(path).substr(static_cast<std::size_t>(offset)).c_str());
  CWContentIdentifier identifier;
  // The identifier works on the classifier and not on the path, so it must come after the call to
  // classify above.
  std::printf("content kind: %u\n", static_cast<unsigned>(identifier.identifyContentDir(classifier)));
  return 0;
}

// Prints a location in its stored form. The constructor throws when path and relative do not fit
// together; main reports that and returns 1.
int store(const char* path, const char* relative) {
  const std::string_view p = path;
  // Whether the path is a folder is read from its trailing slash alone, not from the disk, so the
  // path need not exist.
  const CFilePathStorage storage(CFileRef(path, p.ends_with('/')), relative);
  for (const auto& [key, value] : storage.CreatePList(kCFileRefPListURL)) {
    // Text is shown in full and data only by its size, as its bytes are not meant for a terminal;
    // values of other types print nothing.
    if (const std::string* text = value.as_string()) {
      std::printf("%s: %s\n", key.c_str(), text->c_str());
    } else if (const kit::Data* data = value.as_data()) {
      std::printf("%s: %zu bytes\n", key.c_str(), data->bytes.size());
    }
  }
  return 0;
}

int paths(std::span<const char* const> args) {
  if (args.size() == 2 && std::string_view(args[0]) == "classify") return classify(args[1]);
  if ((args.size() == 2 || args.size() == 3) && std::string_view(args[0]) == "store") {
    // A null pointer stands for "no relative path given", which is different from an empty one.
    return store(args[1], args.size() == 3 ? args[2] : nullptr);
  }
  return usage_error(kCommands[1]);
}

}  // namespace

std::span<const Command> projects_commands() { return kCommands; }

}  // namespace kit_probe
