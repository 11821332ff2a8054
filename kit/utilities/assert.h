#pragma once
// Checks that return their outcome instead of stopping, and call-site texts.
//
// Every Assert check returns its result (a truth value, or the checked value
// as an optional) so the caller can recover. A failed check hands its message
// and its call site to the assertion-failure hook. No hook is installed by
// default, so a failure does nothing beyond its result: the message, a
// deferred text, is never built, nothing is logged and the process goes on.
// A diagnostic build or a test may install a hook (setAssertionFailureHook).
//
// The call site defaults to the caller's own location. Checks keep no state
// and may run on any thread at the same time.
#include <any>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <ranges>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "kit/export.h"
#include "kit/utilities/predicated.h"

extern "C" {
// The label of the dispatch queue whose work the calling thread runs ("main"
// on the process's initial thread outside any queue, "" on other threads).
// The text stays valid on the calling thread until its next call.
CW_EXPORT const char* CWDebug_NameOfCurrentQueue(void);
}

namespace kit::utilities {

// Where a check was called from.
struct CallSite {
  const char* file = "";
  std::size_t line = 0;
  std::size_t column = 0;
  const char* function = "";

  constexpr CallSite() = default;
  constexpr CallSite(const char* f, std::size_t l, std::size_t c, const char* fn)
      : file(f), line(l), column(c), function(fn) {}
  // From the caller's location, as a defaulted argument.
  constexpr CallSite(std::source_location s)  // NOLINT: implicit on purpose
      : file(s.file_name()), line(s.line()), column(s.column()), function(s.function_name()) {}
};

// "function (File.ext:line:column)": the function, then the last path
// component of the file.
CW_EXPORT std::string callsiteDescription(std::string_view file, std::size_t line, std::size_t column,
                                          std::string_view function);

// A message built only when asked for. Refers to its callable, so it lives
// no longer than the call that made it.
class DeferredText {
 public:
  template <class F>
    requires std::convertible_to<std::invoke_result_t<const F&>, std::string>
  explicit DeferredText(const F& callable)
      : callable_(&callable), build_([](const void* c) { return std::string((*static_cast<const F*>(c))()); }) {}
  std::string operator()() const { return build_(callable_); }

 private:
  const void* callable_;
  std::string (*build_)(const void*);
};

using AssertionFailureHook = void (*)(const DeferredText& message, const CallSite& site);

// Installs `hook` (nullptr: none) and returns the previous one. Thread-safe.
CW_EXPORT AssertionFailureHook setAssertionFailureHook(AssertionFailureHook hook);

// A type's name as the reader wrote it, without namespaces: int, long,
// string, IsCastableTo<string>, vector<int, allocator<int>>.
CW_EXPORT std::string demangledTypeName(const std::type_info& type);
template <class T>
std::string unqualifiedTypeName() {
  return demangledTypeName(typeid(T));
}

namespace detail {
CW_EXPORT void assertionFailed(const DeferredText& message, const CallSite& site);
CW_EXPORT bool isMainThread();
CW_EXPORT std::string currentThreadDescription();

template <class F>
concept MessageCallable = std::convertible_to<std::invoke_result_t<const F&>, std::string>;

template <class T>
concept Streamable = requires(std::ostream& out, const T& v) { out << v; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The textual description of a value: text as it is, an optional as
// "Optional(x)" or "nil", a range as "[a, b]", what a stream prints, else the
// type's name.
template <class T>
std::string describe(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::any>) {
    return value.has_value() ? "any(" + demangledTypeName(value.type()) + ")" : std::string("any()");
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? "Optional(" + describe(*value) + ")" : std::string("nil");
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (detail::Streamable<T>) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else if constexpr (std::ranges::input_range<const T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      out += describe(element);
    }
    return out + "]";
  } else {
    return unqualifiedTypeName<T>();
  }
}

// An exception's description: what() of a std::exception.
CW_EXPORT std::string describeException(const std::exception_ptr& error);

struct Assert {
  Assert() = delete;

  // Proof: the value converted to T, when its dynamic type is T.
  template <class T>
  struct IsCastableTo {
    using Value = std::any;
    using Proof = T;
    static std::optional<T> isSatisfied(const std::any& value) {
      if (const T* t = std::any_cast<T>(&value)) return *t;
      return std::nullopt;
    }
  };

  // Proof: the optional's value.
  template <class T>
  struct IsSome {
    using Value = std::optional<T>;
    using Proof = T;
    static std::optional<T> isSatisfied(const std::optional<T>& value) { return value; }
  };

  static bool isTrue(bool condition, CallSite site = std::source_location::current()) {
    return isTrue(condition, [] { return std::string("The predicate was unexpectedly false."); }, site);
  }
  template <detail::MessageCallable Message>
  static bool isTrue(bool condition, const Message& message, CallSite site = std::source_location::current()) {
    if (!condition) detail::assertionFailed(DeferredText(message), site);
    return condition;
  }

