#pragma once
// CFileServer: a registry that lets several clients share one in-memory copy
// of an audio file. A client takes an id (CreateNewClientId), registers files
// under it and reads the shared samples through file-info records; a file is
// loaded once, held while at least one client lists it, and followed when it
// is moved or renamed (UpdateAudioFileInfo).
//
// Every registered file is held whole as interleaved 32-bit floats, read at
// registration, except files with the extension "ruz" (any case), whose header
// alone is read. A file whose samples cannot be held (more than 2^32 - 1
// frames, a size beyond 64 bits, more sample bytes announced than the file
// has, or more than the memory check of CWCore allows) is not registered; all
// of this is checked before the samples are allocated.
//
// Not thread-safe: the owner serialises every call. File-info records point
// into the registry's buffers, valid only while the file stays registered.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/platform/bundle.h"

class CW_EXPORT CFileServer {
 public:
  // One registered file.
  struct TContainer {
    std::vector<std::uint32_t> clients;  // each id once, in order of registration
    CFileRef reference;
    std::unique_ptr<float[]> samples;    // null for header-only files and after Close
    std::int32_t sampleRate = 0;         // Hz
    std::int32_t numChannels = 0;
    std::uint32_t numFrames = 0;
  };
  // What a client reads of a registered file; all empty for an unknown one.
  struct TFileInfo {
    CFileRef reference;
    const float* samples = nullptr;  // owned by the registry
    std::int32_t sampleRate = 0;
    std::int32_t numChannels = 0;
    std::uint32_t numFrames = 0;
  };

  // `capacity`: the most files the registry holds.
  explicit CFileServer(std::int32_t capacity);
  ~CFileServer();
  CFileServer(const CFileServer&) = delete;
  CFileServer& operator=(const CFileServer&) = delete;

  // 1, 2, 3, ...; never 0, never reused.
  std::uint32_t CreateNewClientId();
  // -1: null reference, no path, nothing there, a folder, client id 0, or a
  // new file when the registry is full. A registered file: the id is listed
  // (once) and the number of its clients returned. A new file: loaded, then 1;
  // 0 when it cannot be loaded (nothing registered).
  std::int32_t Register(std::uint32_t clientId, const CFileRef* file);
  // Removes the id everywhere; files left without clients are dropped. 0.
  std::int32_t UnRegister(std::uint32_t clientId);
  // Lists / unlists the id; the number of clients afterwards.
  std::int32_t Retain(std::uint32_t clientId, TContainer* container);
  std::int32_t Release(std::uint32_t clientId, TContainer* container);
  // Loads the file into the container (the header alone with `headerOnly`);
  // false when it cannot be opened, read or held. The file is closed again.
  bool Open(const CFileRef* file, TContainer* container, bool headerOnly);
  // Frees the container's samples.
  void Close(TContainer* container);

  TFileInfo GetFileInfo(const CFileRef* file) const;
  // One record per registered file listing the id, in registration order; also
  // kept in the registry until the next call.
  const std::vector<TFileInfo>& GetFileInfoVector(std::uint32_t clientId);
  static bool ClientIsRegistered(std::uint32_t clientId, const std::vector<std::uint32_t>& clients);
  // The name of the first registered file the id holds (without its extension
  // unless asked); "" when there is none or the id is 0. The text lives in the
  // registry and the next call overwrites it.
  const char* GetFileNameFromFirstRef(std::uint32_t clientId, bool withExtension);
  // Follows a moved or renamed file: the registered file named like `oldFile`
  // (or like `newFile` when `oldFile` is invalid) whose rate, channels and
  // frames match the file now at `newFile` ("ruz" files match on the name)
  // moves to `newFile`; `oldFile` receives its former reference. Its clients,
  // or nothing when no file matched.
  std::vector<std::uint32_t> UpdateAudioFileInfo(const CFileRef* newFile, CFileRef& oldFile);

  // Files registered now (for owners and tests).
  std::size_t size() const { return registry_.size(); }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<TContainer>>;  // keyed by URL text
  std::vector<Entry>::iterator find(const CFileRef& file);
  std::vector<Entry>::const_iterator find(const CFileRef& file) const;

  std::int32_t clientCounter_ = 0;
  char fileName_[1024] = {};
  std::vector<Entry> registry_;
  std::vector<TFileInfo> fileInfos_;
  std::int32_t capacity_;
};

// The bundle of the file framework itself.
CW_EXPORT std::optional<kit::Bundle> CWFilesFrameworkBundle();
