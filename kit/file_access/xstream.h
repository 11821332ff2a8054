#pragma once
// Conversion streams: a function interface over the file layer's decoding
// streams (platform_audio.h). Open a stream on a path or a CFileRef with an
// optional client format and channel layout, read frames at a frame position,
// get and set properties with a fallback to the stream's audio file.
//
// Statuses: 0; -50 for a bad argument; -4 for the operations that are not
// built (writing frames, packet reads and writes); -66566 for an MP3 without
// gapless information opened without option bit 0; otherwise the stream's own
// status, passed through. C linkage, no exceptions.
//
// XStreamSaver ties an open stream to the file it reads, in a process-wide
// list (newest first) guarded by a mutex; a pointer found in it stays valid
// only while nobody destroys that entry.
#include <cstdint>
#include <mutex>

#include "kit/export.h"
#include "kit/file_access/audio_format.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/file_access/platform_audio.h"

// The record of XStreamReadFrames.
struct XStreamFrameRequest {
  std::uint32_t header;           // the caller's; not read
  std::int64_t startFrame;        // in client frames
  std::uint32_t framesRequested;
  std::uint32_t framesRead;       // written
  void (*completion)(std::uint64_t userData);  // called after a successful read, or null
  std::uint64_t userData;
  std::uint64_t completionWord;   // set to 0 once the completion returned
  std::uint32_t bytesRead;        // written: frames read × client bytes per frame
  void* buffer;
};

// The file-type pseudo-property of XStreamGetProperty (4 bytes).
inline constexpr std::uint32_t kXStreamPropertyFileType = FourCC("#fmt");
// Option bit 0 of XStreamOpen: admit MP3 files without gapless information.
inline constexpr std::uint32_t kXStreamOpenAllowMP3WithoutPriming = 0x1;

extern "C" {

// Creates a new audio file `name` in `folder` (an invalid folder reference
// leaves the name relative to the working folder): its handle in `out`.
CW_EXPORT OSStatus XStreamCreateWithFileRef(const CFileRef& folder, const char* name, std::uint32_t flags,
                                            void* unused1, std::uint32_t fileType,
                                            const AudioStreamBasicDescription* format, void* unused2,
                                            void* unused3, AudioFileID* out);
// -50 for a null output, an invalid reference, no path or a path of 1024
// bytes or more; otherwise XStreamOpen of the path.
CW_EXPORT OSStatus XStreamOpenWithFileRef(const CFileRef& ref, std::uint32_t flags, void* unused1, void* unused2,
                                          const AudioStreamBasicDescription* clientFormat,
                                          const AudioChannelLayout* clientLayout, ExtAudioFileRef* out);
// `path` in file-system representation ("~" expanded). On any failure after
// the stream opened it is disposed and *out is null.
CW_EXPORT OSStatus XStreamOpen(const char* path, std::uint32_t flags, void* unused1, void* unused2,
                               const AudioStreamBasicDescription* clientFormat,
                               const AudioChannelLayout* clientLayout, ExtAudioFileRef* out);
CW_EXPORT OSStatus XStreamClose(ExtAudioFileRef stream);
// Seeks to `start` and reads `count` frames into `buffer`; the outputs get 0
// when the read fails, and are not written when the seek fails.
CW_EXPORT OSStatus XStreamReadFramesSync(ExtAudioFileRef stream, std::int64_t start, std::uint32_t count,
                                         std::uint32_t* framesRead, void* buffer, std::uint32_t* bytesRead);
CW_EXPORT OSStatus XStreamReadFrames(ExtAudioFileRef stream, XStreamFrameRequest* request);
CW_EXPORT OSStatus XStreamWriteFrames(ExtAudioFileRef stream, std::uint32_t frames, const void* buffer);
CW_EXPORT OSStatus XStreamReadPackets(ExtAudioFileRef stream, std::int64_t start, std::uint32_t* packets,
                                      void* buffer, std::uint32_t* bytes);
CW_EXPORT OSStatus XStreamWritePackets(ExtAudioFileRef stream, std::int64_t start, std::uint32_t packets,
                                       const void* buffer, std::uint32_t bytes);
CW_EXPORT OSStatus XStreamGetPropertyInfo(ExtAudioFileRef stream, std::uint32_t id, std::uint32_t* size,
                                          std::uint32_t* writable);
// "#fmt" answers the container type ('AIFC' as 'AIFF', 'm4af' as 'M4A ',
// 'mp4f' as 'mpg4'; 0 when unknown) and needs a size of 4 ('!siz' otherwise).
// Ids the stream does not know go to its audio file.
CW_EXPORT OSStatus XStreamGetProperty(ExtAudioFileRef stream, std::uint32_t id, std::uint32_t* size, void* data);
CW_EXPORT OSStatus XStreamSetProperty(ExtAudioFileRef stream, std::uint32_t id, std::uint32_t size,
                                      const void* data);

}  // extern "C"

class CW_EXPORT XStreamSaver {
 public:
  // Enters the entry at the head of the list; it owns `stream` from now on.
  XStreamSaver(ExtAudioFileRef stream, const CFileRef& ref);
  // Leaves the list and closes the stream.
  ~XStreamSaver();
  XStreamSaver(const XStreamSaver&) = delete;
  XStreamSaver& operator=(const XStreamSaver&) = delete;

  ExtAudioFileRef GetStream() const { return mStream; }
  const CFileRef& GetFileRef() const { return mFileRef; }
  XStreamSaver* GetNext() const;

  static XStreamSaver* GetFirstXStreamObject();
  // The newest entry whose reference equals `ref` (CFileRef ==), or null.
  static XStreamSaver* FindXStreamObject(const CFileRef& ref);

  static XStreamSaver* s_First;

 private:
  XStreamSaver* mNext = nullptr;
  ExtAudioFileRef mStream = nullptr;
  CFileRef mFileRef;
};
