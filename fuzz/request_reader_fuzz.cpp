// Feeds arbitrary bytes to the request reader in arbitrary pieces. The first byte chooses the
// piece size; small limits make every limit reachable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "command_server/request_reader.h"

namespace {

using corvent::command_server::DecodeParams;
using corvent::command_server::PercentDecode;
using corvent::command_server::RequestLimits;
using corvent::command_server::RequestReader;

// abort, unlike assert, still stops the run when NDEBUG is defined, so the fuzzer records the
// input.
void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // From 1 to 64 bytes: a first byte of 200 gives 1 + 200 % 64 = 9. A piece of 0 would keep the
  // loop below from ever ending.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const RequestLimits limits{.max_request_line_bytes = 64,
                             .max_header_line_bytes = 32,
                             .max_header_lines = 4,
                             .max_body_bytes = 128};
  RequestReader reader(limits);
  while (!input.empty()) {
    reader.Feed(input.substr(0, piece));
    // substr shortens the last piece by itself, but remove_prefix past the end is undefined, hence
    // the min.
    input.remove_prefix(std::min(piece, input.size()));
  }
  reader.FeedEnd();
  // Once the end of input is fed, the reader must have decided: waiting for more is no longer a
  // valid state.
  Check(reader.status() != RequestReader::Status::kNeedMore);
  if (reader.status() == RequestReader::Status::kComplete) {
    const auto& request = reader.request();
    Check(request.raw_http_command.size() <= limits.max_request_line_bytes);
    Check(request.raw_http_command.find_first_of("\r\n") == std::string::npos);
    Check(request.command == "GET" || request.command == "POST" || request.command == "HEAD");
    Check(request.body.size() <= limits.max_body_bytes);
    // Percent-decoding never makes a NUL byte.
    Check(request.document.find('\0') == std::string::npos ||
          request.raw_http_command.find('\0') != std::string::npos);
  }

  // The decoders get the whole input, including the byte that chose the piece size.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(PercentDecode(text).size() <= text.size());
  std::size_t items_bytes = 0;
  for (const auto& item : DecodeParams(text)) items_bytes += item.size();
  // Splitting drops the separators and decoding only shrinks: "a=1&b=2" is 7 bytes, its two items
  // 6.
  Check(items_bytes <= text.size());
  return 0;
}
