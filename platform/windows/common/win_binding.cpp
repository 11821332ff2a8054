// Platform name, GUID layout and the library loader of the Windows bindings.
#include "tb/win_binding.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cctype>

namespace tb::win {

namespace fs = std::filesystem;

// Settled at compile time. Any build that is neither Windows nor Apple reports Linux.
std::string_view current_platform() {
#if defined(_WIN32)
  return PLATFORM_WINDOWS;
#elif defined(__APPLE__)
  return PLATFORM_MACOS;
#else
  return PLATFORM_LINUX;
#endif
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which Guid::parse uses to reject the
// text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

#if defined(_WIN32)
std::string last_error_text() {
  // Read before anything else, because later system calls can overwrite the thread's last error.
  const DWORD code = GetLastError();
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the message and stores its address in text, hence
  // the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders alone, as no arguments
  // are passed.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // Without a system message the code itself is shown, such as "error 126". The text is copied
  // here, before its buffer is freed.
  std::string out = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}
#endif

}  // namespace

Guid Guid::parse(std::string_view text) {
  // 32 digits and four hyphens make 36. This check also bounds the loop to 32 digits, so the index
  // into bytes stays below 16.
  bool ok = text.size() == 36;
  std::array<std::uint8_t, 16> bytes{};  // in text order
  std::size_t nibble = 0;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = text[i] == '-';
      continue;
    }
    const int v = hex_value(text[i]);
    ok = v >= 0;
    if (ok) {
      // The high digit comes first: "1f" gives 1, then 1 * 16 + 15 = 31. This relies on bytes
      // starting at zero.
      bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] * 16 + v);
      ++nibble;
    }
  }
  if (!ok) throw ValueError("not a GUID: \"" + std::string(text) + "\"");
  // The first three groups are little-endian integers in memory.
  Guid g;
  g.data = bytes;
  // Text starting 00112233-4455-6677 is stored as 33 22 11 00, 55 44, 77 66. The last eight bytes
  // keep their text order.
  std::swap(g.data[0], g.data[3]);
  std::swap(g.data[1], g.data[2]);
  std::swap(g.data[4], g.data[5]);
  std::swap(g.data[6], g.data[7]);
  return g;
}

SharedLibrary SharedLibrary::open_file(const fs::path& path) {
  const fs::path full = fs::absolute(path);
#if defined(_WIN32)
  // DLL_LOAD_DIR adds the library's own folder to the dependency search and requires a full path,
  // which the step above provides.
  HMODULE h = LoadLibraryExW(full.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!h) throw LibraryError("Could not load " + full.string() + ": " + last_error_text());
  return SharedLibrary(reinterpret_cast<void*>(h), full.string());
#else
  // RTLD_NOW resolves undefined symbols at once, so a missing one fails here and not at a later
  // call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // Fetched once and kept, because dlerror clears its message when read and may return null.
    const char* why = dlerror();
    throw LibraryError(why ? std::string(why) : "Could not load " + full.string());
  }
  return SharedLibrary(h, full.string());
#endif
}

#if defined(_WIN32)
SharedLibrary SharedLibrary::open_system(std::wstring_view name) {
  // The caller gives the bare name; "dxgi" becomes "dxgi.dll".
  const std::wstring file = std::wstring(name) + L".dll";
  const std::string shown = fs::path(file).string();
  HMODULE h = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) throw LibraryError("Could not load " + shown + ": " + last_error_text());
  return SharedLibrary(reinterpret_cast<void*>(h), shown);
}
#endif

// The source is left with a null handle, so its destructor unloads nothing and the library keeps a
// single owner.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    // Takes over the current handle and unloads it at the end of this block. Without the
    // self-check above, moving an object onto itself would unload its own library.
    SharedLibrary gone(std::move(*this));
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  // A moved-from object owns nothing.
  if (!handle_) return;
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
}

// The returned address is valid only while the library stays loaded, so it must not be used after
// the owning object has unloaded it.
void* SharedLibrary::symbol(const char* name) const {
#if defined(_WIN32)
  void* f = reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  dlerror();
  void* f = dlsym(handle_, name);
#endif
  if (!f) throw MissingSymbolError(name_ + " has no function " + name);
  return f;
}

fs::path module_folder(const void* address) {
#if defined(_WIN32)
  HMODULE module = nullptr;
  // FROM_ADDRESS makes the call read its argument as an address inside a module, not as a name.
  // UNCHANGED_REFCOUNT takes no reference, so no FreeLibrary is owed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    throw LibraryError("Could not find the module folder: " + last_error_text());
  std::wstring file(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
    if (n == 0) throw LibraryError("Could not find the module folder: " + last_error_text());
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n means the
    // whole path arrived. Otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < file.size()) {
      file.resize(n);
      break;
    }
    file.resize(file.size() * 2);
  }
  return fs::path(file).parent_path();
#else
  Dl_info info{};
  // dladdr signals failure with 0, the reverse of many C calls.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    throw LibraryError("Could not find the module folder");
  fs::path file = info.dli_fname;
  // The main program may be named as it was started; the kernel knows its real path.
  if (!file.is_absolute()) {
    std::error_code ec;
    // The error_code form does not throw when the link cannot be read. The relative name is then
    // resolved against the current folder.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    file = ec ? fs::absolute(file) : self;
  }
  return file.parent_path();
#endif
}

}  // namespace tb::win
