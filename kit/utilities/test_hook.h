#pragma once
// For tests: records what failed checks hand to the assertion-failure hook
// while it lives (one recorder at a time), and removes the hook afterwards.
#include <mutex>
#include <string>
#include <vector>

#include "kit/utilities/assert.h"

namespace kit::utilities::testing {

class FailureRecorder {
 public:
  FailureRecorder() { setAssertionFailureHook(&record); }
  ~FailureRecorder() {
    setAssertionFailureHook(nullptr);
    clear();
  }
  FailureRecorder(const FailureRecorder&) = delete;
  FailureRecorder& operator=(const FailureRecorder&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().messages;
  }
  std::vector<CallSite> sites() const {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().sites;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().messages.clear();
    state().sites.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<CallSite> sites;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void record(const DeferredText& message, const CallSite& site) {
    std::string text = message();
    std::lock_guard<std::mutex> hold(state().mutex);
    state().messages.push_back(std::move(text));
    state().sites.push_back(site);
  }
};

}  // namespace kit::utilities::testing
