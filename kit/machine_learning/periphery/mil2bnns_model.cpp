/*
 * Runs one network as a set of compiled graphs, one per block length, that share their tensors'
 * buffers and a single workspace. The constructor loads or compiles the variants in parallel,
 * lists the tensors of the last one and finds the caller's inputs and the state pairs by name.
 * allocateBlobMemory and allocateWorkspaceMemory must both have run before process gives a result;
 * until then it returns null. process puts the caller's pointers into arguments_, runs the chosen
 * variant and swaps each state output with its input, so that the next block continues from this
 * one.
 */
#include "kit/machine_learning/periphery/mil2bnns_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "kit/machine_learning/beat_network.h"
#include "kit/machine_learning/periphery/graph.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/log.h"

namespace fs = std::filesystem;
namespace graph = CWMachineLearning::graph;

namespace {

const kit::log::Logger& log() {
  // A local static is built on first use, and the language makes that first use thread-safe; the
  // parallel compile tasks log through it too.
  static const kit::log::Logger logger("CWMachineLearning", "Graphs");
  return logger;
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// At least one byte is requested, so null means failure and not an empty tensor. Release it with
// std::free.
void* zeroed_buffer(std::size_t bytes) { return std::calloc(std::max<std::size_t>(bytes, 1), 1); }

void* page_aligned(std::size_t bytes) {
  const std::size_t page = page_size();
  // aligned_alloc wants a size that is a multiple of the alignment. With pages of 4096 bytes, 5000
  // becomes 8192 and 0 becomes 4096.
  const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
  void* p = std::aligned_alloc(page, rounded);
  if (p) std::memset(p, 0, rounded);
  return p;
}

// Compiled graphs are code to be run: a cache folder anyone else can write to,
// or that is a link, is not used.
bool private_folder(const std::string& folder) {
  struct stat st {};
  // lstat looks at the name itself, so a link is seen as a link and fails the directory test
  // below.
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) return false;
  // 077 covers all group and other permissions, not just writing: mode 0700 passes and 0750 does
  // not.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The cache file's bytes; nothing for a missing file, a link or another kind.
std::optional<std::vector<std::uint8_t>> read_cache(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes;
  struct stat st {};
  // fstat asks about the file already opened, so the check and the reads concern the same file
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      // An error or an early end leaves done short of the size, and the caller then gets nothing
      // instead of a partial image.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == data.size()) bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

// Through a temporary file and a rename, so a reader sees the old file or the
// whole new one; a rename replaces a link itself, not what it points to.
void write_cache(const std::string& file, const std::vector<std::uint8_t>& image) {
  // mkstemp needs the six X at the end and replaces them. The temporary file sits in the same
  // folder, which keeps the rename within one file system.
  std::string temp = file + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  // Failing to write the cache is not an error: the caller goes on with the image it has in
  // memory.
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so that the final name is not given to contents that are
  // still unwritten.
  const bool ok = done == image.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Stepping on by to.size() continues behind the inserted text, so a replacement is not searched
  // again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

IMil2BNNSModel::~IMil2BNNSModel() = default;

Mil2BNNSModel::Mil2BNNSModel(const std::string& path, std::uint32_t modelParameter, std::uint32_t numModels,
                             bool forceCompile, bool skipFirstOutputExtent, bool nonConditioned)
    : modelParameter_(modelParameter), numModels_(numModels), nonConditioned_(nonConditioned) {
  // The vectors get their full size before the tasks start, because the tasks assign by index.
  contexts_.resize(numModels_);
  graphs_.resize(numModels_);
  loadedFromCache_.assign(numModels_, 0);
  modelPath_ = (fs::path(CWMachineLearning::getResourcePath()) / path).string();
  compileOrLoadBNNSIRs(forceCompile);
  // One missing variant rules out the whole model, since the block length could select it. The
  // test for 0 is needed because all_of is true for an empty range.
  if (numModels_ == 0 || !std::all_of(contexts_.begin(), contexts_.end(), [](const auto& c) { return c != nullptr; })) {
    log().errorf("model %s: not every variant could be compiled", modelPath_.c_str());
    return;
  }
  read_tensors(skipFirstOutputExtent);
  findAudioCondBlobs();
  // UINT32_MAX stands for a name that was not found. Without conditioning only the input is
  // required, otherwise both tensors are.
  const bool found = nonConditioned_ ? inputIndex_ != UINT32_MAX : inputIndex_ != UINT32_MAX && condIndex_ != UINT32_MAX;
  if (!found) {
    log().errorf("model %s: no %s tensor", modelPath_.c_str(), nonConditioned_ ? "\"input_1\"" : "\"audio\" and \"cond\"");
    return;
  }
  if (!nonConditioned_) findPointerPairs();
  inputLength_ = tensors_[inputIndex_].dim2;
  std::size_t largest = 0;  // every variant runs in the one workspace
  for (const auto& context : contexts_) largest = std::max(largest, context->workspaceSize());
  workspaceSize_ = largest + page_size();
  // Set last, once the checks have passed. Without it the allocate methods do nothing and process
  // returns null.
  usable_ = true;
}

Mil2BNNSModel::~Mil2BNNSModel() {
  deallocateWorkspaceMemory();
  deallocateBlobMemory();
  deallocateSavedStateBlobMemory();
  deallocateBNNSIRs();
}

// Variant 0 gives "_32_transformed.mil" and variant 6 "_2048_transformed.mil". A single program is
// used under its path as it stands.
std::string Mil2BNNSModel::programFile(std::uint32_t variant) const {
  if (numModels_ <= 1) return modelPath_;
  return modelPath_ + "_" + std::to_string(32u << variant) + "_transformed.mil";
}

// The folder name is put in front without a separator, so it has to end in one.
// "Single24_44k.mlmodelc/model_32_transformed.mil" becomes
// "Single24_44k_model_32_transformed.bnns".
std::string Mil2BNNSModel::cacheFile(std::uint32_t variant) const {
  const fs::path program = programFile(variant);
  return CWMachineLearning::getCacheModelFolder() + program.parent_path().stem().string() + "_" +
         program.stem().string() + ".bnns";
}

void Mil2BNNSModel::compileOrLoadBNNSIRs(bool forceCompile) {
  const std::string folder = CWMachineLearning::getCacheModelFolder();
  // The last character, the separator, is cut off because lstat on a path ending in a slash would
  // follow a link.
  const bool use_cache = !forceCompile && private_folder(folder.empty() ? folder : folder.substr(0, folder.size() - 1));
  if (!forceCompile && !use_cache) log().errorf("model cache folder %s is not private; compiling", folder.c_str());
  kit::dispatch::Group group;
  const kit::dispatch::Queue queue = kit::dispatch::Queue::concurrent("compilationQueue");
  for (std::uint32_t i = 0; i < numModels_; ++i) {
    // Each task writes only element i of contexts_, graphs_ and loadedFromCache_. Capturing this
    // is sound because the wait below outlasts the tasks.
    group.async(queue, [this, i, use_cache] {
      const std::string program = programFile(i);
      const std::string cache = cacheFile(i);
      try {
        // The program is read even when a cached image exists, because the image is judged against
        // the current text. A missing program therefore fails the variant whatever the cache
        // holds.
        const std::string source = graph::readProgram(program);
        std::optional<std::vector<std::uint8_t>> image;
        if (use_cache) {
          image = read_cache(cache);
          // A damaged image, or one of an older program, is compiled afresh.
          if (image && !graph::imageMatchesSource(*image, source)) image.reset();
          loadedFromCache_[i] = image.has_value() ? 1 : 0;
        }
        if (!image) {
          image = graph::compile(source);
          if (use_cache) write_cache(cache, *image);
        }
        // The context is built before the image is moved away. If that throws, both entries for
        // this variant stay empty.
        contexts_[i] = std::make_unique<graph::Context>(*image);
        graphs_[i] = std::move(*image);
      } catch (const std::exception& e) {
        // Exceptions end here, inside the task. The variant's context stays null, and the
        // constructor notices that after the wait.
        log().errorf("model %s: %s", program.c_str(), e.what());
      }
    });
  }
  group.wait();
  // A single program needs no choice by block length, so it is made current at once.
  if (numModels_ == 1 && contexts_[0]) current_ = 0;
}

void Mil2BNNSModel::deallocateBNNSIRs() {
  for (std::uint32_t i = 0; i < contexts_.size(); ++i) {
    contexts_[i].reset();
    graphs_[i].clear();
  }
  // With no current variant, run_current refuses to run.
  current_ = -1;
}

// Lists outputs before inputs, the order in which execute takes its arguments, so one index serves
// both tensors_ and arguments_. Three extents are kept, starting at first, and absent ones count
// as 1. For a single program, an input of 1 1 1 32 skips its leading extent and becomes 1, 1, 32.
void Mil2BNNSModel::read_tensors(bool skipFirstOutputExtent) {
  const graph::Context& last = *contexts_.back();
  const auto info = [](const std::string& name, const std::vector<std::int64_t>& shape, std::size_t first) {
    TensorInfo t{name};
    std::uint32_t* dims[] = {&t.dim0, &t.dim1, &t.dim2};
    for (std::size_t k = 0; k < 3; ++k) {
      *dims[k] = first + k < shape.size() ? static_cast<std::uint32_t>(shape[first + k]) : 1;
    }
    return t;
  };
  for (const std::string& name : last.outputNames()) {
    tensors_.push_back(info(name, last.shape(name), skipFirstOutputExtent ? 1 : 0));
  }
  for (const std::string& name : last.inputNames()) {
    tensors_.push_back(info(name, last.shape(name), numModels_ >= 2 ? 0 : 1));
  }
}

void Mil2BNNSModel::findAudioCondBlobs() {
  for (std::uint32_t i = 0; i < tensors_.size(); ++i) {
    const std::string& name = tensors_[i].name;
    if (nonConditioned_) {
      if (name == "input_1") inputIndex_ = i;
    } else if (name == "audio") {
      inputIndex_ = i;
    } else if (name == "cond") {
      condIndex_ = i;
      condWidth_ = tensors_[i].dim1;
    }
  }
}

// Output 0 is left out because it is the result handed to the caller. With outputs y, h_out and
// inputs audio, cond, h_in, the search turns h_out into h_in and records the pair (1, 4). State
// inputs are found only if they are declared after audio.
void Mil2BNNSModel::findPointerPairs() {
  if (inputIndex_ == UINT32_MAX) return;  // no bound for the search
  for (std::uint32_t i = 1; i < inputIndex_; ++i) {
    const std::string wanted = replace_all(tensors_[i].name, "out", "in");
    for (std::uint32_t j = inputIndex_ + 1; j < tensors_.size(); ++j) {
      if (tensors_[j].name == wanted) {
        statePairs_.emplace_back(i, j);
        break;
      }
    }
  }
}

// True for the tensors whose buffers belong to the caller and must not be allocated, copied or
// freed here.
bool Mil2BNNSModel::callers(std::uint32_t i) const { return i == inputIndex_ || i == condIndex_; }

// A second call changes nothing, so existing state survives it. The caller's tensors get an empty
// entry to keep the indices in step, and state starts at zero.
void Mil2BNNSModel::allocate_owned(std::vector<Argument>& list) const {
  if (!list.empty() || !usable_) return;
  for (std::uint32_t i = 0; i < tensors_.size(); ++i) {
    const std::size_t bytes = tensors_[i].count() * sizeof(float);
    list.push_back(callers(i) ? Argument{} : Argument{zeroed_buffer(bytes), bytes});
  }
}

// Does nothing unless both lists are allocated. It copies contents and not pointers, so the two
// lists keep separate buffers.
void Mil2BNNSModel::copy_owned(const std::vector<Argument>& from, std::vector<Argument>& to) const {
  if (from.size() != tensors_.size() || to.size() != tensors_.size()) return;
  for (std::uint32_t i = 0; i < tensors_.size(); ++i) {
    if (!callers(i)) std::memcpy(to[i].data, from[i].data, tensors_[i].count() * sizeof(float));
  }
}

void Mil2BNNSModel::free_owned(std::vector<Argument>& list) const {
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    // After a process call these entries hold the caller's own pointers, which must not be freed
    // here.
    if (!callers(i)) std::free(list[i].data);
  }
  list.clear();
}

void Mil2BNNSModel::allocateBlobMemory() { allocate_owned(arguments_); }
void Mil2BNNSModel::allocateSavedStateBlobMemory() { allocate_owned(savedState_); }
void Mil2BNNSModel::saveBlobState() { copy_owned(arguments_, savedState_); }
void Mil2BNNSModel::loadBlobState() { copy_owned(savedState_, arguments_); }
void Mil2BNNSModel::deallocateBlobMemory() { free_owned(arguments_); }
void Mil2BNNSModel::deallocateSavedStateBlobMemory() { free_owned(savedState_); }

void Mil2BNNSModel::allocateWorkspaceMemory() {
  if (workspace_ == nullptr && usable_) workspace_ = page_aligned(workspaceSize_);
}

void Mil2BNNSModel::deallocateWorkspaceMemory() {
  std::free(workspace_);
  // Null makes run_current refuse and lets allocateWorkspaceMemory allocate again.
  workspace_ = nullptr;
}

bool Mil2BNNSModel::selectCurrentModel(int blockLength) {
  const int blocks = blockLength / 32;
  if (blocks < 1) return false;
  // A length of 32 gives 1 block and variant 0, 64 gives 2 and variant 1, 2048 gives 64 and
  // variant 6. With seven variants, 4096 would need variant 7 and is refused.
  const int variant = std::bit_width(static_cast<unsigned>(blocks)) - 1;  // ⌊log2⌋
  if (variant >= static_cast<int>(numModels_) || !contexts_[variant]) return false;
  current_ = variant;
  return true;
}

// The returned buffer is output 0, which belongs to the runner and is written again by the next
// run. Null means that nothing was run.
float* Mil2BNNSModel::run_current() {
  if (current_ < 0 || workspace_ == nullptr) return nullptr;
  if (!contexts_[current_]->execute(arguments_, workspace_, workspaceSize_)) return nullptr;
  return static_cast<float*>(arguments_[0].data);
}

void Mil2BNNSModel::swapStatePointers() {
  // Exchanging pointers makes the state just written the input of the next run without copying it.
  for (const auto& [out, in] : statePairs_) std::swap(arguments_[out].data, arguments_[in].data);
}

void Mil2BNNSModel::swapStatePointersNonCond() { swapStatePointers(); }

float* Mil2BNNSModel::process(const float* input, const float* conditioning, int blockLength) {
  if (!usable_ || arguments_.size() != tensors_.size() || nonConditioned_) return nullptr;
  if (!selectCurrentModel(blockLength)) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(blockLength) * sizeof(float);
  // The const_cast is acceptable because the parser refuses programs that write to an input. Both
  // buffers must hold blockLength floats, the size stated for them here.
  arguments_[inputIndex_] = {const_cast<float*>(input), bytes};
  arguments_[condIndex_] = {const_cast<float*>(conditioning), bytes};
  float* out = run_current();
  // Only a run that took place moves the state on; after a refusal the old state is still in
  // position.
  if (out) swapStatePointers();
  return out;
}

float* Mil2BNNSModel::process(const float* input, int blockLength) {
  if (!usable_ || arguments_.size() != tensors_.size() || blockLength < 1) return nullptr;
  // A single program has no selection step, and execute refuses a block shorter than its input
  // tensor.
  if (numModels_ > 1 && !selectCurrentModel(blockLength)) return nullptr;
  arguments_[inputIndex_] = {const_cast<float*>(input), static_cast<std::size_t>(blockLength) * sizeof(float)};
  float* out = run_current();
  if (out && !nonConditioned_) swapStatePointersNonCond();
  return out;
}
