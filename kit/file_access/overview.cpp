#include "kit/file_access/overview.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFramesPerPair = 256;

// A stored integer sample of `bytes` reduced to the overview's 8 bits.
inline int Reduce(const unsigned char* p, int bytes, bool big) {
  std::int32_t v = 0;
  switch (bytes) {
    case 1: v = static_cast<signed char>(p[0]); return v;
    case 2: v = big ? static_cast<std::int16_t>(p[0] << 8 | p[1]) : static_cast<std::int16_t>(p[1] << 8 | p[0]);
            v = (v + 128) / 256;
            break;
    default: {
      const std::int32_t top = static_cast<signed char>(big ? p[0] : p[2]);
      v = big ? (top << 16 | p[1] << 8 | p[2]) : (top << 16 | p[1] << 8 | p[0]);
      v = (v + 32768) / 65536;
      break;
    }
  }
  return std::clamp(v, -127, 127);
}

}  // namespace

MDOverview::MDOverview(CWMem* block) : mBlock(block) {}

std::int64_t MDOverview::Pairs() const { return mBlock && mBlock->mSize > 8 ? (mBlock->mSize - 8) / 2 : 0; }

void MDOverview::Store(std::int64_t pair) {
  if (pair < 0 || pair >= Pairs()) return;
  mBlock->mData[8 + 2 * pair] = static_cast<char>(mMin);
  mBlock->mData[9 + 2 * pair] = static_cast<char>(mMax);
}

void MDOverview::SetHeaderFrames(std::int64_t frames) {
  if (!mBlock || mBlock->mSize < 8) return;
  const auto value = static_cast<std::int32_t>(std::min<std::int64_t>(frames, INT32_MAX));
  std::memcpy(mBlock->mData, &value, 4);
}

void MDOverview::Add(const char* samples, long start, long frames, int channels, int bytesPerSample, int swap) {
  if (!mBlock || !samples || frames < 1 || start < 0 || channels < 1) return;
  // 4-byte integers have no reduction; float files take the float form.
  if (bytesPerSample < 1 || bytesPerSample > 3) return;
  if (start / kFramesPerPair >= Pairs()) return;
  if (start != mCovered) {
    mMin = mMax = 0;
    mLeft = kFramesPerPair - static_cast<std::int32_t>(start % kFramesPerPair);
    mPair = start / kFramesPerPair;
  }
  mCovered = std::max<std::int64_t>(mCovered, std::int64_t{start} + frames);
  const auto* p = reinterpret_cast<const unsigned char*>(samples);
  const bool big = swap != 0;
  const std::size_t frameBytes = static_cast<std::size_t>(bytesPerSample) * static_cast<std::size_t>(channels);
  for (long i = 0; i < frames; ++i, p += frameBytes) {
    if (channels == 2) {
      mMax = std::max(mMax, std::abs(Reduce(p, bytesPerSample, big)));
      mMin = std::min(mMin, -std::abs(Reduce(p + bytesPerSample, bytesPerSample, big)));
    } else {
      for (int c = 0; c < channels; ++c) {
        const int v = Reduce(p + static_cast<std::size_t>(c) * bytesPerSample, bytesPerSample, big);
        if (v > mMax) {
          mMax = v;
        } else if (v < mMin) {
          mMin = v;
        }
      }
    }
    if (--mLeft == 0) {
      Store(mPair);
      ++mPair;
      mMin = mMax = 0;
      mLeft = kFramesPerPair;
      if (mPair >= Pairs()) {
        // Nothing more fits; later frames still count as covered.
        break;
      }
    }
  }
  if (mLeft != kFramesPerPair) Store(mPair);
  SetHeaderFrames(mPair * kFramesPerPair);
}

void MDOverview::Add(const float* samples, long start, long frames, int channels, int swap) {
  if (!mBlock || !samples || channels < 1 || channels > 2048) return;
  mComplete = 0;
  std::int16_t converted[4096];
  float swapped[2048];
  const TConvertFloatToN to16 = GetConvertFloatToN(2, false);
  const long block = (swap ? 2048 : 4096) / channels;
  for (long done = 0; done < frames; done += block) {
    const long n = std::min(block, frames - done);
    const float* in = samples + static_cast<std::size_t>(done) * channels;
    if (swap) {
      std::memcpy(swapped, in, static_cast<std::size_t>(n) * channels * sizeof(float));
      ProcessSwapIntel(swapped, n * channels, 0, 32);
      in = swapped;
    }
    to16(in, converted, n * channels);
    Add(reinterpret_cast<const char*>(converted), start + done, n, channels, 2, 0);
  }
  mComplete = 1;
}

void MDOverview::AddRough(const float* samples, long frames) {
  if (!mBlock || !samples || frames < 1) return;
  std::int64_t position = mRoughPosition;
  if (position == 0 && mComplete) position = mCovered;
  if (position < 1) return;
  if (position < mCovered) {
    mRoughPosition = position + frames;
    return;
  }
  if (--mRoughCountdown <= 0) {
    mRoughCountdown = 16;
    mRoughPeak = 0;
  }
  mRoughPosition = position + frames;
  std::int64_t pair = position / kFramesPerPair;
  if (pair >= Pairs()) return;
  std::int64_t last = pair;
  for (long i = 0; i < frames && pair < Pairs(); ++pair) {
    const long run = std::min<long>(frames - i, kFramesPerPair - static_cast<long>((position + i) % kFramesPerPair));
    float largest = 0.0f;
    for (long k = 0; k < run; ++k) largest = std::max(largest, samples[i + k]);
    const int peak = static_cast<int>(std::min(largest * 127.0f, 127.0f));
    mRoughPeak = static_cast<std::int8_t>(std::max<int>(mRoughPeak, peak));
    auto* stored = reinterpret_cast<std::int8_t*>(mBlock->mData + 8 + 2 * pair);
    if (stored[1] < mRoughPeak) {
      stored[0] = static_cast<std::int8_t>(-mRoughPeak);
      stored[1] = mRoughPeak;
    }
    last = pair;
    i += run;
  }
  SetHeaderFrames((last + 1) * kFramesPerPair);
}

CWMem* MDOverview::Finalize() {
  if (!mBlock) return nullptr;
  SetHeaderFrames(mCovered);
  mBlock->Realloc(8 + 2 * ((mCovered + kFramesPerPair - 1) / kFramesPerPair));
  CWMem* block = mBlock;
  mBlock = nullptr;
  return block;
}
