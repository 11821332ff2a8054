#pragma once
// model_store: the one way the portable analysis route reads its model files (the
// compiled-model manifest, the network files, the chord decoder table). Model files
// are plain files; the store keeps no state, so every function may be called from
// any thread. Relative paths are taken from the process's current folder.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tb::model_store {

namespace detail {
// Frees a Bytes buffer: unmaps its mapping, or frees heap memory.
struct ReleaseBytes {
  std::size_t mapped = 0;  // length of the mapping, 0 for heap memory
  void* base = nullptr;
  void operator()(char* p) const noexcept;
};
}  // namespace detail

// A file's content held in memory. Network files run to hundreds of megabytes: large
// contents sit on huge pages where the system offers them, so holding a file costs
// little beyond copying it. Move-only.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t size);  // room for `size` bytes, not initialised
  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Keeps the first `size` bytes (at most size()).
  void shrink(std::size_t size) { size_ = size < size_ ? size : size_; }

 private:
  std::unique_ptr<char, detail::ReleaseBytes> data_;
  std::size_t size_ = 0;
};

// True when `file` names a regular file, a symbolic link counting as what it points
// to. A folder, device or other entry is false, and so is a path that does not
// resolve: missing, running through something that is not a folder, or a loop of
// links. Any other failure of the status query (access denied on a folder on the
// way) throws tb::files::FileError.
bool exists(const std::filesystem::path& file);

// The whole file, as stored, read in one piece. Throws tb::files::FileError (not found,
// access denied, a folder) with the system's reason and the path.
Bytes read_bytes(const std::filesystem::path& file);

// The whole file as UTF-8 text, unchanged: CR LF stays CR LF and a leading byte
// order mark stays as U+FEFF. Throws what read_bytes throws, and tb::ValueError
// with the decoder's message naming the first bad byte when the bytes are not UTF-8.
std::string read_text(const std::filesystem::path& file);

}  // namespace tb::model_store
