/*
 * Puts the exported stream functions on top of the file layer's audio classes and keeps the
 * process-wide list of savers. Opening expands the path, opens the stream, applies the optional
 * client format and layout, checks an MP3 for priming, and only then hands over a raw pointer that
 * XStreamClose deletes. A read seeks first, so calls do not depend on where the last one stopped.
 * Property calls ask the stream first and go to its audio file when the stream does not know the
 * id. One mutex guards the list's links, but not the lifetime of the entries handed out.
 */
#include "kit/file_access/xstream.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

// Guards s_First and every mNext. The mutex is not recursive, so code holding it must follow mNext
// directly; calling GetNext there would deadlock.
std::mutex& saver_lock() {
  static auto* m = new std::mutex;  // never destroyed: savers may outlive static destruction order
  return *m;
}

// Folds container variants into the type callers expect; other types pass through, so 'WAVE' stays
// 'WAVE'.
std::uint32_t reported_type(std::uint32_t type) {
  switch (type) {
    case FourCC("AIFC"): return FourCC("AIFF");
    case FourCC("m4af"): return FourCC("M4A ");
    case FourCC("mp4f"): return FourCC("mpg4");
    default: return type;
  }
}

// Counts the terminating null: a path of 1023 bytes passes, one of 1024 is refused. Only
// XStreamOpenWithFileRef applies it.
constexpr std::size_t kMaxPath = 1024;

}  // namespace

XStreamSaver* XStreamSaver::s_First = nullptr;

