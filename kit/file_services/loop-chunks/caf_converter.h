#pragma once
// VorelLoopCafConverter turns a loop file into a compressed CAF file: the
// audio only, resampled to 44100 Hz and encoded as MPEG-4 AAC at 256000 bit/s
// with the source's channel count (1024 frames per packet). No loop chunk is
// carried over; the chunk manager copies them.
//
// The CAF file is written by the converter itself: "desc", "kuki" (the
// decoder configuration as an elementary stream descriptor), "pakt" (packet
// sizes, valid frames, the encoder's priming and the remainder) and "data".
// It is written to a hidden temporary file in the destination folder and
// renamed into place only when complete, so an older file of that name stays
// until then and a failed conversion leaves nothing behind. The encoded
// packets are held in memory until the file is written (about 32 KB per
// second of audio).
//
// Conversions run on the caller's thread; a converter holds only its source.
#include <memory>

#include "kit/export.h"
#include "kit/file_access/url.h"

namespace kit::loop_chunks {

class CW_EXPORT VorelLoopCafConverter {
 public:
  // None unless the URL is a file URL naming an existing file (not a folder).
  static std::unique_ptr<VorelLoopCafConverter> initWithFileURL(const kit::UrlRef& url);

  const kit::UrlRef& sourceFileURL() const { return source_; }

  // Writes <folder>/<source name without its extension>.caf, replacing a file
  // of that name. True when the file was written completely; false when the
  // source cannot be read, the encoder refuses its channel count, or the file
  // cannot be written.
  bool convertToLocation(const kit::UrlRef& destinationFolder) const;

 private:
  VorelLoopCafConverter() = default;
  kit::UrlRef source_;
};

}  // namespace kit::loop_chunks
