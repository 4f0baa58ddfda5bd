// The trace viewer's output: what a router put in its name must not steer the
// terminal that shows the trace, and real code-page text must come out as sent.
#include <gtest/gtest.h>

#include <string>

#include "terminal_text.h"

namespace {

TEST(TerminalText, ControlCodesEscapedAndCodePageTextKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "router_name=Home", "router_name=Home"},
      {"UNC path keeps its backslashes", "\\\\10.0.0.1\\photos", "\\\\10.0.0.1\\photos"},
      {"CSI in UTF-8 form", "Home\xC2\x9B" "2J", "Home\\xC2\\x9B2J"},
      {"OSC in UTF-8 form, ended by BEL", "a\xC2\x9D" "0;t\x07z", "a\\xC2\\x9D0;t\\x07z"},
      {"first and last C1 code", "\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F"},
      {"ESC, CR, LF, tab and DEL", "\x1B[2J\r\n\t\x7F", "\\x1B[2J\\x0D\\x0A\\x09\\x7F"},
      {"UTF-8 text beyond C1 kept", "caf\xC3\xA9 \xC2\xA0x \xE2\x80\x9B", "caf\xC3\xA9 \xC2\xA0x \xE2\x80\x9B"},
      // cp1252 punctuation and a Korean (cp949) name: bytes 0x80..0x9F alone are characters.
      {"cp1252 bytes alone", "\x93quoted\x94 \x9B", "\x93quoted\x94 \x9B"},
      {"cp949 text", "\xB0\xED\xBD\xBA\x81\x41", "\xB0\xED\xBD\xBA\x81\x41"},
      {"C2 at the very end", "x\xC2", "x\xC2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalText(c.in.data(), c.in.size()), c.out);
  }
}

// A zero byte inside the length is a control code like any other: the viewer
// cuts the line at the first zero before it gets here, so none should remain.
TEST(TerminalText, ZeroByteEscaped) {
  const char text[] = {'a', 0, 'b'};
  EXPECT_EQ(TerminalText(text, sizeof text), "a\\x00b");
}

}  // namespace
