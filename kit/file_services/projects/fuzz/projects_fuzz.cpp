// libFuzzer target: the first byte picks the reader, the rest is its document.
//   0: the information document of a bundle, then everything a project
//      object answers from it (variants, metadata, used files);
//   1: a variant's metadata document, through every song-fact getter and
//      the used files;
//   2: a stored file location in its binary form, written back when it reads.
// The bundle lives in a folder of its own under $TMPDIR for the whole run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/file_services/projects/file_path_storage.h"
#include "kit/file_services/projects/project_information.h"

namespace fs = std::filesystem;
using kit::projects::ProjectInformation;

namespace {

const fs::path& bundle() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "projects-fuzz-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    const fs::path b = fs::path(made) / "Song.kadrox";
    fs::create_directories(b / "Resources");
    fs::create_directories(b / "Alternatives/000");
    return b;
  }();
  return path;
}

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
}

std::size_t exercise(ProjectInformation& project) {
  std::size_t n = project.variationIndexesSorted().size() + project.variationIndexes().size();
  for (long index : {-1L, 0L, 1L}) {
    n += project.sampleRate(index) + project.numberOfTracks(index) + project.signKey(index);
    n += project.songKeyAsNonLocalizedString(index).value_or("").size();
    n += static_cast<std::size_t>(project.beatsPerMinute(index) > 0);
  }
  n += static_cast<std::size_t>(project.maxMetaDataVersionOfAnyVariant());
  n += project.allUsedFilesByAnyVariant().size() + project.playbackFilesUsedByVariantIndex(0).size();
  if (const auto name = project.variationNameForIndex(project.lastActiveVariation())) n += name->size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const kit::UrlRef url = kit::Url::from_path(bundle().string(), true);
  std::size_t n = 0;
  switch (data[0] % 3) {
    case 0: {
      write(bundle() / "Resources/ProjectInformation.plist", data + 1, size - 1);
      fs::remove(bundle() / "Alternatives/000/MetaData.plist");
      if (auto project = ProjectInformation::initWithProjectURL(url)) n += exercise(*project);
      break;
    }
    case 1: {
      static const std::uint8_t kInfo[] = "<plist><dict><key>VariantNames</key><dict><key>0</key><string>a</string>"
                                          "</dict><key>HasProjectFolder</key><true/></dict></plist>";
      write(bundle() / "Resources/ProjectInformation.plist", kInfo, sizeof kInfo - 1);
      write(bundle() / "Alternatives/000/MetaData.plist", data + 1, size - 1);
      if (auto project = ProjectInformation::initWithProjectURL(url)) n += exercise(*project);
      break;
    }
    default: {
      const kit::Data bytes{{data + 1, data + size}};
      CFilePathStorage storage;
      if (storage.SetFromBinaryPList(&bytes, false)) {
        n += storage.relativePath().size();
        char name[64];
        n += static_cast<std::size_t>(storage.GetFileName(name, sizeof name));
        if (storage.DataIsConsistent()) n += storage.CreatePList(kCFileRefPListURL).size();
      }
    }
  }
  return n == static_cast<std::size_t>(-1) ? 1 : 0;
}
