/*
 * Loads audio files into float buffers and lends them to clients by id. Register looks a file up
 * by its URL text and either lists the client on the existing entry or has Open fill a new
 * container, which joins the registry only on success. UnRegister takes the client off the entries
 * and drops those left empty, which frees their samples. The query methods hand out pointers or
 * references into the registry's own storage, so what they return depends on later calls.
 */
#include "kit/file_services/services/file_server.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "kit/file_access/audio_file_io.h"
#include "kit/core/memory_availability.h"

namespace {

constexpr unsigned kOpenFlags = kCAudioFileIOAllowMP3WithoutPriming;

// Files are the same entry only when their URL texts are equal; a reference without a URL gives an
// empty key.
std::string key_of(const CFileRef& file) { return file.GetURL() ? file.GetURL()->text() : std::string(); }

bool header_only(const CFileRef& file) { return file.HasExtension("ruz"); }

// Floats the file's samples take, or nothing when they cannot be held: more
// frames than the 32-bit count holds, a size past 64 bits, or (for samples
// stored as they are) more bytes announced than the file has.
std::optional<std::uint64_t> sample_count(CAudioFileIO& file) {
  const AudioFileInfo& info = file.mInfo;
  // A negative frame count becomes a huge unsigned number here and fails the 32-bit limit below.
  const auto frames = static_cast<std::uint64_t>(info.numFrames);
  const auto channels = static_cast<std::uint64_t>(info.numChannels);
  if (frames > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Dividing the limit instead of multiplying the counts keeps the test itself from overflowing;
  // zero channels are let through to avoid a division by zero, and Open rejects them.
  if (channels != 0 && frames > std::numeric_limits<std::uint64_t>::max() / sizeof(float) / channels) {
    return std::nullopt;
  }
  const std::uint64_t count = frames * channels;
  if (!info.isPlatformDecoded && !info.isCompressed && info.dataOffset > 0 && info.bitsPerSample > 0) {
    // Bits are rounded up to whole bytes: 24 bits give 31 / 8 = 3 bytes, 12 bits give 19 / 8 = 2.
    // So 1000 stereo frames of 24 bits need 2000 * 3 = 6000 bytes.
    const std::uint64_t stored = count * ((info.bitsPerSample + 7u) / 8u);
    const std::int64_t length = file.GetEOF();
    // The length is compared with the offset first, because a negative difference would turn into
    // a huge unsigned number and let the file pass.
    if (length < info.dataOffset || stored > static_cast<std::uint64_t>(length - info.dataOffset)) {
      return std::nullopt;
    }
  }
  return count;
}

}  // namespace

CFileServer::CFileServer(std::int32_t capacity) : capacity_(capacity) {}

CFileServer::~CFileServer() = default;

// The increment comes before the read, so the first id is 1 and 0 stays free to mean no client.
std::uint32_t CFileServer::CreateNewClientId() { return static_cast<std::uint32_t>(++clientCounter_); }

std::vector<CFileServer::Entry>::iterator CFileServer::find(const CFileRef& file) {
  const std::string key = key_of(file);
  return std::find_if(registry_.begin(), registry_.end(), [&](const Entry& e) { return e.first == key; });
}

std::vector<CFileServer::Entry>::const_iterator CFileServer::find(const CFileRef& file) const {
  const std::string key = key_of(file);
  return std::find_if(registry_.begin(), registry_.end(), [&](const Entry& e) { return e.first == key; });
}

std::int32_t CFileServer::Register(std::uint32_t clientId, const CFileRef* file) {
  if (!file || !file->GetPath() || !file->Exists() || file->IsFolder() || clientId == 0) return -1;
  // A client registering the same file again changes nothing: with clients 1 and 2 listed, client
  // 1 gets 2 back.
  if (const auto it = find(*file); it != registry_.end()) return Retain(clientId, it->second.get());
  // A full registry still takes further clients of the files it holds.
  if (static_cast<std::int64_t>(registry_.size()) >= capacity_) return -1;
  auto container = std::make_unique<TContainer>();
  container->reference = *file;
  // The container is still local here, so a failed load frees it and leaves the registry as it
  // was.
  if (!Open(file, container.get(), header_only(*file))) return 0;
  container->clients.push_back(clientId);
  registry_.emplace_back(key_of(*file), std::move(container));
  return 1;
}

std::int32_t CFileServer::UnRegister(std::uint32_t clientId) {
  for (Entry& e : registry_) {
    // Entries hold at least one client between calls, so 0 here means this id was the last one.
    if (Release(clientId, e.second.get()) == 0) Close(e.second.get());
  }
  // Empty entries are erased after the loop, since erasing inside it would invalidate its
  // iterators.
  std::erase_if(registry_, [](const Entry& e) { return e.second->clients.empty(); });
  return 0;
}

std::int32_t CFileServer::Retain(std::uint32_t clientId, TContainer* container) {
  if (!ClientIsRegistered(clientId, container->clients)) container->clients.push_back(clientId);
  return static_cast<std::int32_t>(container->clients.size());
}

// An id that is not listed leaves the count unchanged; freeing the samples at 0 is left to the
// caller.
std::int32_t CFileServer::Release(std::uint32_t clientId, TContainer* container) {
  std::erase(container->clients, clientId);
  return static_cast<std::int32_t>(container->clients.size());
}

// Fills the container only after the whole read has succeeded. A failure once the file is open
// also frees samples the container held before; a null argument or a file that does not open
// leaves it untouched.
bool CFileServer::Open(const CFileRef* file, TContainer* container, bool headerOnly) {
  if (!file || !container) return false;
  CAudioFileIO audio;
  if (audio.Open(*file, kOpenFlags) != 0 || !audio.IsOpen()) return false;
  // Success here means only that the file opened; rate, channels and frames keep the container's
  // values, 0 in a new one.
  if (headerOnly) {
    Close(container);
    return true;  // the file closes with `audio`
  }
  const AudioFileInfo& info = audio.mInfo;
  const auto count = sample_count(audio);
  // The rate limit keeps the later cast to 32 bits in range, and the test of the count allows it
  // to be dereferenced below.
  if (info.numFrames <= 0 || info.numChannels <= 0 || info.sampleRate <= 0 || !count ||
      info.sampleRate > std::numeric_limits<std::int32_t>::max()) {
    Close(container);
    return false;
  }
  // A compressed file's frame count is its header's word: ask before taking it.
  const MemoryAvailability::Manager* memory = MemoryAvailability::Manager::SharedInstance();
  // The request is in bytes: 441000 stereo frames are 882000 floats, or 3528000 bytes. Without a
  // manager the question is skipped.
  if (memory && !memory->IsMemoryAvailable(*count * sizeof(float))) {
    Close(container);
    return false;
  }
  // The non-throwing form gives null when memory runs out, which the next check turns into an
  // ordinary failure.
  std::unique_ptr<float[]> samples(new (std::nothrow) float[*count]);
  long frames = static_cast<long>(info.numFrames);
  // The frame count goes in as the number wanted and is compared afterwards, so a short read fails
  // instead of leaving part of the buffer unset.
  if (!samples || audio.Read(samples.get(), 0, &frames) != 0 || frames != info.numFrames) {
    Close(container);
    return false;
  }
  container->samples = std::move(samples);
  container->sampleRate = static_cast<std::int32_t>(info.sampleRate);
  container->numChannels = info.numChannels;
  container->numFrames = static_cast<std::uint32_t>(info.numFrames);
  return true;
}

void CFileServer::Close(TContainer* container) {
  if (container) container->samples.reset();
}

CFileServer::TFileInfo CFileServer::GetFileInfo(const CFileRef* file) const {
  if (!file) return {};
  const auto it = find(*file);
  if (it == registry_.end()) return {};
  const TContainer& c = *it->second;
  // The samples pointer is borrowed and is null for a header-only file, so callers must test it
  // before reading.
  return {c.reference, c.samples.get(), c.sampleRate, c.numChannels, c.numFrames};
}

const std::vector<CFileServer::TFileInfo>& CFileServer::GetFileInfoVector(std::uint32_t clientId) {
  // The one list is shared by all clients: a call for another id replaces what an earlier returned
  // reference shows.
  fileInfos_.clear();
  for (const Entry& e : registry_) {
    const TContainer& c = *e.second;
    if (ClientIsRegistered(clientId, c.clients)) {
      fileInfos_.push_back({c.reference, c.samples.get(), c.sampleRate, c.numChannels, c.numFrames});
    }
  }
  return fileInfos_;
}

bool CFileServer::ClientIsRegistered(std::uint32_t clientId, const std::vector<std::uint32_t>& clients) {
  return std::find(clients.begin(), clients.end(), clientId) != clients.end();
}

const char* CFileServer::GetFileNameFromFirstRef(std::uint32_t clientId, bool withExtension) {
  fileName_[0] = '\0';
  if (clientId == 0) return fileName_;
  for (const Entry& e : registry_) {
    const TContainer& c = *e.second;
    if (!ClientIsRegistered(clientId, c.clients)) continue;
    const std::string name = withExtension ? c.reference.GetFileName() : c.reference.GetFileStem();
    // At most 1023 bytes are copied, leaving room for the closing zero.
    const std::size_t n = std::min(name.size(), sizeof fileName_ - 1);
    std::memcpy(fileName_, name.data(), n);
    fileName_[n] = '\0';
    break;
  }
  return fileName_;
}

std::vector<std::uint32_t> CFileServer::UpdateAudioFileInfo(const CFileRef* newFile, CFileRef& oldFile) {
  if (registry_.empty() || !newFile) return {};
  // Only the name is compared, not the folder. A rename is therefore found only with a valid old
  // reference; without one, the new file must still bear the registered name.
  std::string name = (oldFile.IsValid() ? oldFile : *newFile).GetFileName();
  if (name.size() > 1023) name.resize(1023);
  for (Entry& e : registry_) {
    TContainer& c = *e.second;
    std::string registered = c.reference.GetFileName();
    if (registered.size() > 1023) registered.resize(1023);
    if (registered != name) continue;
    bool matches = header_only(*newFile);
    if (!matches) {
      CAudioFileIO audio;
      // Files of the same name in different folders are told apart by format: a 48000 Hz file does
      // not match an entry held at 44100 Hz, and the search goes on.
      matches = audio.Open(*newFile, 0) == 0 && audio.IsOpen() && audio.mInfo.sampleRate == c.sampleRate &&
                audio.mInfo.numChannels == c.numChannels && audio.mInfo.numFrames == c.numFrames;
    }
    if (!matches) continue;
    oldFile = c.reference;
    c.reference = *newFile;
    // The key has to change with the reference, or later lookups of the new location would miss
    // the entry. The samples are not reloaded, so pointers already handed out stay valid.
    e.first = key_of(*newFile);
    return c.clients;
  }
  return {};
}

std::optional<kit::Bundle> CWFilesFrameworkBundle() {
  // The function's own address identifies the binary that contains this code, so the lookup needs
  // no name or path.
  return kit::Bundle::containing(reinterpret_cast<const void*>(&CWFilesFrameworkBundle));
}
