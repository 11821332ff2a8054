#pragma once
// A strategy that reads the analysis ring directly and counts what it sees,
// and a delegate that counts its calls: for the framework's tests and the
// session demo (kit_probe session).
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kit/analysis/framework/analyzer.h"

namespace kit::counting {

// Takes every frame of the analysis ring, counting frames, jobs and calls.
// With the gate closed, an iteration waits until it opens.
class CountingStrategy : public CMetroAnalyzer<CMetroInputModuleModuleSRC> {
 public:
  void Setup(Ring& ring) override {
    ring.RegisterReader(reader_);
    ring.Reset();
    ++setups;
  }
  bool ProcessOneIteration() override {
    WaitAtGate();
    iterations.fetch_add(1);
    Ring& ring = AnalysisRing();
    const std::int64_t n = ring.ReadableFrames(reader_);
    if (n <= 0) return false;
    const float* at = ring.At(0, ring.ReadPosition(reader_));
    for (std::int64_t i = 0; i < n; ++i) sum += at[i];
    frames.fetch_add(n);
    ring.Advance(reader_, n);
    return true;
  }
  void PostProcess() override { postProcesses.fetch_add(1); }
  CMetroResult& CurrentResult() override { return result_; }
  void Cancel() override { cancels.fetch_add(1); }

  void CloseGate() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // True once an iteration is waiting at the closed gate.
  bool WaitingAtGate() {
    std::lock_guard<std::mutex> hold(lock_);
    return waiting_;
  }

  std::atomic<std::int64_t> frames{0};
  std::atomic<int> iterations{0};
  std::atomic<int> postProcesses{0};
  std::atomic<int> cancels{0};
  int setups = 0;
  double sum = 0;

 private:
  void WaitAtGate() {
    std::unique_lock<std::mutex> hold(lock_);
    waiting_ = !open_;
    changed_.wait(hold, [this] { return open_; });
    waiting_ = false;
  }
  int reader_ = -1;
  CMetroResult result_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  bool waiting_ = false;
};

// Counts the delegate's calls.
class CountingDelegate : public CMetroAnalyzer<CMetroInputModuleModuleSRC>::Delegate {
 public:
  void NewResultAvailable(CMetroAnalyzer<CMetroInputModuleModuleSRC>*) override { results.fetch_add(1); }
  void Progress(CMetroAnalyzer<CMetroInputModuleModuleSRC>*) override { progress.fetch_add(1); }
  void Finished(CMetroAnalyzer<CMetroInputModuleModuleSRC>*) override { finished.fetch_add(1); }
  void AnalysisEvent(CMetroAnalyzer<CMetroInputModuleModuleSRC>*, std::int64_t, std::int64_t) override {
    events.fetch_add(1);
  }
  std::atomic<int> results{0}, progress{0}, finished{0}, events{0};
};

}  // namespace kit::counting
