/*
 * Runs tables of raw request bytes through RequestReader and compares the resulting status and,
 * for accepted requests, the decoded fields. Bytes enter through Feed, FeedEnd tells the reader
 * that the client has closed, and request() is read once the status is kComplete. The accept,
 * refuse and limit tables run twice, whole and byte by byte, with a new reader each time, so the
 * result must not depend on how the bytes were split. PercentDecode and DecodeParams, the decoding
 * steps, are also tested directly.
 */
#include "command_server/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvent::command_server {
namespace {

using Status = RequestReader::Status;
using Items = std::vector<std::string>;

// Feeds the request whole, or one byte at a time as a slow client would send it.
Status Read(RequestReader& reader, std::string_view bytes, bool byte_by_byte, bool end) {
  if (byte_by_byte) {
    // The status after each byte is ignored and feeding goes on, so a reader that has finished or
    // refused must keep its status when more bytes come. In "bbEXTRA" with length 2 the request is
    // complete at the second b, and the five bytes after it change nothing.
    for (char c : bytes) reader.Feed(std::string_view(&c, 1));
  } else {
    reader.Feed(bytes);
  }
  // The close is reported after the last byte. Without it, the status reached so far is the
  // result.
  return end ? reader.FeedEnd() : reader.status();
}

struct FieldsCase {
  const char* comment;
  std::string bytes;
  // Needed by a POST with no usable length: its body has no other end than the close.
  bool client_closes;
  // In upper case, even when the client sent "get".
  std::string command;
  // Backslashes become slashes before percent escapes are decoded. So \ROOMCARD gives /ROOMCARD,
  // while the backslash that comes out of /%5C stays. A plus is not turned into a space here.
  std::string document;
  // Still encoded: the body comes first, then the query, joined by an ampersand when both are
  // present. Body "bb" and query "q" give "bb&q". This holds for any content type and for a GET
  // with a body.
  std::string unparsed_params;
  // Decoded items. The body counts here when its content type is exactly the form type, in any
  // letter case. With text/plain, body a=1 and query b=2 still give "a=1&b=2" in unparsed_params,
  // but just "b=2" here.
  Items params;
};

// The target is what lies between the first and the last space of the request line. "GET /a b
// HTTP/1.1" therefore asks for "/a b", and "GET /ROOMCARD", where the first space is also the
// last, has an empty target.
TEST(RequestReaderTest, FillsTheRequestFields) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const FieldsCase cases[] = {
      {"lower-case letters stay",
       "GET /roomcard HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/roomcard",
       "",
       {}},
      {"doubled slash stays",
       "GET //RoomCard HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "//RoomCard",
       "",
       {}},
      {"percent escape in the path",
       "GET /%52OOMCARD HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/ROOMCARD",
       "",
       {}},
      {"backslash", "GET \\ROOMCARD HTTP/1.1\r\n\r\n", false, "GET", "/ROOMCARD", "", {}},
      {"backslash before decoding", "GET /%5C HTTP/1.1\r\n\r\n", false, "GET", "/\\", "", {}},
      {"query is cut off",
       "GET /index.html?x=1 HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/index.html",
       "x=1",
       {"x=1"}},
      {"two items",
       "GET /ROOMCARD?a=1&b=2 HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/ROOMCARD",
       "a=1&b=2",
       {"a=1", "b=2"}},
      {"trailing ampersand",
       "GET /x?a=1& HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/x",
       "a=1&",
       {"a=1", ""}},
      {"plus stays in the path only",
       "GET /a+b%20c?x=a+b%20c HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/a+b c",
       "x=a+b%20c",
       {"x=a b c"}},
      {"cut at the first question mark",
       "GET /p?a?b HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/p",
       "a?b",
       {"a?b"}},
      {"form body",
       "POST /x?b=2 HTTP/1.1\r\n" + form + "Content-Length: 3\r\n\r\na=1",
       false,
       "POST",
       "/x",
       "a=1&b=2",
       {"a=1", "b=2"}},
      {"form type in other case",
       "POST /x?b=2 HTTP/1.1\r\ncontent-type: Application/X-WWW-Form-URLEncoded\r\ncontent-length: "
       "3\r\n\r\na=1",
       false,
       "POST",
       "/x",
       "a=1&b=2",
       {"a=1", "b=2"}},
      {"other content type",
       "POST /x?b=2 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1",
       false,
       "POST",
       "/x",
       "a=1&b=2",
       {"b=2"}},
      {"form type with parameters is another type",
       "POST /x?b=2 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
       "charset=UTF-8\r\nContent-Length: 3\r\n\r\na=1",
       false,
       "POST",
       "/x",
       "a=1&b=2",
       {"b=2"}},
      {"POST body until the client closes",
       "POST /x HTTP/1.1\r\n" + form + "\r\na=1&c=%41",
       true,
       "POST",
       "/x",
       "a=1&c=%41",
       {"a=1", "c=A"}},
      {"POST with length 0",
       "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       false,
       "POST",
       "/x",
       "",
       {}},
      {"GET body by length",
       "GET /x?q HTTP/1.1\r\nContent-Length: 2\r\n\r\nbb",
       false,
       "GET",
       "/x",
       "bb&q",
       {"q"}},
      {"bytes after the body are ignored",
       "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nbbEXTRA",
       false,
       "POST",
       "/x",
       "bb",
       {}},
      {"lower-case method", "get /ROOMCARD HTTP/1.1\r\n\r\n", false, "GET", "/ROOMCARD", "", {}},
      {"HEAD", "HEAD /index.html HTTP/1.1\r\n\r\n", false, "HEAD", "/index.html", "", {}},
      {"single space: empty target", "GET /ROOMCARD\r\n\r\n", false, "GET", "", "", {}},
      {"asterisk", "GET * HTTP/1.1\r\n\r\n", false, "GET", "*", "", {}},
      {"LF alone ends lines", "GET /a?b HTTP/1.0\nHost: h\n\n", false, "GET", "/a", "b", {"b"}},
      {"target between first and last space",
       "GET /a b HTTP/1.1\r\n\r\n",
       false,
       "GET",
       "/a b",
       "",
       {}},
      {"header value blanks are trimmed",
       "POST /x HTTP/1.1\r\nContent-Length: \t2 \r\n\r\nab",
       false,
       "POST",
       "/x",
       "ab",
       {}},
      {"same length twice",
       "POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       false,
       "POST",
       "/x",
       "ab",
       {}},
      // No usable length: a POST's body runs to the close, other requests have none.
      {"POST, length not a number",
       "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\na=1\r\nb=2",
       true,
       "POST",
       "/x",
       "a=1\r\nb=2",
       {}},
      {"POST, negative length",
       "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\nab",
       true,
       "POST",
       "/x",
       "ab",
       {}},
      {"POST, empty length",
       "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\nab",
       true,
       "POST",
       "/x",
       "ab",
       {}},
      {"POST, the same unusable length twice",
       "POST /x HTTP/1.1\r\nContent-Length: +2\r\nContent-Length: +2\r\n\r\nab",
       true,
       "POST",
       "/x",
       "ab",
       {}},
      {"GET, length not a number",
       "GET /ROOMCARD?q HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       false,
       "GET",
       "/ROOMCARD",
       "q",
       {"q"}},
      {"HEAD, negative length",
       "HEAD /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       false,
       "HEAD",
       "/x",
       "",
       {}},
  };
  for (const auto& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.comment) + (byte_by_byte ? " (byte by byte)" : " (whole)"));
      RequestReader reader;
      // The fields are compared for a complete request only, so a wrong status ends the test here.
      // Later cases then do not run.
      ASSERT_EQ(Read(reader, c.bytes, byte_by_byte, c.client_closes), Status::kComplete);
      const RequestInfo& request = reader.request();
      // The request line without its line end and otherwise untouched, so a lower-case method
      // stays lower-case here.
      EXPECT_EQ(request.raw_http_command, c.bytes.substr(0, c.bytes.find_first_of("\r\n")));
      EXPECT_EQ(request.command, c.command);
      EXPECT_EQ(request.document, c.document);
      EXPECT_EQ(request.unparsed_params, c.unparsed_params);
      EXPECT_EQ(request.params, c.params);
    }
  }
}

