#pragma once
// Mil2BNNSModel runs a network shipped as a model program (".mil") in small
// streaming blocks: up to several compiled variants of one network, one per
// block length (32, 64, 128, ... samples), each compiled once and kept in the
// model cache folder; buffers for every tensor the caller does not supply;
// and, after each block, an exchange of the recurrent state outputs with their
// state inputs so that the next block continues where this one ended.
//
// Programs are in the graph layer's own format (the platform's ".mil" programs
// cannot run here). Tensor names that matter: "audio" and "cond" (the caller's
// block and one conditioning value per sample), or "input_1" for a
// non-conditioned model; an output whose name with every "out" replaced by
// "in" names a later input forms a state pair with it.
//
// Calling order: construct; isUsable(); allocateBlobMemory;
// allocateWorkspaceMemory; optionally allocateSavedStateBlobMemory; then per
// block process, and read the returned buffer (owned by the object,
// overwritten by the next block). One thread at a time; process allocates
// nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/machine_learning/periphery/graph_argument.h"

namespace CWMachineLearning::graph {
class Context;
}

class CW_EXPORT IMil2BNNSModel {
 public:
  virtual ~IMil2BNNSModel();
  virtual std::uint32_t getModelParameter() const = 0;
  virtual void compileOrLoadBNNSIRs(bool forceCompile) = 0;
  virtual void deallocateBNNSIRs() = 0;
  virtual void allocateBlobMemory() = 0;
  virtual void allocateSavedStateBlobMemory() = 0;
  virtual void saveBlobState() = 0;
  virtual void loadBlobState() = 0;
  virtual void deallocateBlobMemory() = 0;
  virtual void allocateWorkspaceMemory() = 0;
  virtual void deallocateWorkspaceMemory() = 0;
  virtual float* process(const float* input, const float* conditioning, int blockLength) = 0;
  virtual float* process(const float* input, int blockLength) = 0;
};

class CW_EXPORT Mil2BNNSModel : public IMil2BNNSModel {
 public:
  struct TensorInfo {
    std::string name;
    std::uint32_t dim0 = 1, dim1 = 1, dim2 = 1;
    std::size_t count() const { return std::size_t{dim0} * dim1 * dim2; }
  };
  using Argument = CWMachineLearning::graph::Argument;  // (buffer, bytes)

  // `path` is below the framework's resource folder. With one variant it names
  // the program file; with several, the runner appends "_<32·2^i>_transformed.mil".
  // Compiles (or loads from the cache) every variant in parallel before it
  // returns; `forceCompile` compiles all and neither reads nor writes the
  // cache. A program that does not compile, or lacks the caller's tensors,
  // leaves the object unusable (isUsable() false, process answers null); the
  // reason goes to the kit log.
  Mil2BNNSModel(const std::string& path, std::uint32_t modelParameter, std::uint32_t numModels, bool forceCompile,
                bool skipFirstOutputExtent, bool nonConditioned);
  ~Mil2BNNSModel() override;
  Mil2BNNSModel(const Mil2BNNSModel&) = delete;
  Mil2BNNSModel& operator=(const Mil2BNNSModel&) = delete;

  bool isUsable() const { return usable_; }

  std::uint32_t getModelParameter() const override { return modelParameter_; }
  void compileOrLoadBNNSIRs(bool forceCompile) override;
  void deallocateBNNSIRs() override;
  // One zero-filled buffer per tensor but the caller's; nothing when done already.
  void allocateBlobMemory() override;
  void allocateSavedStateBlobMemory() override;
  void saveBlobState() override;
  void loadBlobState() override;
  // Frees the owned buffers, never the caller's input or conditioning block.
  void deallocateBlobMemory() override;
  void allocateWorkspaceMemory() override;
  void deallocateWorkspaceMemory() override;
  // One block of `blockLength` samples through variant ⌊log2(⌊n / 32⌋)⌋, then
  // the state exchange. Null when the object is unusable, the buffers or the
  // workspace are not allocated, that variant was not compiled or the block is
  // shorter than the variant's tensors.
  float* process(const float* input, const float* conditioning, int blockLength) override;
  // The plain form: the variant follows the block length only when there are
  // several; no state exchange for a non-conditioned model.
  float* process(const float* input, int blockLength) override;

  void findAudioCondBlobs();
  void findPointerPairs();
  void swapStatePointers();
  void swapStatePointersNonCond();
  // False when that variant was not compiled.
  bool selectCurrentModel(int blockLength);
  void deallocateSavedStateBlobMemory();

  // Inspection.
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  const std::vector<Argument>& arguments() const { return arguments_; }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& statePairs() const { return statePairs_; }
  std::uint32_t inputIndex() const { return inputIndex_; }
  std::uint32_t condIndex() const { return condIndex_; }
  std::uint32_t numModels() const { return numModels_; }
  std::uint32_t inputLength() const { return inputLength_; }
  bool nonConditioned() const { return nonConditioned_; }
  int currentVariant() const { return current_; }
  std::size_t workspaceSize() const { return workspaceSize_; }
  // Whether the last compileOrLoadBNNSIRs read that variant from the cache.
  bool loadedFromCache(std::uint32_t variant) const {
    return variant < loadedFromCache_.size() && loadedFromCache_[variant] != 0;
  }
  // The program file and the cache file of variant i.
  std::string programFile(std::uint32_t variant) const;
  std::string cacheFile(std::uint32_t variant) const;

 private:
  void read_tensors(bool skipFirstOutputExtent);
  float* run_current();
  // The caller's input and conditioning entries stay null and are never freed.
  bool callers(std::uint32_t tensor) const;
  void allocate_owned(std::vector<Argument>& list) const;
  void copy_owned(const std::vector<Argument>& from, std::vector<Argument>& to) const;
  void free_owned(std::vector<Argument>& list) const;

  std::vector<TensorInfo> tensors_;
  std::vector<Argument> arguments_;
  std::vector<Argument> savedState_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> statePairs_;
  std::uint32_t condWidth_ = 0;
  std::uint32_t inputIndex_ = UINT32_MAX;
  std::uint32_t condIndex_ = UINT32_MAX;
  std::uint32_t modelParameter_ = 0;
  std::uint32_t numModels_ = 0;
  void* workspace_ = nullptr;
  std::vector<std::unique_ptr<CWMachineLearning::graph::Context>> contexts_;
  std::vector<std::vector<std::uint8_t>> graphs_;
  int current_ = -1;
  bool nonConditioned_ = false;
  std::size_t workspaceSize_ = 0;
  std::uint32_t inputLength_ = 0;
  std::string modelPath_;
  std::vector<char> loadedFromCache_;  // one byte each: set by parallel tasks
  bool usable_ = false;
};
