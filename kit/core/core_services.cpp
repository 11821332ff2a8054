/*
 * Answers questions about the machine and the running application, and supplies small helpers for
 * digests, text and identifiers. The hardware and application descriptions are read on the first
 * call of their sharedInstance and stay fixed afterwards. The process flags are separate atomics
 * and the folder path factory is a shared pointer behind a mutex, so both can be replaced while
 * other threads read them.
 */
#include "kit/core/core_services.h"

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "kit/platform/bundle.h"
#include "kit/platform/plist.h"

kit::Value CFNumberWithLong(std::int64_t value) { return kit::Value(value); }
kit::Value CFNumberWithBool(bool value) { return kit::Value(value); }

namespace {

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Blank text has no first character to keep; without this return substr would be given npos and
  // throw.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

CWHardwareInfo::CWHardwareInfo() {
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string line;
  if (in && std::getline(in, line)) model_ = trimmed(line);
  // A file that cannot be read, an empty line and a blank line all leave model_ empty and end up
  // here.
  if (model_.empty()) {
    utsname u{};
    if (uname(&u) == 0) model_ = u.machine;
  }
}

const CWHardwareInfo& CWHardwareInfo::sharedInstance() {
  static const CWHardwareInfo info;
  return info;
}

std::array<std::uint8_t, 32> SHA256(const void* bytes, std::size_t size) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate; the digest stays zero then.
  EVP_Digest(bytes, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

kit::Data SHA256(const kit::Data& data) {
  const auto digest = SHA256(data.bytes.data(), data.bytes.size());
  return kit::Data{{digest.begin(), digest.end()}};
}

CWApplicationInfo::CWApplicationInfo() {
  char exe[4096];
  // readlink writes no terminating zero, so the path is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const std::string path(exe, static_cast<std::size_t>(n));
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // text.
    name_ = path.substr(path.find_last_of('/') + 1);
  }
  const auto info_path = kit::Bundle::main().resource_path("Info", "plist");
  // This and the next early return keep the executable's name and leave the version empty.
  if (!info_path) return;
  std::ifstream in(*info_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto info = kit::plist::read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const kit::Dict* dict = info ? info->as_dict() : nullptr;
  if (!dict) return;
  auto text = [dict](const char* key) -> std::string {
    const kit::Value* v = dict->find(key);
    // A missing key and a value that is not text both read as empty.
    return v && v->as_string() ? *v->as_string() : std::string();
  };
  if (const std::string name = text("CFBundleName"); !name.empty()) name_ = name;
  const std::string short_version = text("CFBundleShortVersionString");
  const std::string build = text("CFBundleVersion");
  if (!short_version.empty() && !build.empty()) {
    version_ = short_version + " (" + build + ")";
  } else {
    version_ = short_version.empty() ? build : short_version;
  }
}

const CWApplicationInfo& CWApplicationInfo::sharedInstance() {
  static const CWApplicationInfo info;
  return info;
}

kit::Dict copyDeepMutableCW(const kit::Dict& dictionary) { return dictionary; }

namespace {

std::atomic<bool> g_kadro_mac{false};
std::atomic<bool> g_brimfolder_mac{false};
std::atomic<bool> g_brimfolder_ios{false};
std::atomic<bool> g_test_app{false};

std::mutex g_factory_mutex;
std::shared_ptr<const CWFolderPathFactory> g_factory;

}  // namespace

bool GlobalIsKadroMac() { return g_kadro_mac; }
bool GlobalIsBrimfolderMac() { return g_brimfolder_mac; }
bool GlobalIsBrimfolderiOS() { return g_brimfolder_ios; }
bool GlobalIsTestApp() { return g_test_app; }

void CWSetGlobalFlagsForTesting(const CWGlobalFlags& flags) {
  g_kadro_mac = flags.kadroMac;
  g_brimfolder_mac = flags.brimfolderMac;
  g_brimfolder_ios = flags.brimfolderiOS;
  g_test_app = flags.testApp;
}

CWUniversalLibraryLocationModel::~CWUniversalLibraryLocationModel() = default;
CWFolderPathFactory::~CWFolderPathFactory() = default;

std::optional<std::vector<std::string>> CWFolderPathFactory::subFolderForType(int, int) const {
  return std::nullopt;
}

const CWUniversalLibraryLocationModel* CWFolderPathFactory::universalLibraryLocationModel() const { return nullptr; }

std::shared_ptr<const CWFolderPathFactory> GetCWFolderPathFactory() {
  std::lock_guard lock(g_factory_mutex);
  // The copy is made under the lock and keeps the factory alive for the caller even if another one
  // is installed meanwhile.
  return g_factory;
}

void SetCWFolderPathFactory(std::shared_ptr<const CWFolderPathFactory> factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

const char* const CWUniversalContentLibraryBundleName = "Universal Content Library.bundle";

bool containsSubstring(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The lead byte gives the length and the first bits of the code, and each continuation byte adds
// six more. For E2 82 AC the code goes 0x2, 0x82, 0x20AC; that is not below the three-byte minimum
// 0x800, so the result is p + 3.
const char* utf8_next(const char* p) {
  if (!p) return nullptr;
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned char b0 = s[0];
  // This takes in the terminating zero too, so a caller walking a string must stop at its end
  // itself.
  if (b0 < 0x80) return p + 1;
  int length = 0;
  std::uint32_t code = 0;
  // The smallest code that needs this many bytes. C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  std::uint32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, minimum = 0x10000;
  } else {
    return nullptr;  // a continuation byte or 0xF8..0xFF
  }
  // Each byte is checked before the next is read, so a zero byte ends the walk.
  for (int i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return nullptr;
    code = (code << 6) | (s[i] & 0x3F);
  }
  // The bit patterns alone would let these values through: F4 90 80 80 is well formed but decodes
  // to 0x110000.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return nullptr;
  return p + length;
}

bool CUUIDBase::IsNull() const {
  for (std::uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string CUUIDBase::CreateStringConst() const {
  // 32 digits, 4 hyphens and the terminating zero.
  char text[37];
  const auto& b = bytes_;
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}
