#pragma once
// The spectrogram-mask separator model behind StemModel. Private to sound_utils.
//
// Per segment: the short-time spectrum of every channel (periodic Hann window of
// n_fft, hop_length apart, zero-padded centred frames: frame t is centred on
// sample t * hop_length), the band magnitudes the graph reads (the square root
// of each band's power, Nyquist bin left out, frames zero-padded to a multiple
// of frame_multiple), the graph's soft masks per source, channel and band
// applied to the mixture's complex spectrum (the Nyquist bin takes the last
// band's mask), and each source back by overlap-add divided by the summed
// squared window.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tb/network.h"
#include "tb/stem_separation.h"

namespace tb::sound_utils::detail {

// Loaded copies of one graph, lent out per call: one network serves one thread
// at a time, and segments may run on several worker threads.
class NetworkPool {
 public:
  // Loads the first copy, so a bad graph fails here. Throws network::NetworkError.
  explicit NetworkPool(std::string graph);
  Tensor run(const Tensor& input);

 private:
  std::string graph_;
  std::mutex lock_;
  std::vector<std::unique_ptr<network::Network>> idle_;
};

struct SpectrogramLayout {
  int n_fft = 4096;
  int hop_length = 1024;
  int frame_multiple = 1;
  // (first bin, bins per band) of each stretch of bands, the first at bin 0;
  // each stretch runs to the next one's first bin, the last to n_fft / 2.
  std::vector<std::pair<int, int>> bands;
  // Above 0: one multichannel Wiener step (sound_utils_wiener.h) with this power
  // after the masks; 0: the masks alone.
  float wiener_power = 0.0f;
  // Sources that keep their masked estimate; the Wiener step shares what they leave among the rest.
  std::vector<std::string> masked_sources;

  // Throws tb::ValueError naming the field and the value.
  void validate() const;
  // Band of each of the n_fft / 2 bins below Nyquist.
  std::vector<int> band_of_bin() const;
};

// The model over an ONNX graph that reads band magnitudes, float32
// (1, channels, bands, frames), and answers masks, float32
// (1, sources, channels * bands, frames). Throws network::NetworkError when
// the graph cannot be loaded.
std::unique_ptr<StemModel> make_mask_model(int samplerate, int audio_channels, std::vector<std::string> sources,
                                           SpectrogramLayout layout, std::string graph);

}  // namespace tb::sound_utils::detail
