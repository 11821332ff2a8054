/*
 * Turns call sites, types, exceptions and threads into text for diagnostics, and deals with
 * failures in two ways. A failed assertion goes to one process-wide hook, or nowhere if none is
 * set, and control can return to the caller; a fatal error is printed to stderr and aborts the
 * process. The hook is the only state shared between threads, so it is atomic.
 */
#include "kit/utilities/assert.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kit/platform/dispatch.h"

namespace kit::utilities {
namespace {

std::atomic<AssertionFailureHook> failure_hook{nullptr};

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Drops every "qualifier::" (namespaces, enclosing classes with their template
// arguments, "(anonymous namespace)") from a demangled name.
std::string strip_qualifiers(const std::string& name) {
  std::string out;
  // Copies the name and, at each "::", cuts the qualifier just copied off the end of the output.
  // "ns::Box<int>::Item" first loses "ns", then "Box<int>", and leaves "Item";
  // "std::vector<kit::A>" becomes "vector<A>", as a cut stops at "<".
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") != 0) {
      out.push_back(name[i]);
      continue;
    }
    std::size_t cut = out.size();
    if (cut > 0 && out[cut - 1] == '>') {
      // Counts brackets backwards so that nested arguments, as in "Box<A<int>>", go as a whole.
      int depth = 0;
      while (cut > 0) {
        const char c = out[--cut];
        if (c == '>') ++depth;
        if (c == '<' && --depth == 0) break;
      }
    } else if (cut > 0 && out[cut - 1] == ')') {
      while (cut > 0 && out[cut - 1] != '(') --cut;
      if (cut > 0) --cut;
    }
    while (cut > 0 && identifier_char(out[cut - 1])) --cut;
    out.resize(cut);
    ++i;  // the second ':'
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never matched again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// For example "a/b/c.cpp", 12, 5 and "f()" give "f() (c.cpp:12:5)".
std::string callsiteDescription(std::string_view file, std::size_t line, std::size_t column, std::string_view function) {
  const std::size_t slash = file.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return std::string(function) + " (" + std::string(last) + ":" + std::to_string(line) + ":" + std::to_string(column) +
         ")";
}

// Returns the previous hook so that a caller can put it back; null removes the hook.
AssertionFailureHook setAssertionFailureHook(AssertionFailureHook hook) { return failure_hook.exchange(hook); }

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free. If it fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
  std::string name = status == 0 && demangled ? strip_qualifiers(demangled.get()) : type.name();
  // Must come after the qualifiers are gone and before " >" is shortened, since the pattern has no
  // "std::" and itself ends in " >".
  replace_all(name, "basic_string<char, char_traits<char>, allocator<char> >", "string");
  replace_all(name, " >", ">");
  return name;
}

// The pointer must hold an exception; rethrowing a null one is undefined.
std::string describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

namespace detail {

void assertionFailed(const DeferredText& message, const CallSite& site) {
  // Loaded once, so a hook removed by another thread between the test and the call can't turn into
  // a call through null.
  if (AssertionFailureHook hook = failure_hook.load()) hook(message, site);
}

// On Linux the initial thread's id equals the process id.
bool isMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::string currentThreadDescription() {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return "thread " + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + " \"" + name + "\"";
}

void fatalError(const char* source, const std::string& message) {
  if (message.empty()) {
    std::fprintf(stderr, "%s: Fatal error\n", source);
  } else {
    std::fprintf(stderr, "%s: Fatal error: %s\n", source, message.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail
}  // namespace kit::utilities

extern "C" const char* CWDebug_NameOfCurrentQueue(void) {
  // One string per thread: the returned pointer stays valid until the same thread calls again or
  // ends.
  thread_local std::string label;
  label = kit::dispatch::current_label();
  if (label.empty() && kit::utilities::detail::isMainThread()) label = "main";
  return label.c_str();
}
