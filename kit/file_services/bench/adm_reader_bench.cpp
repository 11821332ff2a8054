// The ADM reader against expat with empty handlers on the same bytes, and the
// heap the parsed document holds per block format (linear when it stays the
// same from 25,000 to 100,000 blocks). Documents come from make_adm_bench.py.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>

#include <time.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "kit/file_services/adm/adm.h"

namespace {

const std::string& document_bytes(std::int64_t blocks) {
  static std::map<std::int64_t, std::string> cache;
  auto it = cache.find(blocks);
  if (it == cache.end()) {
    const std::string path = std::string(CW_ADM_BENCH_DIR) + "/adm-" + std::to_string(blocks) + ".xml";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing " + path);
    std::ostringstream s;
    s << in.rdbuf();
    it = cache.emplace(blocks, s.str()).first;
  }
  return it->second;
}

// Reads bytes in place, so neither side pays for a copy of the document.
class MemoryStream : public std::istream {
 public:
  explicit MemoryStream(const std::string& bytes) : std::istream(&buffer_) {
    char* p = const_cast<char*>(bytes.data());
    buffer_.reset(p, p + bytes.size());
  }

 private:
  struct Buffer : std::streambuf {
    void reset(char* begin, char* end) { setg(begin, begin, end); }
  } buffer_;
};

void XMLCALL on_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL on_end(void*, const XML_Char*) {}
void XMLCALL on_characters(void*, const XML_Char*, int) {}

bool expat_empty_handlers(const std::string& bytes) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_characters);
  const bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

bool read_document(const std::string& bytes) {
  kit::adm::ADMDocument document(std::make_unique<MemoryStream>(bytes));
  return document.parse();
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_ExpatEmptyHandlers(benchmark::State& state) {
  const std::string& bytes = document_bytes(state.range(0));
  for (auto _ : state) {
    if (!expat_empty_handlers(bytes)) state.SkipWithError("expat rejected the document");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Both sides in turn within each iteration, on thread CPU time, so load on a
// shared machine moves both alike. The counter is the reader's throughput as
// a share of expat's.
void BM_ReaderShareOfExpat(benchmark::State& state) {
  const std::string& bytes = document_bytes(state.range(0));
  double expat_s = 0, reader_s = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    if (!expat_empty_handlers(bytes)) state.SkipWithError("expat rejected the document");
    const double t1 = thread_cpu_seconds();
    if (!read_document(bytes)) state.SkipWithError("the reader rejected the document");
    const double t2 = thread_cpu_seconds();
    expat_s += t1 - t0;
    reader_s += t2 - t1;
  }
  state.counters["reader_share_of_expat"] = expat_s / reader_s;
}

void BM_ADMDocument(benchmark::State& state) {
  const std::string& bytes = document_bytes(state.range(0));
  double heap_per_block = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    kit::adm::ADMDocument document(std::make_unique<MemoryStream>(bytes));
    if (!document.parse()) state.SkipWithError("the reader rejected the document");
    state.PauseTiming();
    heap_per_block = static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(state.range(0));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["heap_bytes_per_block"] = heap_per_block;
}

BENCHMARK(BM_ExpatEmptyHandlers)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderShareOfExpat)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ADMDocument)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
