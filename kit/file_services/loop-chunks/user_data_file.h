#pragma once
// The platform audio-file interface as the loop-chunk layer uses it: an audio
// file opened for reading and writing, its type ('ffmt'), its user data (the
// file's chunks of one identifier, in file order) and, for CAF files, its
// information dictionary ('info'). It stands on the file layer's PCM
// audio-file object and chunk operations.
//
// Changes never touch the file in place: each one is made on a copy in a
// hidden temporary file in the same folder (sizes, pad bytes and the CAF data
// chunk's real size set right), which then takes the file's mode and replaces
// it by a rename. A failed change leaves the file as it was and no temporary
// file behind. The audio data is never rewritten, only copied.
//
// User data: an index below the count replaces that item (the new one goes
// to the end of the file), an index equal to the count adds one, removing
// cuts the item out. A body that would make an AIFF or AIFC container larger
// than its 32-bit size field allows is refused (-9) before anything is copied.
//
// Information dictionary: the entries of the file's "info" chunk plus the
// derived "approximate duration in seconds", which is never stored. Writable
// for CAF files only; other types answer 'pty?'.
//
// A file that no longer opens after a change (a hostile file can turn into
// one) answers -1 from then on.
//
// Statuses: 0; -1 see above; -9 too large; -43 no such file, or a folder; -50 bad argument;
// 'pty?' no such item or property; 'typ?' a file no decoder reads; the file
// layer's and the system's statuses otherwise. One thread at a time per
// object. Nothing throws.
#include <cstdint>
#include <memory>
#include <string>

#include "kit/export.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/os_status.h"
#include "kit/platform/value.h"

namespace kit::pal {

class PcmAudioFile;

inline constexpr std::uint32_t kAudioFilePropertyInfoDictionary = FourCC("info");
// The derived entry of a CAF information dictionary.
inline constexpr char kAFInfoDictionaryApproximateDurationInSeconds[] = "approximate duration in seconds";

class CW_EXPORT UserDataFile {
 public:
  // Opens `path` (links resolved) for reading and writing: the file and its
  // folder must be writable. 'typ?' for a file no decoder reads.
  static OSStatus open(const std::string& path, std::unique_ptr<UserDataFile>& out);
  ~UserDataFile();
  UserDataFile(const UserDataFile&) = delete;
  UserDataFile& operator=(const UserDataFile&) = delete;

  // The resolved path of the file.
  const std::string& path() const { return path_; }
  // 'AIFF', 'AIFC', 'WAVE', 'caff', or the decoder's type.
  std::uint32_t file_type() const { return type_; }

  // 'ffmt' (4 bytes) and 'info' (a dictionary reference's size; writable for
  // CAF files).
  OSStatus get_property_info(std::uint32_t id, std::uint32_t* size, std::uint32_t* writable) const;
  // 'ffmt' only; the information dictionary has its own pair below.
  OSStatus get_property(std::uint32_t id, std::uint32_t* size, void* data) const;
  OSStatus get_info_dictionary(kit::Dict& info) const;
  // Stores the text entries of `info` (the derived duration left out) as the
  // file's "info" chunk.
  OSStatus set_info_dictionary(const kit::Dict& info);

  OSStatus count_user_data(std::uint32_t id, std::uint32_t* count) const;
  OSStatus get_user_data_size(std::uint32_t id, std::uint32_t index, std::uint32_t* size) const;
  // Copies at most *size bytes; *size becomes the bytes copied.
  OSStatus get_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t* size, void* data) const;
  OSStatus set_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t size, const void* data);
  OSStatus remove_user_data(std::uint32_t id, std::uint32_t index);

 private:
  UserDataFile() = default;
  // Opens the reading object on the file as it now is.
  OSStatus reopen();
  // Runs `edit` on a temporary copy and puts the copy in the file's place.
  template <typename Edit>
  OSStatus change(Edit edit);

  std::string path_;
  std::uint32_t type_ = 0;
  std::unique_ptr<PcmAudioFile> reader_;
};

}  // namespace kit::pal

// The handle the loop-chunk layer passes around (null: none).
using LoopAudioFileID = kit::pal::UserDataFile*;
