// SPDX-License-Identifier: MIT
// Tests of the ntp.hosts reader: the file read, UTF-8 checking, line splitting, the
// entry rule and the check of entries that cannot work, the built-in server names
// and the NTS entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "clock/server_list.h"
#include "netclock/server_list.h"
#include "tests/support/text.h"
#include "tests/unit/platform/storage_test_support.h"

namespace {

using netclock::clock::builtInServerNames;
using netclock::clock::decodeServerList;
using netclock::clock::isServerEntry;
using Lines = std::vector<std::string>;

// Feeds the server list reader with text, single entries and real files, and checks what it takes,
// what it refuses and the words it gives for a refusal. Text is first checked as UTF-8 and split
// into lines; the entry rule then picks the lines that name a server, and a further check says why
// an entry cannot work. The tables follow those stages in turn, and the later tests run them
// together through files and the public check. This helper passes the bytes on unchanged, so an
// empty optional means the text was refused.
std::optional<Lines> decode(std::string_view text) {
  return decodeServerList(
      std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// Splitting and the entry rule together, for text known to be valid: value() throws on a refused
// text, which fails the test.
Lines entries(std::string_view text) {
  Lines result;
  const Lines lines = decode(text).value();
  for (const auto& line : lines) {
    if (isServerEntry(line)) result.push_back(line);
  }
  return result;
}

struct SplitCase {
  const char* name;
  // A view with an explicit length where the text holds a NUL, since a plain literal would end
  // there.
  std::string_view text;
  Lines lines;
};

class ServerListSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(ServerListSplit, GivesEveryLineInOrder) {
  // The optional is compared with the lines directly, so a refused text fails as well as a wrong
  // split.
  EXPECT_EQ(decode(GetParam().text), GetParam().lines);
}

// Each separator ends a line, so n of them give n + 1 lines. CR and LF count one by one: the two
// pairs in "a.example\r\nb.example\r\n" are four separators and give five lines, three of them
// empty.
INSTANTIATE_TEST_SUITE_P(
    Files, ServerListSplit,
    testing::Values(
        SplitCase{
            "FiveLines",
            "# local servers\n ntp.example.net\n\ntime.example.org\ntime.example.org",
            {"# local servers", " ntp.example.net", "", "time.example.org", "time.example.org"}},
        SplitCase{"CrLfLeavesEmptyLines",
                  "a.example\r\nb.example\r\n",
                  {"a.example", "", "b.example", "", ""}},
        SplitCase{"TrailingSpaceKept", "host.example \n", {"host.example ", ""}},
        SplitCase{"TabKept", "\thost.example", {"\thost.example"}},
        SplitCase{"EmptyFileIsOneEmptyLine", "", {""}},
        SplitCase{"OnlySeparators", "\n\n", {"", "", ""}},
        SplitCase{"NulIsText", std::string_view("a\0b", 3), {std::string("a\0b", 3)}},
        SplitCase{"MultibyteKept",
                  "h\xC3\xA9te.example \xF0\x9F\x95\x90",
                  {"h\xC3\xA9te.example \xF0\x9F\x95\x90"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SeparatorCase {
  const char* name;
  std::string_view separator;
  bool splits;
};

class ServerListSeparator : public testing::TestWithParam<SeparatorCase> {};

TEST_P(ServerListSeparator, SplitsOnlyAtNewlineCharacters) {
  // When the character does not split, the whole text must come back as one line with the
  // character still in it.
  const std::string text = netclock::test::joined("a", GetParam().separator, "b");
  const Lines expected = GetParam().splits ? Lines{"a", "b"} : Lines{text};
  EXPECT_EQ(decode(text), expected);
}

// U+0084, U+2027 and U+202A stand right beside the separators U+0085, U+2028 and U+2029 and share
// their leading bytes, so a splitter that looked only at those bytes would fail here.
INSTANTIATE_TEST_SUITE_P(Characters, ServerListSeparator,
                         testing::Values(SeparatorCase{"LineFeed", "\n", true},
                                         SeparatorCase{"LineTabulation", "\x0B", true},
                                         SeparatorCase{"FormFeed", "\x0C", true},
                                         SeparatorCase{"CarriageReturn", "\r", true},
                                         SeparatorCase{"NextLine", "\xC2\x85", true},
                                         SeparatorCase{"LineSeparator", "\xE2\x80\xA8", true},
                                         SeparatorCase{"ParagraphSeparator", "\xE2\x80\xA9", true},
                                         SeparatorCase{"Tab", "\t", false},
                                         SeparatorCase{"RecordSeparator", "\x1E", false},
                                         SeparatorCase{"U0084", "\xC2\x84", false},
                                         SeparatorCase{"U2027", "\xE2\x80\xA7", false},
                                         SeparatorCase{"U202A", "\xE2\x80\xAA", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ValidityCase {
  const char* name;
  std::string_view bytes;
  bool valid;
};

class ServerListUtf8 : public testing::TestWithParam<ValidityCase> {};

TEST_P(ServerListUtf8, AcceptsOnlyStrictUtf8) {
  // The bytes stand between valid text and a newline: one bad sequence must refuse the whole text,
  // not just its line.
  const std::string text = "pool.example\n" + std::string(GetParam().bytes) + "\n";
  EXPECT_EQ(decode(text).has_value(), GetParam().valid);
}

// The cases sit on both sides of each limit. C2 80 is the smallest two-byte form, while C0 AE
// would spell "." in two bytes where one is enough. ED 9F BF is the last code before the
// surrogates and ED A0 80 the first surrogate; F4 8F BF BF is U+10FFFF and F4 90 80 80 one past
// it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ServerListUtf8,
    testing::Values(ValidityCase{"Ascii", "x", true},
                    ValidityCase{"TwoByteSmallest", "\xC2\x80", true},
                    ValidityCase{"ThreeByteSmallest", "\xE0\xA0\x80", true},
                    ValidityCase{"BeforeSurrogates", "\xED\x9F\xBF", true},
                    ValidityCase{"AfterSurrogates", "\xEE\x80\x80", true},
                    ValidityCase{"UFFFF", "\xEF\xBF\xBF", true},
                    ValidityCase{"FourByteSmallest", "\xF0\x90\x80\x80", true},
                    ValidityCase{"U10FFFF", "\xF4\x8F\xBF\xBF", true},
                    ValidityCase{"OverlongTwoByte", "\xC0\xAE", false},
                    ValidityCase{"OverlongC1", "\xC1\xBF", false},
                    ValidityCase{"OverlongThreeByte", "\xE0\x9F\xBF", false},
                    ValidityCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", false},
                    ValidityCase{"HighSurrogate", "\xED\xA0\x80", false},
                    ValidityCase{"LowSurrogate", "\xED\xBF\xBF", false},
                    ValidityCase{"AboveU10FFFF", "\xF4\x90\x80\x80", false},
                    ValidityCase{"LeadF5", "\xF5\x80\x80\x80", false},
                    ValidityCase{"LeadFF", "\xFF", false},
                    ValidityCase{"LoneContinuation", "\x80", false},
                    ValidityCase{"MissingContinuation", "\xC3(", false},
                    ValidityCase{"TruncatedThreeByte", "\xE2\x80", false},
                    ValidityCase{"SeparatorInsideSequence", "\xE2\n\xA8", false}),
    [](const auto& info) { return std::string(info.param.name); });

// In the table a newline follows each cut sequence; here the text itself ends, so the decoder must
// notice the missing bytes without reading beyond the last one.
TEST(ServerList, TruncatedSequenceAtTheEndIsInvalid) {
  EXPECT_FALSE(decode("pool.example\xE2\x80").has_value());
  EXPECT_FALSE(decode("\xF0\x9F\x95").has_value());
}

struct EntryCase {
  const char* name;
  std::string_view line;
  bool entry;
};

class ServerEntry : public testing::TestWithParam<EntryCase> {};

// Only the start of the line decides: nothing, a space or "#" makes it no entry. A leading tab, a
// trailing comment or a trailing space leaves it an entry, kept as written.
TEST_P(ServerEntry, SkipsEmptySpaceAndCommentLines) {
  EXPECT_EQ(isServerEntry(GetParam().line), GetParam().entry) << '"' << GetParam().line << '"';
}

INSTANTIATE_TEST_SUITE_P(Lines, ServerEntry,
                         testing::Values(EntryCase{"Empty", "", false},
                                         EntryCase{"LeadingSpace", " pool.example", false},
                                         EntryCase{"Comment", "#pool.example", false},
                                         EntryCase{"LeadingTab", "\tpool.example", true},
                                         EntryCase{"Name", "pool.example", true},
                                         EntryCase{"TrailingComment", "pool.example # note", true},
                                         EntryCase{"TrailingSpace", "pool.example ", true},
                                         EntryCase{"NonAscii", "\xC3\xA9.example", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Of the five lines the comment, the indented name and the empty one drop out; the repeated name
// stays twice, as the reader does not merge duplicates.
TEST(ServerList, FiveLineFileNamesTheHostTwice) {
  EXPECT_EQ(entries("# local servers\n ntp.example.net\n\ntime.example.org\ntime.example.org"),
            (Lines{"time.example.org", "time.example.org"}));
}

// The empty lines between CR and LF fall to the entry rule, so no name carries a stray CR.
TEST(ServerList, CrLfFileGivesNamesUnchanged) {
  EXPECT_EQ(entries("a.example\r\nb.example\r\n"), (Lines{"a.example", "b.example"}));
}

TEST(ServerList, EmptyFileHasNoEntry) {
  EXPECT_TRUE(entries("").empty());
}

TEST(BuiltInServers, AreTheNinePoolNamesInOrder) {
  const std::vector<std::string_view> expected{"pool.ntp.org",
                                               "uk.pool.ntp.org",
                                               "us.pool.ntp.org",
                                               "asia.pool.ntp.org",
                                               "europe.pool.ntp.org",
                                               "north-america.pool.ntp.org",
                                               "south-america.pool.ntp.org",
                                               "oceania.pool.ntp.org",
                                               "africa.pool.ntp.org"};
  const auto& names = builtInServerNames();
  // The whole sequence is compared, so a name missing, added or moved fails.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

// "nts:" lines and NTS settings: NAME, NAME:PORT, bracketed IPv6, and what is refused.
// A host name of that many bytes, in labels of at most 63.
std::string longName(std::size_t bytes) {
  // Each 64th character is a dot, so labels are 63 letters long. 253 bytes make three full labels
  // with their dots, 192 bytes, and a last label of 61; 254 only lengthens that to 62, so the name
  // is refused for its total length and not for a label.
  std::string name;
  while (name.size() < bytes) name += name.size() % 64 == 63 ? '.' : 'a';
  return name;
}

TEST(NtsEndpoint, ParsesNamesPortsAndBracketedIpv6) {
  using netclock::clock::NtsEndpoint;
  using netclock::clock::parseNtsEndpoint;
  struct Case {
    std::string text;
    std::optional<NtsEndpoint> expected;
  };
  // Without a port the result takes 4460. An IPv6 address needs brackets, because its own colons
  // could not be told from the one before a port; a name in brackets is refused. Ports run from 1
  // to 65535, so 0 and 65536 fail.
  const Case cases[] = {
      {"time.example", NtsEndpoint{"time.example", 4460}},
      {"time.example:4461", NtsEndpoint{"time.example", 4461}},
      {"127.0.0.1", NtsEndpoint{"127.0.0.1", 4460}},
      {"[::1]", NtsEndpoint{"::1", 4460}},
      {"[2001:db8::1]:123", NtsEndpoint{"2001:db8::1", 123}},
      {"", std::nullopt},
      {":4460", std::nullopt},
      {"time.example:", std::nullopt},
      {"time.example:0", std::nullopt},
      {"time.example:65536", std::nullopt},
      {"time.example:44x", std::nullopt},
      {"::1", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]4460", std::nullopt},
      {"[]:4460", std::nullopt},
      {"time example", std::nullopt},
      {"time-1.example", NtsEndpoint{"time-1.example", 4460}},
      {"[192.0.2.1]:4461", NtsEndpoint{"192.0.2.1", 4461}},
      {"[time.example]", std::nullopt},
      {"a\n", std::nullopt},
      {"a\x01", std::nullopt},
      {"\x7f", std::nullopt},
      {"a\t", std::nullopt},
      {"time_1.example", std::nullopt},
      {"t\xC3\xA9l\xC3\xA9.example", std::nullopt},
      {longName(253), NtsEndpoint{longName(253), 4460}},
      {longName(254), std::nullopt},
      {longName(100'000), std::nullopt},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that words left from an earlier refusal cannot pass for this one's.
    std::string_view problem;
    EXPECT_EQ(parseNtsEndpoint(c.text, &problem), c.expected) << c.text;
    // A reason is given exactly when the parse fails, and the public function must give the same
    // words.
    EXPECT_EQ(problem.empty(), c.expected.has_value()) << c.text << ": " << problem;
    EXPECT_EQ(netclock::ntsServerProblem(c.text), std::string(problem)) << c.text;
  }
  EXPECT_TRUE(netclock::clock::isNtsEntry("nts:time.example"));
  EXPECT_FALSE(netclock::clock::isNtsEntry("time.example"));
  // The prefix counts only at the very start of the line.
  EXPECT_FALSE(netclock::clock::isNtsEntry(" nts:time.example"));
}

// Entries that the resolver can never find: each is still used whole, but says why.
TEST(EntryProblem, NamesWhatMakesAnEntryUnusable) {
  struct Case {
    std::string_view entry;
    std::string_view problem;  // a part of the phrase; empty for an entry that may work
  };
  // A scoped address depends on the machine: "lo" must exist as an interface, while the made-up
  // name must not. "nts:::1" is the prefix followed by "::1", which still needs its brackets.
  const Case cases[] = {
      {"time.example", ""},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"fe80::61%lo", ""},
      {"fe80::61%nosuchlink0", "network interface"},
      {"nts:time.example:4461", ""},
      {"::1   ", "ends in white space"},
      {"127.0.0.1 # comment", "holds white space"},
      {"\ttime.example", "holds white space"},
      {"127.0.0.1:123", "names a port"},
      {"[::1]", "brackets"},
      {"2001:db8::g", "not an IPv6 address"},
      {std::string_view("a\0b", 3), "control character"},
      {"nts:", "the server name is missing"},
      {"nts:time.example:99999", "the port is not a number from 1 to 65535"},
      {"nts:::1", "in brackets"},
  };
  for (const Case& c : cases) {
    const auto problem = netclock::clock::entryProblem(c.entry);
    // An entry that may work needs its own branch: searching for an empty phrase succeeds in any
    // text, so the check below would accept every problem.
    if (c.problem.empty()) {
      EXPECT_EQ(problem, std::nullopt) << c.entry;
    } else {
      ASSERT_TRUE(problem.has_value()) << c.entry;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << c.entry << ": " << *problem;
    }
  }
  // The limit on the length of a name holds for plain entries too: 254 bytes are refused and 253
  // pass.
  EXPECT_TRUE(netclock::clock::entryProblem(std::string(254, 'a')).has_value());
  EXPECT_FALSE(netclock::clock::entryProblem(std::string(253, 'a')).has_value());
}

class ServerListFileTest : public testing::Test {
 protected:
  std::string write(const std::string& name, std::string_view contents) {
    const std::string path = temp.path() + "/" + name;
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    // Binary mode keeps the CR, LF and other bytes exactly as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  netclock::test::TempDir temp;
};

TEST_F(ServerListFileTest, SkipsALeadingByteOrderMarkAndNumbersLinesAsAnEditorDoes) {
  const auto file = netclock::clock::readServerListFile(
      write("bom", "\xEF\xBB\xBFtime.example\r\n# two\r\n\xEF\xBB\xBFthree\n"));
  ASSERT_TRUE(file.has_value());
  // Only the mark at the start is one: a later one is text of its line.
  EXPECT_EQ(file->lines, (Lines{"time.example", "", "# two", "", "\xEF\xBB\xBFthree", ""}));
  // A CR followed by LF moves the number on once, at the CR. The empty line between them already
  // has the next number: "time.example" is 1, the empty line after it 2, and "# two" also 2.
  EXPECT_EQ(file->lineNumbers, (std::vector<std::size_t>{1, 2, 2, 3, 3, 4}));
}

TEST_F(ServerListFileTest, RefusesWhatIsNoRegularFileOfAtMostOneMebibyte) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a reader
  // that does not guard against this would hang the test.
  const std::string fifo = temp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Exactly the largest size allowed, in plain ASCII so that only the length can matter; the
  // "over" case adds a single byte.
  const std::string limit(netclock::clock::kMaxServerListBytes, '#');
  EXPECT_TRUE(netclock::clock::readServerListFile(write("limit", limit)).has_value());
  struct Case {
    std::string path;
    std::string why;
  };
  // /dev/zero would never end if it were read, so the kind of file has to be settled before its
  // contents. The last reason is the system's own text for a missing file.
  const Case cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {temp.path(), "not a regular file"},
      {write("over", limit + "\n"), "larger than 1048576 bytes"},
      {write("latin1", "caf\xE9.example\n"), "not valid UTF-8"},
      {temp.path() + "/missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(netclock::clock::readServerListFile(c.path, &why), std::nullopt) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
    // The public check must refuse the same paths and pass on the same words.
    const netclock::ServerListCheck check = netclock::checkServerList(c.path);
    EXPECT_FALSE(check.readable) << c.path;
    EXPECT_EQ(check.error, c.why) << c.path;
  }
}

TEST_F(ServerListFileTest, CheckWarnsOfEachUnusableEntryWithItsLine) {
  const netclock::ServerListCheck check = netclock::checkServerList(
      write("hosts", "# servers\r\n::1   \r\ntime.example\r\n\r\n127.0.0.1:123\r\nnts:\r\n"));
  ASSERT_TRUE(check.readable) << check.error;
  EXPECT_EQ(check.entries, 4u);
  // The count is asserted because the loop below indexes three warnings.
  ASSERT_EQ(check.warnings.size(), 3u);
  const std::pair<std::size_t, std::string> expected[] = {
      {2, "::1   "}, {5, "127.0.0.1:123"}, {6, "nts:"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(check.warnings[i].line, expected[i].first) << i;
    // The text is the entry as written, its trailing spaces included, since they are what is wrong
    // with the first.
    EXPECT_EQ(check.warnings[i].text, expected[i].second) << i;
    EXPECT_FALSE(check.warnings[i].problem.empty()) << i;
  }
}

// Entries held in memory are checked as a file's lines are, numbered by their place.
TEST(ServerEntriesCheck, WarnsOfEachUnusableEntryWithItsPlace) {
  // Places count from 1 and the empty string takes one too, so "[::1]" is at place 4 although it
  // is only the third entry.
  const netclock::ServerListCheck check = netclock::checkServerList(
      std::vector<std::string>{"time.example", "127.0.0.1:123", "", "[::1]", "nts:a.example"});
  EXPECT_TRUE(check.readable);
  EXPECT_EQ(check.entries, 4u) << "the empty entry is none";
  ASSERT_EQ(check.warnings.size(), 2u);
  EXPECT_EQ(check.warnings[0].line, 2u);
  EXPECT_EQ(check.warnings[0].problem, "names a port, which a server list cannot give");
  EXPECT_EQ(check.warnings[1].line, 4u);
  EXPECT_EQ(check.warnings[1].problem, "holds brackets: an address is written without them");
}

// Names that failed alike are listed together, three at most, with the resolver's words.
TEST(FailedLookupsText, GroupsTheNamesByTheResolversWords) {
  using netclock::NameLookup;
  const std::string down = "Temporary failure in name resolution";
  const std::string unknown = "Name or service not known";
  // Groups come in the order of their first failed name, and a lookup that found an address is
  // left out. In the six-name case a, c, d, e and f fail alike: three are named and "2 other
  // names" stands for e and f, then b follows after a semicolon. One left over reads "1 other
  // name". With no words from the resolver the text says "no address".
  const struct {
    std::vector<NameLookup> lookups;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{"a.example", {"192.0.2.1"}, ""}}, ""},
      {{{"a.example", {}, unknown}}, "a.example: " + unknown},
      {{{"a.example", {}, down}, {"b.example", {"192.0.2.2"}, ""}, {"c.example", {}, down}},
       "a.example and c.example: " + down},
      {{{"a", {}, down},
        {"b", {}, unknown},
        {"c", {}, down},
        {"d", {}, down},
        {"e", {}, down},
        {"f", {}, down}},
       "a, c, d and 2 other names: " + down + "; b: " + unknown},
      {{{"a", {}, down}, {"b", {}, down}, {"c", {}, down}, {"d", {}, down}},
       "a, b, c and 1 other name: " + down},
      {{{"a.example", {}, ""}}, "a.example: no address"},
  };
  for (const auto& c : cases) EXPECT_EQ(netclock::failedLookupsText(c.lookups), c.text);
}

}  // namespace
