// Hands freed heap memory back to the system. Under a steady load the allocator keeps the
// pages that the log, the requests and the toolkit freed in the middle of its heap, where the
// ordinary trim at the heap's top cannot reach them, and the resident size creeps up by tens
// of MiB over hours although nothing is kept.
// Tuning: see bench/README.md, "Heap handed back".
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <cstddef>

namespace corvent::app {

// Trims once enough lies free; true when it trimmed.
bool TrimFreeHeap(std::size_t min_free_bytes);

// Looks every 10 s on the main loop, while it lives, so the pages a rush of requests freed go
// back soon after it; a look walks the allocator's free lists, a fraction of a millisecond.
class HeapTrim {
 public:
  static constexpr std::chrono::seconds kInterval{10};
  // Below this much free, a trim would win too little to be worth its walk over the heap.
  static constexpr std::size_t kMinFreeBytes = std::size_t{4} << 20;

  HeapTrim();
  ~HeapTrim();
  HeapTrim(const HeapTrim&) = delete;
  HeapTrim& operator=(const HeapTrim&) = delete;

 private:
  sigc::connection timer_;
};

}  // namespace corvent::app