struct RefusedCase {
  const char* comment;
  std::string bytes;
  // A cut-off request is an error only once the client has closed. Until then the reader waits, as
  // WaitsForTheRestOfARequest shows.
  bool client_closes;
  // kOtherMethod means that the request line could be split but its method is not GET, POST or
  // HEAD. It is reached at the end of that line, before any header, as the PUT case shows.
  // kCannotRead covers broken syntax, conflicting lengths and an early close.
  Status status;
};

TEST(RequestReaderTest, RefusesWhatItCannotRead) {
  // Two details are easy to break. A leading space leaves an empty method, which counts as another
  // method, while a line without a space cannot be read at all. A usable length next to an
  // unusable one is refused in either order, and for GET as well as POST, although either one
  // alone, or the same one twice, is accepted.
  const RefusedCase cases[] = {
      {"PUT, before its headers", "PUT /ROOMCARD HTTP/1.1\r\n", false, Status::kOtherMethod},
      {"DELETE", "DELETE /ROOMCARD HTTP/1.1\r\n\r\n", false, Status::kOtherMethod},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", false, Status::kOtherMethod},
      {"leading space: empty method", " GET / HTTP/1.1\r\n\r\n", false, Status::kOtherMethod},
      {"no space at all", "GET\r\n\r\n", false, Status::kCannotRead},
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", false, Status::kCannotRead},
      {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\n\r\n", false, Status::kCannotRead},
      {"two CRs before LF", "GET / HTTP/1.1\r\r\n\r\n", false, Status::kCannotRead},
      {"bare CR in a header", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false, Status::kCannotRead},
      {"CR alone as the empty line", "GET / HTTP/1.1\r\n\r", true, Status::kCannotRead},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false, Status::kCannotRead},
      {"header with empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", false, Status::kCannotRead},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", false, Status::kCannotRead},
      {"folded header line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", false, Status::kCannotRead},
      {"a length and an unusable one",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: abc\r\n\r\nab", true,
       Status::kCannotRead},
      {"an unusable length and a length",
       "GET / HTTP/1.1\r\nContent-Length: -2\r\nContent-Length: 2\r\n\r\nab", false,
       Status::kCannotRead},
      {"length beyond any integer",
       "POST / HTTP/1.1\r\nContent-Length: 999999999999999999999999999999\r\n\r\n", false,
       Status::kCannotRead},
      {"two different lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       Status::kCannotRead},
      {"closed inside the headers", "GET / HTTP/1.1\r\nHost: h\r\n", true, Status::kCannotRead},
      {"closed inside the request line", "GET / HT", true, Status::kCannotRead},
      {"closed before the whole body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true,
       Status::kCannotRead},
      {"closed without a byte", "", true, Status::kCannotRead},
  };
  for (const auto& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.comment) + (byte_by_byte ? " (byte by byte)" : " (whole)"));
      RequestReader reader;
      // No fields are read afterwards, so EXPECT is enough and the remaining cases still run.
      EXPECT_EQ(Read(reader, c.bytes, byte_by_byte, c.client_closes), c.status);
    }
  }
}

