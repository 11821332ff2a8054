// Data chunks for any audio file: inside it when it can hold chunks, else in
// its companion metadata file; a legacy sidecar is read first and kept up to
// date when it already exists.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/chunk_data.h"
#include "kit/file_access/file_util.h"

namespace {

constexpr std::uint32_t kCAF = FourCC("caff");

// The existence rule used throughout: folders, refs without a path and missing entries all count
// as absent. A companion or sidecar that fails it is passed over.
bool IsRegularEntry(const CFileRef& ref) { return ref.IsValid() && ref.GetPath() && ref.Exists() && !ref.IsFolder(); }

// A null extension yields a default ref, which the validity checks reject, so callers turn sidecar
// handling off by passing null.
CFileRef SidecarFor(const CFileRef& audioFile, const char* extension) {
  if (!extension) return CFileRef();
  CFileRef sidecar(audioFile);
  sidecar.ReplaceExtensionBy(extension);
  return sidecar;
}

// CAF is accepted by its file type, in addition to whatever the file layer calls chunk based. An
// unopened file never qualifies.
bool CanHoldChunks(CAudioFileIO& file) { return file.IsOpen() && (file.IsChunkBased() || file.mInfo.fileType == kCAF); }

}  // namespace

// Clears older copies first, then stores the payload in one home: the audio file if it takes
// chunks, otherwise the companion plus a sidecar that was already there.
OSStatus CFileUtilAddData(const CFileRef& audioFile, const CChunkData& chunk, const char* sidecarExtension,
                          long flags, CFileUtilByteOrderCallback callback) {
  if (!IsRegularEntry(audioFile)) return kCWFileNotFound;
  if (chunk.size < 0 || (!chunk.data && chunk.size > 0)) return kCWParamErr;
  const CFileRef sidecar = SidecarFor(audioFile, sidecarExtension);
  // Must be sampled before the removal below, which deletes the sidecar; afterwards nothing would
  // show that it has to be rewritten.
  const bool sidecarExisted = IsRegularEntry(sidecar);
  // Runs before the flag test, so a loop file stored with flag 1 loses its old data and gains
  // none.
  CFileUtilRemoveData(audioFile, chunk, sidecarExtension);

  CAudioFileIO file(audioFile, kCFileIOReadWrite);
  const bool inFile = CanHoldChunks(file);
  if ((flags & 1) && file.mInfo.numTransients > 0 && file.mInfo.beatCount > 0) return kCWNoErr;

  const auto size = static_cast<std::size_t>(chunk.size);
  // The callback may rearrange bytes in place, so it works on a private copy. A zero size still
  // gets one byte of storage.
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size > 0 ? size : 1]);
  if (!copy) return kCWMemFull;
  if (size > 0) std::memcpy(copy.get(), chunk.data, size);
  if (callback) callback(copy.get(), static_cast<long>(size), 0);

  if (inFile) return file.AddChunk(chunk.id, copy.get(), static_cast<long>(size), true) == 1 ? kCWNoErr : kCWIOError;
  file.Close();

  OSStatus candidate = kCWNoErr;
  // A failure to recreate the sidecar does not stop the store; it is returned only once the
  // companion holds the chunk.
  if (sidecarExisted) {
    candidate = CFileUtilCreate(sidecar, 0, 0, 0644);
    if (candidate == kCWNoErr) {
      CFileIO legacy;
      if (legacy.Open(sidecar, kCFileIOReadWrite) == kCWNoErr) legacy.Write(copy.get(), 0, static_cast<std::int64_t>(size));
    }
  }
  // A missing companion is created as an AIFF with no frames, purely as a container for chunks.
  const CFileRef companionRef = GetMetadataFileRefForAudioFile(audioFile);
  CAudioFileIO companion;
  const OSStatus opened = IsRegularEntry(companionRef)
                              ? companion.Open(companionRef, kCFileIOReadWrite)
                              : companion.CreateAndOpenCommon(companionRef, 100, kAudioBusFormatMono, 0, 16, 44100,
                                                              FourCC("AIFF"), true);
  if (opened != kCWNoErr || !companion.IsOpen()) return kCWIOError;
  if (companion.AddChunk(chunk.id, copy.get(), static_cast<long>(size), true) != 1) return kCWIOError;
  return candidate;
}

// Searches sidecar, companion, then the audio file, and stops at the first hit. On success the
// chunk holds a buffer the caller gives back with ReleaseData.
OSStatus CFileUtilReadData(const CFileRef& audioFile, CChunkData& chunk, const char* sidecarExtension,
                           CFileUtilByteOrderCallback callback) {
  if (!IsRegularEntry(audioFile)) return kCWFileNotFound;
  chunk.ReleaseData();
  bool found = false;

  const CFileRef sidecar = SidecarFor(audioFile, sidecarExtension);
  if (IsRegularEntry(sidecar)) {
    if (CFileUtilFileSize(sidecar, false) == 0) {
      CFileUtilDelete(sidecar, nullptr, nullptr, false);
    } else {
      CFileIO legacy;
      void* bytes = nullptr;
      std::int64_t size = 0;
      // The bytes read here are released with std::free, so the chunk receives its own new[] copy
      // instead of that pointer.
      if (legacy.Open(sidecar, 0) == kCWNoErr && legacy.Read(&bytes, &size) == kCWNoErr && bytes) {
        chunk.data = new (std::nothrow) char[static_cast<std::size_t>(size)];
        if (chunk.data) {
          std::memcpy(chunk.data, bytes, static_cast<std::size_t>(size));
          chunk.size = size;
          found = true;
        }
      }
      std::free(bytes);
    }
  }
  if (!found) {
    const CFileRef companionRef = GetMetadataFileRefForAudioFile(audioFile);
    if (IsRegularEntry(companionRef)) {
      CAudioFileIO companion(companionRef, 0);
      found = companion.FindChunk(chunk.id, chunk) == 1;
    }
  }
  if (!found) {
    CAudioFileIO file(audioFile, 0);
    found = CanHoldChunks(file) && file.FindChunk(chunk.id, chunk) == 1;
  }
  // No place had the chunk, or the copy could not be allocated and the later searches failed too.
  if (!found) {
    chunk.ReleaseData();
    return kCWNotOpen;
  }
  if (callback) callback(chunk.data, static_cast<long>(chunk.size), 1);
  return kCWNoErr;
}

// Clears all places, because a copy left in any of them would be found by a later read. The status
// is that of the audio file's chunk removal when it can hold chunks, otherwise that of the sidecar
// deletion.
OSStatus CFileUtilRemoveData(const CFileRef& audioFile, const CChunkData& chunk, const char* sidecarExtension) {
  OSStatus result = kCWNoErr;
  const CFileRef sidecar = SidecarFor(audioFile, sidecarExtension);
  // A link whose target is gone does not exist by the existence rule: left alone.
  if (sidecar.IsValid() && sidecar.Exists()) result = CFileUtilDelete(sidecar, nullptr, nullptr, false);

  const CFileRef companionRef = GetMetadataFileRefForAudioFile(audioFile);
  if (IsRegularEntry(companionRef)) {
    CAudioFileIO companion(companionRef, kCFileIOReadWrite);
    companion.RemoveChunk(chunk.id);
  }
  if (IsRegularEntry(audioFile)) {
    CAudioFileIO file(audioFile, kCFileIOReadWrite);
    if (CanHoldChunks(file)) result = file.RemoveChunk(chunk.id);
  }
  return result;
}
