/*
 * Turns a sorted beat list and its time-signature nodes into bar positions, each held as the index
 * of the bar's first beat and the index of the node in force. Rewind() and the time constructor
 * align the bars with the beat nearest a reference time; increment and decrement then move by the
 * bar length of the node in force. The other arithmetic repeats those single steps. The end is a
 * beat index equal to the beat count, which also covers a null result.
 */
#include "kit/result_model/downbeat_iterator.h"

#include "kit/result_model/metro_result.h"

namespace {

// Truncating remainder (the sign of the dividend) and the non-negative one.
long TruncRem(long a, long b) {
  return a % b;
}
// Expects b > 0: FloorMod(-1, 4) takes the remainder -1 and lifts it to 3.
long FloorMod(long a, long b) {
  const long r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

CMetroDownbeatIterator::CMetroDownbeatIterator(const CMetroResult* result, bool rewind) : result_(result) {
  if (rewind) {
    Rewind();
  } else {
    MakeEnd();
  }
}

CMetroDownbeatIterator::CMetroDownbeatIterator(const CMetroResult* result, double time) : result_(result) {
  MakeEnd();
  if (result_ == nullptr) return;
  const MetroBeatList& beats = result_->beatList;
  const auto& signs = result_->signTimeList;
  // c: the last beat at or before the time.
  const auto upper = UpperBoundOfTime(beats.begin(), beats.end(), time);
  if (upper == beats.begin()) return;
  const long c = static_cast<long>(upper - beats.begin()) - 1;
  if (signs.empty()) {
    bar_start_ = static_cast<std::size_t>(c);
    sign_time_ = 0;
    return;
  }
  sign_time_ = static_cast<std::size_t>(NodeIndexInForce(signs, time));
  const MetroSignTimeNode& node = signs[sign_time_];
  const long e = BeatsPerBar();
  const double downbeat = result_->downbeatPosition;
  if ((node.time == 0 || time < node.time) && time < downbeat) {
    // Before the downbeat: count back from the first bar start ahead.
    const double g = sign_time_ + 1 < signs.size() ? signs[sign_time_ + 1].time : downbeat;
    const long s = static_cast<long>(NearestBeatIndex(beats, g));
    if (s < 0) {
      MakeEnd();
      return;
    }
    // h is the distance from c to the start s ahead, modulo the bar length. With s = 6 and 4
    // beats, c = 3 gives h = 3 and a start at 3 - (4 - 3) = 2. With s = 2, c = 1 gives h = 1 and
    // would need beat -2, so the result is the end.
    const long h = FloorMod(s - c, e);
    if (h == 0) {
      bar_start_ = static_cast<std::size_t>(c);
    } else if (c >= e - h) {
      bar_start_ = static_cast<std::size_t>(c - (e - h));
    } else {
      MakeEnd();
    }
    return;
  }
  // From here bars are counted from the beat nearest the reference time. With p = 2, 4 beats and
  // 4.2 s on a 0.5 s grid, c is 8, the remainder of 6 is 2 and the bar starts at beat 6.
  const long p = static_cast<long>(NearestBeatIndex(beats, ReferenceTime()));
  if (p < 0) {
    MakeEnd();
    return;
  }
  // When p lies after c the remainder is not positive: the first start at or
  // after c in p's cycle.
  bar_start_ = static_cast<std::size_t>(c - TruncRem(c - p, e));
}

std::size_t CMetroDownbeatIterator::BeatCount() const {
  return result_ != nullptr ? result_->beatList.size() : 0;
}

std::size_t CMetroDownbeatIterator::SignCount() const {
  return result_ != nullptr ? result_->signTimeList.size() : 0;
}

// Keeps the last node in force, because operator--() from the end takes its bar length and
// reference beat from that node.
void CMetroDownbeatIterator::MakeEnd() {
  bar_start_ = BeatCount();
  sign_time_ = SignCount() == 0 ? 0 : SignCount() - 1;
}

int CMetroDownbeatIterator::BeatsPerBar() const {
  if (sign_time_ >= SignCount()) return 4;
  return MetroSignatureBeatsPerBar(result_->signTimeList[sign_time_].signature);
}

double CMetroDownbeatIterator::ReferenceTime() const {
  if (sign_time_ >= SignCount()) return result_->downbeatPosition;
  const double t = result_->signTimeList[sign_time_].time;
  return t == 0 ? result_->downbeatPosition : t;
}

void CMetroDownbeatIterator::Rewind() {
  const std::size_t beat_count = BeatCount();
  const std::size_t sign_count = SignCount();
  if (beat_count == 0 || sign_count == 0) {
    MakeEnd();
    if (sign_count > 0) sign_time_ = static_cast<std::size_t>(NodeIndexInForce(result_->signTimeList, 0.0));
    return;
  }
  const auto& signs = result_->signTimeList;
  sign_time_ = static_cast<std::size_t>(NodeIndexInForce(signs, 0.0));
  double r = ReferenceTime();
  const bool has_next = sign_time_ + 1 < sign_count;
  // A change that comes before the downbeat is the earlier anchor for the cycle.
  if (has_next) r = std::min(r, signs[sign_time_ + 1].time);
  const long i = static_cast<long>(NearestBeatIndex(result_->beatList, r));
  if (i < 0) {
    bar_start_ = beat_count;
    return;
  }
  const long n = BeatsPerBar();
  // Whole bars before the anchor are kept: at beat 6 with 4 beats per bar the first start is 6 % 4
  // = 2. An anchor at beat 2 has no whole bar before it and is used as it is.
  if (n <= i) {
    // The beats before it form an incomplete opening bar that is never visited.
    bar_start_ = static_cast<std::size_t>(i % n);
  } else {
    bar_start_ = static_cast<std::size_t>(i);
    // A change at the first bar start takes effect at once.
    if (has_next && std::fabs(signs[sign_time_ + 1].time - result_->beatList[bar_start_].time) < 0.1) ++sign_time_;
  }
}

bool CMetroDownbeatIterator::IsBegin() const {
  return !IsEnd() && std::fabs(result_->beatList[bar_start_].time - result_->downbeatPosition) < 0.5;
}

bool CMetroDownbeatIterator::IsEnd() const {
  return bar_start_ >= BeatCount();
}

int CMetroDownbeatIterator::NumberOfBeatsInBarBefore() const {
  if (sign_time_ >= SignCount()) return 4;
  const auto& signs = result_->signTimeList;
  // At a start within 10 ms of the node's time, the bar that ends here was counted by the previous
  // node: when 4/4 changes to 3/4 at 5.0 s, the start at 5.0 s reports 4 before and 3 after.
  if (sign_time_ > 0 && !IsEnd() && std::fabs(result_->beatList[bar_start_].time - signs[sign_time_].time) < 0.01) {
    return MetroSignatureBeatsPerBar(signs[sign_time_ - 1].signature);
  }
  return MetroSignatureBeatsPerBar(signs[sign_time_].signature);
}

int CMetroDownbeatIterator::SignDenomInBarBefore() const {
  if (sign_time_ >= SignCount()) return 4;
  const auto& signs = result_->signTimeList;
  if (sign_time_ > 0 && !IsEnd() && std::fabs(result_->beatList[bar_start_].time - signs[sign_time_].time) < 0.01) {
    return MetroSignatureDenominator(signs[sign_time_ - 1].signature);
  }
  return MetroSignatureDenominator(signs[sign_time_].signature);
}

int CMetroDownbeatIterator::NumberOfBeatsInBarAfter() const {
  return BeatsPerBar();
}

int CMetroDownbeatIterator::SignDenomInBarAfter() const {
  if (sign_time_ >= SignCount()) return 4;
  return MetroSignatureDenominator(result_->signTimeList[sign_time_].signature);
}

CMetroDownbeatIterator& CMetroDownbeatIterator::operator++() {
  const std::size_t n = static_cast<std::size_t>(BeatsPerBar());
  const std::size_t count = BeatCount();
  // From beat 18 of 20 with 4 beats, the 2 left are fewer than 5, so the step ends; from 14 the 6
  // left lead to beat 18. A null result has no beats and returns here before it is used.
  if (bar_start_ >= count || count - bar_start_ < n + 1) {
    bar_start_ = count;
    return *this;
  }
  bar_start_ += n;
  const auto& signs = result_->signTimeList;
  if (sign_time_ + 1 < signs.size() && result_->beatList[bar_start_].time >= signs[sign_time_ + 1].time - 0.01) {
    ++sign_time_;
  }
  return *this;
}

CMetroDownbeatIterator CMetroDownbeatIterator::operator++(int) {
  CMetroDownbeatIterator old = *this;
  ++*this;
  return old;
}

CMetroDownbeatIterator& CMetroDownbeatIterator::operator--() {
  const std::size_t count = BeatCount();
  if (count == 0) return *this;
  const auto& beats = result_->beatList;
  if (bar_start_ >= count) {
    // The last bar start in the cycle of the signature's reference beat.
    const long n = BeatsPerBar();
    const long p = static_cast<long>(NearestBeatIndex(beats, ReferenceTime()));
    if (p < 0) return *this;
    const long total = static_cast<long>(count);
    const long k = TruncRem(total - p, n);
    const long target = k < 1 ? total - n : total - k;
    if (target >= 0) bar_start_ = static_cast<std::size_t>(target);
    return *this;
  }
  const auto& signs = result_->signTimeList;
  // The node has to step back before the bar length is read, since the bar being entered belongs
  // to the earlier signature: from a change to 3/4 at 5.0 s, beat 10 goes back 4 beats to 6, not 3
  // to 7.
  if (sign_time_ > 0 && sign_time_ < signs.size() && beats[bar_start_].time - signs[sign_time_].time < 0.01) {
    --sign_time_;
  }
  const std::size_t n = static_cast<std::size_t>(BeatsPerBar());
  if (bar_start_ >= n) bar_start_ -= n;
  return *this;
}

CMetroDownbeatIterator CMetroDownbeatIterator::operator--(int) {
  CMetroDownbeatIterator old = *this;
  --*this;
  return old;
}

CMetroDownbeatIterator CMetroDownbeatIterator::operator+(unsigned count) const {
  CMetroDownbeatIterator moved = *this;
  moved += count;
  return moved;
}

CMetroDownbeatIterator& CMetroDownbeatIterator::operator+=(unsigned count) {
  for (unsigned i = 0; i < count && !IsEnd(); ++i) ++*this;
  return *this;
}

CMetroDownbeatIterator CMetroDownbeatIterator::operator-(unsigned count) const {
  CMetroDownbeatIterator moved = *this;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t before = moved.bar_start_;
    --moved;
    if (moved.bar_start_ == before) break;  // the first bar stays where it is
  }
  return moved;
}

long CMetroDownbeatIterator::operator-(const CMetroDownbeatIterator& other) const {
  long steps = 0;
  // Both iterators must belong to the same result. The forward walk then stops at the shared beat
  // count at the latest.
  CMetroDownbeatIterator walker = *this;
  if (other.bar_start_ > bar_start_) {
    while (walker.bar_start_ < other.bar_start_) {
      ++walker;
      ++steps;
    }
    return -steps;
  }
  while (walker.bar_start_ > other.bar_start_) {
    const std::size_t before = walker.bar_start_;
    --walker;
    if (walker.bar_start_ == before) break;
    ++steps;
  }
  return steps;
}

void CMetroDownbeatIterator::SkipToNextSignTimeChange() {
  if (sign_time_ + 1 >= SignCount()) {
    bar_start_ = BeatCount();
    return;
  }
  ++sign_time_;
  // Takes the beat nearest the change, not the next start in the current cycle: a change to 3/4 at
  // 5.2 s gives beat 10, though a 4/4 walk from 1.0 s first applies it at 7.0 s.
  const long nearest = static_cast<long>(NearestBeatIndex(result_->beatList, result_->signTimeList[sign_time_].time));
  bar_start_ = nearest < 0 ? BeatCount() : static_cast<std::size_t>(nearest);
}

CMetroDownbeatIterator NearestBar(const CMetroResult& result, double time) {
  CMetroDownbeatIterator bar(&result, time);
  if (bar.IsEnd()) {
    bar.Rewind();
    return bar;
  }
  CMetroDownbeatIterator next = bar;
  ++next;
  const MetroBeatList& beats = result.beatList;
  // The strict comparison keeps a tie on the earlier bar: between starts at 1.0 and 3.0 s, 2.0 s
  // stays at 1.0 and 2.2 s goes to 3.0.
  if (!next.IsEnd() && beats[next.BeatIdx()].time - time < time - beats[bar.BeatIdx()].time) return next;
  return bar;
}
