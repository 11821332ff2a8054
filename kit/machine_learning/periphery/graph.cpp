/*
 * Turns program text into a checked byte image and runs such images on float buffers. compile puts
 * a header with size and hash in front of the text and then builds a throwaway Context from the
 * result, so the parser is the one place where programs are validated. A Context checks the
 * header, parses the text once into a list of tensors and a list of steps, and keeps no reference
 * to the image. Steps name tensors by index. Each execute first binds those indices to buffers
 * through slots_, then runs the steps in order.
 */
#include "kit/machine_learning/periphery/graph.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace CWMachineLearning::graph {
namespace {

constexpr char kMagic[8] = {'T', 'B', 'G', 'R', 'A', 'P', 'H', '\0'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHashBytes = 32;
// The layout is magic 8, version 4, a zero word 4, source size 8 and hash 32, 56 bytes in all.
// compile writes the fields in this order and image_source reads them by offset, so the two must
// change together, along with kVersion.
constexpr std::size_t kHeaderBytes = sizeof kMagic + 4 + 4 + 8 + kHashBytes;
constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;

// out must have room for 32 bytes. A failure is thrown as GraphError, the type that callers of
// compile and Context already handle.
void sha256(std::string_view data, std::uint8_t* out) {
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1 || length != kHashBytes) {
    throw GraphError("SHA-256 failed");
  }
}

// Appends the value's bytes in the machine's own byte order, so an image is meant for machines of
// the same endianness.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Copying with memcpy works at any alignment and avoids reading bytes through a pointer of another
// type.
template <class T>
T get(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The source inside an intact image, or nothing.
std::optional<std::string_view> image_source(std::span<const std::uint8_t> image) {
  // The size test comes first: it keeps the header reads below inside the image and the
  // subtraction of kHeaderBytes from wrapping.
  if (image.size() < kHeaderBytes || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const std::uint8_t* at = image.data() + sizeof kMagic;
  if (get<std::uint32_t>(at) != kVersion) return std::nullopt;
  // at already points past the magic, so + 8 skips the version and the zero word, and the hash
  // follows at + 16.
  const auto size = get<std::uint64_t>(at + 8);
  // The match must be exact, which refuses an image that was cut short as well as one with extra
  // bytes at the end.
  if (size != image.size() - kHeaderBytes) return std::nullopt;
  // The returned view points into the image and is valid only while those bytes live.
  const std::string_view source(reinterpret_cast<const char*>(image.data() + kHeaderBytes), size);
  std::uint8_t hash[kHashBytes];
  sha256(source, hash);
  if (std::memcmp(hash, at + 16, kHashBytes) != 0) return std::nullopt;
  return source;
}

// The tokens are views into line. A "#" cuts the line wherever it stands, so "copy b a# note"
// gives copy, b and a. A carriage return counts as white space, so files with CRLF line ends parse
// the same.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> tokens;
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing white space leaves start at the end of the line, and no empty token is added for
    // it.
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

enum class Kind { input, output, intermediate, constant };
enum class Op { copy, add, scale, tanh, matmul };

struct Context::Tensor {
  std::string name;
  Kind kind;
  std::vector<std::int64_t> shape;
  // The product of the extents, and the only size that the element-wise steps compare.
  std::int64_t count = 1;
  std::size_t offset = 0;     // intermediates: floats into the workspace
  std::vector<float> values;  // constants
};

// dst, a and b are indices into tensors_. b is read by add and matmul only, and k by scale only.
// For matmul, A is taken as m × inner and B as inner × n.
struct Context::Step {
  Op op;
  std::size_t dst, a, b;
  float k = 0;
  std::int64_t m = 0, inner = 0, n = 0;  // matmul
};

std::vector<std::uint8_t> compile(std::string_view source) {
  std::vector<std::uint8_t> image(kMagic, kMagic + sizeof kMagic);
  put<std::uint32_t>(image, kVersion);
  // The zero word puts the 8-byte size field at offset 16.
  put<std::uint32_t>(image, 0);
  put<std::uint64_t>(image, source.size());
  std::uint8_t hash[kHashBytes];
  sha256(source, hash);
  image.insert(image.end(), hash, hash + kHashBytes);
  image.insert(image.end(), source.begin(), source.end());
  Context validated(image);  // throws for a faulty program
  return image;
}

std::string readProgram(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) throw GraphError("cannot read the program " + program.string());
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw GraphError("cannot read the program " + program.string());
  return source;
}

std::vector<std::uint8_t> compileFile(const std::filesystem::path& program) {
  const std::string source = readProgram(program);
  try {
    return compile(source);
  } catch (const GraphError& e) {
    throw GraphError(program.string() + ": " + e.what());
  }
}

// The text itself is compared, so even an edited comment in the program makes an image count as
// out of date.
bool imageMatchesSource(std::span<const std::uint8_t> image, std::string_view source) {
  const auto inside = image_source(image);
  return inside && *inside == source;
}

Context::Context(std::span<const std::uint8_t> image) {
  // No tensors and no steps: execute then accepts an empty argument list and does nothing.
  if (image.empty()) return;  // the empty program
  const auto source = image_source(image);
  if (!source) throw GraphError("damaged or foreign graph image");
  parse(*source);
}

Context::~Context() = default;

void Context::parse(std::string_view source) {
  // std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, std::size_t, std::less<>> index;
  int line_number = 0;
  // Does not return. The code after a call to fail relies on that, for instance when it
  // dereferences found.
  const auto fail = [&](const std::string& why) {
    throw GraphError("line " + std::to_string(line_number) + ": " + why);
  };
  const auto number = [&](std::string_view token, auto& value) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token has to be used up, so "4x" is refused, as is a value too large for its type.
    if (ec != std::errc() || end != token.data() + token.size()) fail("not a number: " + std::string(token));
  };
  // The text is read in one pass, so a tensor has to be declared above the first statement that
  // uses it.
  const auto tensor = [&](std::string_view name) -> std::size_t {
    const auto found = index.find(name);
    if (found == index.end()) fail("unknown tensor " + std::string(name));
    return found->second;
  };
  // Outputs and intermediates can be written, and both may also be read by later statements.
  const auto writable = [&](std::string_view name) {
    const std::size_t t = tensor(name);
    if (tensors_[t].kind == Kind::input || tensors_[t].kind == Kind::constant) {
      fail("cannot write " + std::string(name));
    }
    return t;
  };
  std::size_t line_start = 0;
  // With <=, a last line without a newline is still read. For "a\n", the passes start at 0 and 2;
  // the second sees an empty line and sets line_start to 3, which ends the loop.
  while (line_start <= source.size()) {
    const std::size_t end = std::min(source.find('\n', line_start), source.size());
    ++line_number;
    const auto tokens = tokens_of(source.substr(line_start, end - line_start));
    line_start = end + 1;
    if (tokens.empty()) continue;
    const std::string_view word = tokens[0];
    if (word == "input" || word == "output" || word == "tensor" || word == "const") {
      if (tokens.size() < 3) fail("a declaration needs a name and extents");
      Tensor t;
      t.name = tokens[1];
      t.kind = word == "input" ? Kind::input : word == "output" ? Kind::output
               : word == "tensor"                               ? Kind::intermediate
                                                                : Kind::constant;
      if (index.contains(t.name)) fail("tensor declared twice: " + t.name);
      std::size_t k = 2;
      // Extents run up to "=" or the end of the line. For anything but a constant, k must then be
      // at the end, or values were given where none belong.
      for (; k < tokens.size() && tokens[k] != "="; ++k) {
        std::int64_t extent = 0;
        number(tokens[k], extent);
        if (extent < 1 || t.shape.size() == 4) fail("extents: one to four, each at least 1");
        t.shape.push_back(extent);
        t.count *= extent;
        if (t.count > kMaxElements) fail("tensor too large");
      }
      if (t.shape.empty()) fail("no extents");
      if (t.kind == Kind::constant) {
        if (k == tokens.size()) fail("a constant needs \"=\" and values");
        for (++k; k < tokens.size(); ++k) {
          float v = 0;
          number(tokens[k], v);
          t.values.push_back(v);
        }
        if (t.values.size() == 1) t.values.assign(t.count, t.values[0]);
        if (static_cast<std::int64_t>(t.values.size()) != t.count) fail("value count differs from the extents");
      } else if (k != tokens.size()) {
        fail("only constants take values");
      }
      if (t.kind == Kind::intermediate) {
        // Intermediates are packed in declaration order. Two of 6 and 4 elements get offsets 0 and
        // 6, and the workspace grows to 40 bytes.
        t.offset = workspace_bytes_ / sizeof(float);
        workspace_bytes_ += t.count * sizeof(float);
      }
      // Taken before the push, so it is the index the tensor is about to get. The order of inputs_
      // and outputs_ fixes the order of execute's arguments.
      const std::size_t at = tensors_.size();
      index.emplace(t.name, at);
      if (t.kind == Kind::input) inputs_.push_back(at), input_names_.push_back(t.name);
      if (t.kind == Kind::output) outputs_.push_back(at), output_names_.push_back(t.name);
      tensors_.push_back(std::move(t));
      continue;
    }
    Step s{};
    if (word == "copy" || word == "tanh") {
      if (tokens.size() != 3) fail(std::string(word) + " DST SRC");
      // The final 0 fills b, which these two operations do not read.
      s = {word == "copy" ? Op::copy : Op::tanh, writable(tokens[1]), tensor(tokens[2]), 0};
      if (tensors_[s.dst].count != tensors_[s.a].count) fail("element counts differ");
    } else if (word == "add") {
      if (tokens.size() != 4) fail("add DST A B");
      s = {Op::add, writable(tokens[1]), tensor(tokens[2]), tensor(tokens[3])};
      if (tensors_[s.dst].count != tensors_[s.a].count || tensors_[s.a].count != tensors_[s.b].count) {
        fail("element counts differ");
      }
    } else if (word == "scale") {
      if (tokens.size() != 4) fail("scale DST SRC K");
      s = {Op::scale, writable(tokens[1]), tensor(tokens[2]), 0};
      number(tokens[3], s.k);
      if (tensors_[s.dst].count != tensors_[s.a].count) fail("element counts differ");
    } else if (word == "matmul") {
      if (tokens.size() != 4) fail("matmul DST A B");
      s = {Op::matmul, writable(tokens[1]), tensor(tokens[2]), tensor(tokens[3])};
      // The element-wise operations may work in place, since element i depends only on element i
      // of the sources. matmul reads its operands again for later results, so writing over one
      // would spoil the remaining sums.
      if (s.dst == s.a || s.dst == s.b) fail("matmul cannot write its own operand");
      const Tensor& b = tensors_[s.b];
      // With B 3 × 2, n is 2 and inner is 6 / 2 = 3. An A of 6 values then has m = 2 rows, and DST
      // must hold 2 × 2 = 4 values.
      s.n = b.shape.back();
      s.inner = b.count / s.n;
      if (tensors_[s.a].count % s.inner != 0) fail("A does not hold whole rows of B's inner extent");
      s.m = tensors_[s.a].count / s.inner;
      if (tensors_[s.dst].count != s.m * s.n) fail("DST does not hold m × n values");
    } else {
      fail("unknown statement " + std::string(word));
    }
    steps_.push_back(s);
  }
  // Constants are bound once, here. The other slots stay null until execute fills them.
  slots_.assign(tensors_.size(), nullptr);
  for (std::size_t t = 0; t < tensors_.size(); ++t) {
    if (tensors_[t].kind == Kind::constant) slots_[t] = tensors_[t].values.data();
  }
}

// Names are unique across all kinds, so the search order does not affect the result. Intermediates
// and constants count as unknown here.
const std::vector<std::int64_t>& Context::shape(std::string_view name) const {
  for (const std::size_t t : outputs_) {
    if (tensors_[t].name == name) return tensors_[t].shape;
  }
  for (const std::size_t t : inputs_) {
    if (tensors_[t].name == name) return tensors_[t].shape;
  }
  throw GraphError("no input or output named " + std::string(name));
}

// The checks come before the first step. A refused call may have bound some slots already, which
// does no harm because the next call binds them again.
bool Context::execute(std::span<const Argument> arguments, void* workspace, std::size_t workspace_size) {
  if (arguments.size() != outputs_.size() + inputs_.size()) return false;
  // A program without intermediates needs no workspace and accepts a null one.
  if (workspace_bytes_ > 0 && (workspace == nullptr || workspace_size < workspace_bytes_)) return false;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    // With two outputs and two inputs, arguments 0 and 1 are the outputs and argument 2 is
    // inputs_[0].
    const std::size_t t = k < outputs_.size() ? outputs_[k] : inputs_[k - outputs_.size()];
    const Argument& a = arguments[k];
    // A larger buffer is accepted; only the tensor's own count of elements is used from it.
    if (a.data == nullptr || a.size < static_cast<std::size_t>(tensors_[t].count) * sizeof(float)) return false;
    slots_[t] = static_cast<float*>(a.data);
  }
  for (std::size_t t = 0; t < tensors_.size(); ++t) {
    // The workspace is not cleared, so an intermediate holds leftovers until a statement writes
    // it.
    if (tensors_[t].kind == Kind::intermediate) slots_[t] = static_cast<float*>(workspace) + tensors_[t].offset;
  }
  for (const Step& s : steps_) {
    float* d = slots_[s.dst];
    const float* a = slots_[s.a];
    const std::int64_t count = tensors_[s.dst].count;
    switch (s.op) {
      case Op::copy:
        // memmove, because source and destination may be the same buffer.
        std::memmove(d, a, count * sizeof(float));
        break;
      case Op::add: {
        const float* b = slots_[s.b];
        for (std::int64_t i = 0; i < count; ++i) d[i] = a[i] + b[i];
        break;
      }
      case Op::scale:
        for (std::int64_t i = 0; i < count; ++i) d[i] = a[i] * s.k;
        break;
      case Op::tanh:
        for (std::int64_t i = 0; i < count; ++i) d[i] = std::tanh(a[i]);
        break;
      case Op::matmul: {
        const float* b = slots_[s.b];
        for (std::int64_t r = 0; r < s.m; ++r) {
          for (std::int64_t c = 0; c < s.n; ++c) {
            float sum = 0;
            // Both operands are stored row by row: i walks along row r of A and down column c of
            // B.
            for (std::int64_t i = 0; i < s.inner; ++i) sum += a[r * s.inner + i] * b[i * s.n + c];
            d[r * s.n + c] = sum;
          }
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace CWMachineLearning::graph
