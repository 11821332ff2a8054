#pragma once
// Whether a frame/hop stage of a module chain could take one step now.
#include <algorithm>
#include <cstdint>

namespace metro_modules {

// Its output has not ended, a whole frame is readable (or anything once its
// input ended) and an output frame fits. False for a stage not set up yet.
template <class Module>
bool StageCanStep(const Module& m) {
  const auto* in = m.InputBuffer();
  const auto* out = m.OutputBuffer();
  if (in == nullptr || out == nullptr || m.ReaderIndex() < 0 || out->End()) return false;
  std::int64_t readable = in->MinWritePosition() - m.ReadPosition();
  if (m.ProcessEnd() >= 0) readable = std::min(readable, m.ProcessEnd() - m.ReadPosition());
  return (in->End() || readable >= m.FrameSize()) && out->WritableFrames() >= m.OutputFrameSize();
}

// The same for a continuous stage: while its input is open, a minimum chunk
// readable and a minimum chunk of room; once the input has ended, nothing left
// (it can end its output) or something left and room for one frame.
template <class Module>
bool ContinuousCanStep(const Module& m) {
  const auto* in = m.InputBuffer();
  const auto* out = m.OutputBuffer();
  if (in == nullptr || out == nullptr || m.ReaderIndex() < 0 || out->End()) return false;
  std::int64_t readable = in->ReadableFrames(m.ReaderIndex());
  if (m.ProcessEnd() >= 0) readable = std::min(readable, m.ProcessEnd() - m.ReadPosition());
  if (in->End()) return readable <= 0 || out->WritableFrames() >= 1;
  return readable >= m.MinReadChunkSize() && out->WritableFrames() >= m.MinWriteChunkSize();
}

}  // namespace metro_modules
