#pragma once
// A small 4/4 result the editing tests share.
#include "kit/result_model/metro_result.h"
#include "kit/result_model/testing/beat_lists.h"

namespace beat_list_test {

// `count` beats `interval` apart from 0, one 4/4 node at 0, downbeat at 0,
// duration half an interval after the last beat.
inline CMetroResult FourFourResult(double interval, int count) {
  CMetroResult r;
  r.beatList = Evenly(0, interval, count);
  r.signTimeList = {MetroSignTimeNode(0, -1, eMetroSign4_4)};
  r.downbeatPosition = 0;
  r.duration = interval * (count - 0.5);
  return r;
}

}  // namespace beat_list_test