extern "C" {

OSStatus XStreamCreateWithFileRef(const CFileRef& folder, const char* name, std::uint32_t flags, void*,
                                  std::uint32_t fileType, const AudioStreamBasicDescription* format, void*, void*,
                                  AudioFileID* out) {
  if (!name || !format || !out) return kCWParamErr;
  *out = nullptr;
  // Works on a copy, because AddToPath changes the reference and the caller's folder is const.
  CFileRef target(folder);
  target.AddToPath(name, false);
  const char* path = target.GetPath();
  if (!path) return kCWParamErr;
  std::unique_ptr<kit::pal::AudioFile> file;
  const OSStatus status = kit::pal::AudioFile::create(path, fileType, *format, flags, file);
  // Ownership passes to the caller only on success; otherwise *out stays null and the unique_ptr
  // frees whatever was made.
  if (status == kCWNoErr) *out = file.release();
  return status;
}

OSStatus XStreamOpenWithFileRef(const CFileRef& ref, std::uint32_t flags, void* unused1, void* unused2,
                                const AudioStreamBasicDescription* clientFormat, const AudioChannelLayout* clientLayout,
                                ExtAudioFileRef* out) {
  if (!out || !ref.IsValid()) return kCWParamErr;
  const char* path = ref.GetPath();
  if (!path || std::strlen(path) >= kMaxPath) return kCWParamErr;
  return XStreamOpen(path, flags, unused1, unused2, clientFormat, clientLayout, out);
}

OSStatus XStreamOpen(const char* path, std::uint32_t flags, void*, void*, const AudioStreamBasicDescription* clientFormat,
                     const AudioChannelLayout* clientLayout, ExtAudioFileRef* out) {
  if (!path || !out) return kCWParamErr;
  *out = nullptr;
  const CFURLRef url = CFileRef::CreateURLWithTildePath(path, false);
  if (!url) return kCWParamErr;
  // Owns the stream until the very end, so each early return below disposes of it.
  std::unique_ptr<kit::pal::ExtAudioFile> stream;
  OSStatus status = kit::pal::ExtAudioFile::open(url->file_system_path(), stream);
  if (status != kCWNoErr) return status;
  if (clientFormat) {
    status = stream->set_property(kExtAudioFilePropertyClientDataFormat, sizeof *clientFormat, clientFormat);
  }
  // The layout is tried only if the format was accepted, so the first failure is the status
  // returned.
  if (status == kCWNoErr && clientLayout) {
    status = stream->set_property(kExtAudioFilePropertyClientChannelLayout, sizeof *clientLayout, clientLayout);
  }
  if (status != kCWNoErr) return status;
  if (!(flags & kXStreamOpenAllowMP3WithoutPriming)) {
    AudioStreamBasicDescription file{};
    std::uint32_t size = sizeof file;
    status = stream->get_property(kExtAudioFilePropertyFileDataFormat, &size, &file);
    if (status != kCWNoErr) return status;
    // Only a packet table that can be read and shows zero priming frames refuses the file; if the
    // table cannot be read, the MP3 is admitted.
    if (file.mFormatID == FourCC(".mp3")) {
      AudioFilePacketTableInfo table{};
      size = sizeof table;
      // Without the encoder's delay the decoded start is not sample-accurate.
      if (stream->get_property(kExtAudioFilePropertyPacketTable, &size, &table) == kCWNoErr &&
          table.mPrimingFrames == 0) {
        return kCWMP3WithoutPriming;
      }
    }
  }
  *out = stream.release();
  return kCWNoErr;
}

OSStatus XStreamClose(ExtAudioFileRef stream) {
  if (!stream) return kCWParamErr;
  delete stream;
  return kCWNoErr;
}

OSStatus XStreamReadFramesSync(ExtAudioFileRef stream, std::int64_t start, std::uint32_t count,
                               std::uint32_t* framesRead, void* buffer, std::uint32_t* bytesRead) {
  if (!stream) return kCWParamErr;
  OSStatus status = stream->seek(start);
  if (status != kCWNoErr) return status;
  AudioStreamBasicDescription client{};
  std::uint32_t size = sizeof client;
  status = stream->get_property(kExtAudioFilePropertyClientDataFormat, &size, &client);
  if (status != kCWNoErr) return status;
  // Multiplied in 64 bits so that a huge count cannot wrap: 0xFFFFFFFF frames of 4 bytes are
  // 17179869180 bytes, which is refused, where 32 bits would give 4294967292.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * client.mBytesPerFrame;
  // Goes in as the number wanted and comes back as the number read, which can be smaller at the
  // end of the file.
  std::uint32_t frames = count;
  status = bytes > UINT32_MAX ? kCWParamErr : stream->read(&frames, buffer, static_cast<std::uint32_t>(bytes));
  if (status != kCWNoErr) frames = 0;
  if (framesRead) *framesRead = frames;
  if (bytesRead) *bytesRead = frames * client.mBytesPerFrame;
  return status;
}

OSStatus XStreamReadFrames(ExtAudioFileRef stream, XStreamFrameRequest* request) {
  if (!request) return kCWParamErr;
  std::uint32_t frames = 0, bytes = 0;
  const OSStatus status =
      XStreamReadFramesSync(stream, request->startFrame, request->framesRequested, &frames, request->buffer, &bytes);
  // On failure the request keeps its old counts and the completion is not called.
  if (status != kCWNoErr) return status;
  request->framesRead = frames;
  request->bytesRead = bytes;
  if (request->completion) {
    // Runs on the calling thread before this function returns. The request is written again
    // afterwards, so the callback must not free it.
    request->completion(request->userData);
    request->completionWord = 0;
  }
  return kCWNoErr;
}

OSStatus XStreamWriteFrames(ExtAudioFileRef, std::uint32_t, const void*) { return kCWUnimplemented; }
OSStatus XStreamReadPackets(ExtAudioFileRef, std::int64_t, std::uint32_t*, void*, std::uint32_t*) {
  return kCWUnimplemented;
}
OSStatus XStreamWritePackets(ExtAudioFileRef, std::int64_t, std::uint32_t, const void*, std::uint32_t) {
  return kCWUnimplemented;
}

OSStatus XStreamGetPropertyInfo(ExtAudioFileRef stream, std::uint32_t id, std::uint32_t* size, std::uint32_t* writable) {
  // Unlike the get and set calls, this asks the audio file alone, never the stream.
  if (!stream || !stream->audio_file()) return kCWParamErr;
  return stream->audio_file()->get_property_info(id, size, writable);
}

OSStatus XStreamGetProperty(ExtAudioFileRef stream, std::uint32_t id, std::uint32_t* size, void* data) {
  if (!stream || !size) return kCWParamErr;
  if (id == kXStreamPropertyFileType) {
    if (*size != 4) return kCWBadPropertySize;
    if (!data) return kCWParamErr;
    const kit::pal::AudioFile* file = stream->audio_file();
    // A stream without an audio file still succeeds and reports type 0.
    const std::uint32_t type = file ? reported_type(file->file_type()) : 0;
    std::memcpy(data, &type, 4);
    return kCWNoErr;
  }
  const OSStatus status = stream->get_property(id, size, data);
  // Only "unknown property" moves on to the audio file; any other status, success or error, is
  // final.
  if (status != kCWPropertyUnknown) return status;
  if (!stream->audio_file()) return kCWParamErr;
  return stream->audio_file()->get_property(id, size, data);
}

OSStatus XStreamSetProperty(ExtAudioFileRef stream, std::uint32_t id, std::uint32_t size, const void* data) {
  if (!stream) return kCWParamErr;
  const OSStatus status = stream->set_property(id, size, data);
  if (status != kCWPropertyUnknown) return status;
  if (!stream->audio_file()) return kCWParamErr;
  return stream->audio_file()->set_property(id, size, data);
}

}  // extern "C"

XStreamSaver::XStreamSaver(ExtAudioFileRef stream, const CFileRef& ref) : mStream(stream), mFileRef(ref) {
  std::lock_guard<std::mutex> hold(saver_lock());
  mNext = s_First;
  s_First = this;
}

XStreamSaver::~XStreamSaver() {
  {
    std::lock_guard<std::mutex> hold(saver_lock());
    // Walks the addresses of the links, so removing the head needs no special case: with c, b, a
    // in the list, deleting b stores a in c's mNext.
    for (XStreamSaver** link = &s_First; *link; link = &(*link)->mNext) {
      if (*link == this) {
        *link = mNext;
        break;
      }
    }
  }
  // Closed after the entry has left the list and the lock is released, so a search cannot return
  // an entry whose stream is already gone.
  if (mStream) XStreamClose(mStream);
}

XStreamSaver* XStreamSaver::GetNext() const {
  std::lock_guard<std::mutex> hold(saver_lock());
  return mNext;
}

XStreamSaver* XStreamSaver::GetFirstXStreamObject() {
  std::lock_guard<std::mutex> hold(saver_lock());
  return s_First;
}

XStreamSaver* XStreamSaver::FindXStreamObject(const CFileRef& ref) {
  std::lock_guard<std::mutex> hold(saver_lock());
  for (XStreamSaver* entry = s_First; entry; entry = entry->mNext) {
    if (entry->mFileRef == ref) return entry;
  }
  return nullptr;
}
