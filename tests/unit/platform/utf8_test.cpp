// SPDX-License-Identifier: MIT
// Tests of the strict UTF-8 check used for record keys and UUID texts.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using netclock::platform::isValidUtf8;
using namespace std::string_view_literals;

// One table drives the whole test: each row pairs a byte string with the expected verdict, so
// covering another sequence takes only a new row.
TEST(Utf8, AcceptsWellFormedAndRejectsIllFormedSequences) {
  struct Case {
    // The view carries its own length, so the row holding a single zero byte is tested as one
    // byte; a plain C string would end there and repeat the empty case.
    std::string_view text;
    bool valid;
    const char* why;
  };
  // Limits are tested from both sides: ED 9F BF passes while ED A0 80 fails, and F4 8F BF BF
  // passes while F4 90 80 80 fails. Overlong rows hold values that fit a shorter form: C0 AF
  // carries the bits of 0x2F, which needs one byte.
  const Case cases[] = {
      {""sv, true, "empty"},
      {"plain ASCII, 'quotes' and \"more\"; DROP TABLE"sv, true, "ASCII"},
      {"\x00"sv, true, "a zero byte inside a view"},
      {"\xC3\xA9"sv, true, "two bytes (U+00E9)"},
      {"\xE2\x82\xAC"sv, true, "three bytes (U+20AC)"},
      {"\xF0\x9F\x98\x80"sv, true, "four bytes (U+1F600)"},
      {"\xEF\xBF\xBF"sv, true, "U+FFFF"},
      {"\xF4\x8F\xBF\xBF"sv, true, "U+10FFFF, the last code point"},
      {"\xED\x9F\xBF"sv, true, "U+D7FF, just below the surrogates"},
      {"\x80"sv, false, "lone continuation byte"},
      {"\xC3"sv, false, "truncated two-byte sequence"},
      {"\xE2\x82"sv, false, "truncated three-byte sequence"},
      {"\xF0\x9F\x98"sv, false, "truncated four-byte sequence"},
      {"\xC3\x28"sv, false, "bad continuation byte"},
      {"\xE2\x28\xA1"sv, false, "bad second byte of three"},
      {"\xE2\x82\x28"sv, false, "bad third byte of three"},
      {"\xF0\x9F\x98\x28"sv, false, "bad fourth byte of four"},
      {"\xC0\xAF"sv, false, "overlong two-byte form"},
      {"\xC1\xBF"sv, false, "overlong two-byte form (C1)"},
      {"\xE0\x80\xAF"sv, false, "overlong three-byte form"},
      {"\xF0\x80\x80\xAF"sv, false, "overlong four-byte form"},
      {"\xED\xA0\x80"sv, false, "surrogate U+D800"},
      {"\xED\xBF\xBF"sv, false, "surrogate U+DFFF"},
      {"\xF4\x90\x80\x80"sv, false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80"sv, false, "lead byte F5"},
      {"\xFF"sv, false, "byte FF"},
      {"abc\xC3\xA9\xFE"sv, false, "valid start, invalid end"},
  };
  // EXPECT_EQ doesn't stop the test, so one run reports every failing row, identified by its
  // reason text.
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.why;
}

}  // namespace