TEST(RequestReaderTest, WaitsForTheRestOfARequest) {
  // The second request lacks just the line feed of its empty line. The last two are POSTs without
  // a usable length, which cannot complete by feeding alone, however much body has arrived.
  for (std::string_view bytes :
       {"GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", "POST / HTTP/1.1\r\n\r\nbody so far",
        "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nbody so far"}) {
    SCOPED_TRACE(bytes);
    RequestReader reader;
    EXPECT_EQ(reader.Feed(bytes), Status::kNeedMore);
  }
}

struct LimitCase {
  const char* comment;
  std::string bytes;
  bool client_closes;
  Status status;
};

TEST(RequestReaderTest, HoldsToItsLimits) {
  // Small enough to count by hand. Line limits leave out the line end: "GET /abcd HTTP/1" is
  // exactly 16 bytes. The empty line that closes the headers does not count as a header line.
  const RequestLimits limits{.max_request_line_bytes = 16,
                             .max_header_line_bytes = 24,
                             .max_header_lines = 2,
                             .max_body_bytes = 4};
  // In the long A: headers each digit is the last digit of its own offset, so the line ending in
  // offset 23 has 24 bytes. "Content-Length: 99999999" also has 24 bytes, so it passes the header
  // limit and is refused for the body limit. A stated length over the limit is refused before any
  // body arrives, an unsized body at its fifth byte.
  const LimitCase cases[] = {
      {"request line at its limit", "GET /abcd HTTP/1\r\n\r\n", false, Status::kComplete},
      {"request line over", "GET /abcde HTTP/1\r\n\r\n", false, Status::kCannotRead},
      {"request line over, LF alone", "GET /abcde HTTP/1\n\n", false, Status::kCannotRead},
      {"request line over, no end yet", "GET /abcdefghijklmnop", false, Status::kCannotRead},
      {"header line at its limit", "GET / H\r\nA: 345678901234567890123\r\n\r\n", false,
       Status::kComplete},
      {"header line over", "GET / H\r\nA: 3456789012345678901234\r\n\r\n", false,
       Status::kCannotRead},
      {"header lines at their limit", "GET / H\r\nA: 1\r\nB: 2\r\n\r\n", false, Status::kComplete},
      {"header lines over", "GET / H\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, Status::kCannotRead},
      {"length at the body limit", "POST / H\r\nContent-Length: 4\r\n\r\nabcd", false,
       Status::kComplete},
      {"length over the body limit", "POST / H\r\nContent-Length: 5\r\n\r\n", false,
       Status::kCannotRead},
      {"length of many digits", "POST / H\r\nContent-Length: 00000004\r\n\r\nabcd", false,
       Status::kComplete},
      {"length over, many digits", "POST / H\r\nContent-Length: 99999999\r\n\r\n", false,
       Status::kCannotRead},
      {"unsized body at the limit", "POST / H\r\n\r\nabcd", true, Status::kComplete},
      {"unsized body over the limit", "POST / H\r\n\r\nabcde", false, Status::kCannotRead},
      {"unusable length, body at the limit", "POST / H\r\nContent-Length: x\r\n\r\nabcd", true,
       Status::kComplete},
      {"unusable length, body over the limit", "POST / H\r\nContent-Length: x\r\n\r\nabcde", false,
       Status::kCannotRead},
  };
  for (const auto& c : cases) {
    // Feeding by bytes tests the edge of the line limits. After the carriage return of a 16-byte
    // request line, 17 bytes have arrived and the line feed is still to come, yet the line must
    // not be refused.
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.comment) + (byte_by_byte ? " (byte by byte)" : " (whole)"));
      RequestReader reader(limits);
      EXPECT_EQ(Read(reader, c.bytes, byte_by_byte, c.client_closes), c.status);
    }
  }
}

