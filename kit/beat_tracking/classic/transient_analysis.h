#pragma once
// Transient onsets of a whole piece of audio, offline: the audio goes block
// by block (at most 65536 samples, all channels together) through the
// transient onset module, which is drained after every block, so memory stays
// bounded for any length.
//
// Each onset: time in seconds, confidence -1, weight = the transient's
// strength divided by the strongest one's. A source without frames or channels
// (or a file that does not open) gives an empty list. Stateless; calls may run
// in parallel on different sources.
#include <cstdint>
#include <functional>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/result_model/metro_nodes.h"

CW_EXPORT std::vector<MetroBeat> AnalyzeTransients(MetroAnalysisDataSource* source);
// The same; after every block `progress` gets the fraction of frames done
// (the last call about 1.0). An empty `progress` throws std::bad_function_call
// at the first block.
CW_EXPORT std::vector<MetroBeat> AnalyzeTransientsWithProgress(MetroAnalysisDataSource* source,
                                                               const std::function<void(float)>& progress);
// An audio file, by reference or by path.
CW_EXPORT std::vector<MetroBeat> AnalyzeTransients(const CFileRef& file);
CW_EXPORT std::vector<MetroBeat> AnalyzeTransients(const char* path);
// Interleaved samples in memory (not copied, not freed).
CW_EXPORT std::vector<MetroBeat> AnalyzeTransients(const float* samples, std::int64_t frames, std::int64_t channels,
                                                   double frameRate);
