/*
 * Checks the parser and the serializer on strings alone, first with chosen cases and then with
 * random bytes. The chosen cases fix each line rule and the exact output layout. The random ones
 * check what must hold for any input: writing a parsed document and parsing it again loses
 * nothing. Documents are flattened to plain pairs before they are compared.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "settings/ini_file_storage.h"

namespace corvent::settings {
namespace {

using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// IniSection has no equality operator; pairs of strings and vectors have one, and the test library
// can print them when they differ.
Sections Flatten(const IniDocument& document) {
  Sections sections;
  for (const IniSection& section : document) sections.emplace_back(section.name, section.lines);
  return sections;
}

using namespace std::string_literals;  // the cases hold zero bytes

struct ParseCase {
  std::string bytes;
  Sections expected;
  const char* comment;
};

TEST(ParseIniDocument, FollowsTheLineRules) {
  // Only the outer brackets count, so "[a]b]" names the section "a]b", while "[x" and "x]" are
  // ordinary entries. The cases with a zero byte need the `s` suffix, or the string would end
  // there.
  const ParseCase cases[] = {
      {"", {}, "empty file"},
      {"a=1\nb\n[s]\nk=v\n", {{"s", {"k=v"}}}, "lines before the first section"},
      {"[s]\r\nk=v\r\nx=y", {{"s", {"k=v", "x=y"}}}, "CR LF, last line unended"},
      {"[s]\rk=v\rx", {{"s", {"k=v", "x"}}}, "lone CR"},
      {"[s]\n\r k\n", {{"s", {" k"}}}, "LF then CR is two line ends"},
      {"[s]\r\r\nk\r", {{"s", {"k"}}}, "CR then CR LF"},
      {";c\n[s]\n;x=1\n k;\n\n\n", {{"s", {" k;"}}}, "comments and blank lines"},
      {"[s]\n [t]\n ;c\n\t\n", {{"s", {" [t]", " ;c", "\t"}}}, "leading blanks are not trimmed"},
      {"[s]\n k = \"v\" \t\n", {{"s", {" k = \"v\" \t"}}}, "entry lines stay unsplit"},
      {"[s]\nk=v\0[t]\nz"s, {{"s", {"k=v"}}}, "zero byte ends the text"},
      {"\0[s]\n"s, {}, "zero byte first"},
      {"[]\n[\n[a]b]\n[x\nx]\n", {{"", {"["}}, {"a]b", {"[x", "x]"}}}, "bracket shapes"},
      {"[s]\na\n[t]\n[s]\nb", {{"s", {"a"}}, {"t", {}}, {"s", {"b"}}}, "duplicate sections"},
      {"[\xA4\xE5]\n\xFF=\x80\x01\n",
       {{"\xA4\xE5", {"\xFF=\x80\x01"}}},
       "bytes that are not ASCII"},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Flatten(ParseIniDocument(c.bytes)), c.expected) << c.comment;
  }
}

TEST(SerializeIniDocument, WritesSectionsWithOneEmptyLineEach) {
  EXPECT_EQ(SerializeIniDocument({}), "");
  EXPECT_EQ(SerializeIniDocument({{"s", {}}}), "[s]\r\n\r\n");
  // Sections with the same name stay apart and in order, and blanks around an entry survive.
  EXPECT_EQ(SerializeIniDocument({{"a", {"k=v", " x "}}, {"a", {}}, {"", {"\xFF"}}}),
            "[a]\r\nk=v\r\n x \r\n\r\n[a]\r\n\r\n[]\r\n\xFF\r\n\r\n");
}

// Any bytes parse, and what is written reads back as the same document.
TEST(ParseIniDocument, IsTotalAndStableOverArbitraryBytes) {
  // Few characters, mostly those the parser treats specially, so short strings often hit line
  // ends, brackets and zero bytes in odd combinations.
  const std::string alphabet = "[];=ab \t\r\n\xFF"s + '\0';
  // A fixed seed, so a failing round fails again on the next run.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> length(0, 80);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(length(random), ' ');
    for (char& byte : bytes) byte = alphabet[pick(random)];
    const IniDocument document = ParseIniDocument(bytes);
    const std::string written = SerializeIniDocument(document);
    // The first writing may change the bytes, as it drops comments and unifies line ends, so
    // documents are compared here. From then on the text itself must stay the same.
    ASSERT_EQ(Flatten(ParseIniDocument(written)), Flatten(document))
        << testing::PrintToString(bytes);
    ASSERT_EQ(SerializeIniDocument(ParseIniDocument(written)), written);
  }
}

}  // namespace
}  // namespace corvent::settings