TEST(PercentDecodeTest, DecodesAsTheServerDoes) {
  // A percent sign takes up to two following characters with it. If they are not hex digits, or
  // their value is zero, nothing is added: "%zzb" gives "b". In "%%41" the escape takes "%4",
  // which is dropped, and "1" remains. A single digit at the end counts by itself, so "a%4" ends
  // in byte 4. Decoding runs once: "%2541" gives "%41", not "A". A plus is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"%41", "A"}, {"%4a%4A", "JJ"}, {"%ff", "\xff"}, {"%2541", "%41"},   {"a%4", "a\x04"},
      {"a%", "a"},  {"%zzb", "b"},    {"%4Gb", "b"},   {"%G4b", "b"},      {"%00b", "b"},
      {"%0", ""},   {"+%2B", "++"},   {"%%41", "1"},   {"plain", "plain"}, {"", ""},
  };
  for (const auto& [encoded, decoded] : cases) {
    EXPECT_EQ(PercentDecode(encoded), decoded) << encoded;
  }
}

TEST(DecodeParamsTest, CutsAtEveryAmpersand) {
  // The text is cut before it is decoded, so the ampersand from %26 stays inside its item. A plus
  // becomes a space before the escapes are decoded, so the plus from %2B survives: "k=%2B%26"
  // gives "k=+&". Two ampersands make three items, empty ones included, but an empty text makes
  // none.
  const std::pair<std::string, Items> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"&", {"", ""}},
      {"a=1&", {"a=1", ""}},
      {"a=1&&b", {"a=1", "", "b"}},
      {"x=a+b%20c", {"x=a b c"}},
      {"k=%2B%26", {"k=+&"}},
  };
  for (const auto& [source, items] : cases) {
    EXPECT_EQ(DecodeParams(source), items) << source;
  }
}

}  // namespace
}  // namespace corvent::command_server