  static void unreachable(CallSite site = std::source_location::current()) {
    unreachable([] { return std::string("Unexpectedly reached the branch."); }, site);
  }
  template <detail::MessageCallable Message>
  static void unreachable(const Message& message, CallSite site = std::source_location::current()) {
    detail::assertionFailed(DeferredText(message), site);
  }

  template <class T>
  static bool nil(const std::optional<T>& value, CallSite site = std::source_location::current()) {
    return nil(value, [&] { return "Expected value to be nil, but it is " + describe(value); }, site);
  }
  template <class T, detail::MessageCallable Message>
  static bool nil(const std::optional<T>& value, const Message& message, CallSite site = std::source_location::current()) {
    if (value) detail::assertionFailed(DeferredText(message), site);
    return !value;
  }

  template <std::ranges::forward_range S>
  static bool empty(const S& sequence, CallSite site = std::source_location::current()) {
    return empty(sequence, [] { return std::string("Expected sequence to be empty but it has at least one element"); },
                 site);
  }
  template <std::ranges::forward_range S, detail::MessageCallable Message>
  static bool empty(const S& sequence, const Message& message, CallSite site = std::source_location::current()) {
    const bool isEmpty = !HasHead<S>::isSatisfied(sequence);
    if (!isEmpty) detail::assertionFailed(DeferredText(message), site);
    return isEmpty;
  }

  template <std::ranges::forward_range S>
  static bool notEmpty(const S& sequence, CallSite site = std::source_location::current()) {
    return notEmpty(
        sequence, [] { return std::string("Expected sequence to have at least one element, but it is empty"); }, site);
  }
  template <std::ranges::forward_range S, detail::MessageCallable Message>
  static bool notEmpty(const S& sequence, const Message& message, CallSite site = std::source_location::current()) {
    const bool inhabited = HasHead<S>::isSatisfied(sequence).has_value();
    if (!inhabited) detail::assertionFailed(DeferredText(message), site);
    return inhabited;
  }

  // The proof of P for `value`, or empty (a failed check).
  template <PredicateProtocol P>
  static std::optional<typename P::Proof> predicate(const typename P::Value& value,
                                                    CallSite site = std::source_location::current()) {
    std::optional<typename P::Proof> proof = P::isSatisfied(value);
    if (!proof) {
      detail::assertionFailed(DeferredText([&] {
                                return "The predicate " + unqualifiedTypeName<P>() + " is unexpectedly not satisfied by " +
                                       describe(value) + ".";
                              }),
                              site);
    }
    return proof;
  }

  // The wrapper W built from `value` and its proof, or empty.
  template <PredicatedWrapper W>
  static std::optional<W> predicate(typename W::Predicate::Value value,
                                           CallSite site = std::source_location::current()) {
    using P = typename W::Predicate;
    std::optional<typename P::Proof> proof = predicate<P>(value, site);
    if (!proof) return std::nullopt;
    return W(Predicated<P>::unverified(std::move(value), std::move(*proof)));
  }

  template <std::ranges::forward_range S>
  static std::optional<Inhabited<S>> inhabited(S sequence, CallSite site = std::source_location::current()) {
    return predicate<Inhabited<S>>(std::move(sequence), site);
  }

  template <class T>
  static std::optional<T> cast(const std::any& value, CallSite site = std::source_location::current()) {
    return predicate<IsCastableTo<T>>(value, site);
  }

  template <class T>
  static std::optional<T> unwrap(const std::optional<T>& value, CallSite site = std::source_location::current()) {
    return predicate<IsSome<T>>(value, site);
  }

  // The failed check of the noThrow forms.
  static void thrown(const std::exception_ptr& error, const CallSite& site) {
    detail::assertionFailed(
        DeferredText([&] { return "Did not expect to throw, but threw " + describeException(error); }), site);
  }

  // Runs `body`; its exception is a failed check and is dropped.
  template <class Body>
  static auto noThrow(Body&& body, CallSite site = std::source_location::current())
      -> std::optional<std::invoke_result_t<Body&>> {
    try {
      return body();
    } catch (...) {
      thrown(std::current_exception(), site);
      return std::nullopt;
    }
  }
  // Runs `body`; its exception is a failed check and is rethrown unchanged.
  template <class Body>
  static decltype(auto) noThrowRethrowing(Body&& body, CallSite site = std::source_location::current()) {
    try {
      return body();
    } catch (...) {
      thrown(std::current_exception(), site);
      throw;
    }
  }

  static void mainThread(CallSite site = std::source_location::current()) {
    if (!detail::isMainThread()) {
      detail::assertionFailed(DeferredText([] {
                                return "Expected to be on main thread, but was on " + detail::currentThreadDescription() +
                                       " (queue: '" + CWDebug_NameOfCurrentQueue() + "')";
                              }),
                              site);
    }
  }
};

}  // namespace kit::utilities
