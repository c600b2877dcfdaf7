#include "launcher/heap_trim.h"

#include <glibmm/main.h>
#include <malloc.h>

namespace corvent::app {

bool TrimFreeHeap(std::size_t min_free_bytes) {
  // Free chunks in every arena, the ones kept for reuse at the top included.
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < min_free_bytes) return false;
  ::malloc_trim(0);
  return true;
}

HeapTrim::HeapTrim() {
  timer_ = Glib::signal_timeout().connect_seconds(
      [] {
        TrimFreeHeap(kMinFreeBytes);
        return true;
      },
      static_cast<unsigned>(kInterval.count()));
}

HeapTrim::~HeapTrim() { timer_.disconnect(); }

}  // namespace corvent::app
