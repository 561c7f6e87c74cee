// Which DirectSound a provider plays on: the setting's words, kvrdx7.ini's lines, and what the
// setting, the files beside the module and the Windows version decide, with the reason the
// banner gives.
#include <gtest/gtest.h>

#include <string>

#include "provider/renderer.h"

namespace {

// Each test walks a local table and calls one function per row: parse_renderer_setting for a word,
// ini_value for a key in a text, renderer_builtin_planned for a set of facts. The functions get
// all they need as arguments, so no provider, file or registry is touched and rows don't depend on
// each other. A failing row prints its text or label, which makes a new case just a new row.
struct SettingCase {
  const char* text;
  RendererSetting expected;
};

TEST(RendererSetting, WordsInAnyCaseAndNothingElse) {
  // Blanks and line ends around a word are dropped, but a space inside it is not: "  System\r\n"
  // is accepted and "sys tem" is not. Null is an allowed input and gives the same answer as an
  // empty string.
  const SettingCase cases[] = {
      {"auto", RENDERER_AUTO},       {"  System\r\n", RENDERER_SYSTEM},
      {"BUILTIN", RENDERER_BUILTIN}, {"built-in", RENDERER_UNKNOWN},
      {"systems", RENDERER_UNKNOWN}, {"", RENDERER_UNKNOWN},
      {"sys tem", RENDERER_UNKNOWN}, {nullptr, RENDERER_UNKNOWN},
  };
  for (const SettingCase& c : cases)
    EXPECT_EQ(parse_renderer_setting(c.text), c.expected) << (c.text ? c.text : "(null)");
}

// An empty expected value means the key is there with nothing after '=', which is a different
// result from null.
struct IniCase {
  const char* what;
  const char* text;
  const char* key;
  const char* expected;  // null: not found
};

TEST(RendererIni, KeyValueLinesCommentsSectionsQuotesAndTheLastOneWins) {
  const IniCase cases[] = {
      {"plain", "renderer=system", "renderer", "system"},
      {"CRLF, section, spaces, quotes, key in another case",
       "; chosen by hand\r\n[kvrdx7]\r\n  Renderer = \"builtin\" \r\n", "renderer", "builtin"},
      {"a path with spaces and '=' in it", "hrtf = C:\\My Sets\\a=b.mhr\n", "hrtf",
       "C:\\My Sets\\a=b.mhr"},
      {"the last line counts", "hrtf=a.mhr\nhrtf=b.mhr\n", "hrtf", "b.mhr"},
      {"comments are not settings", "# renderer=system\n;renderer=system\n", "renderer", nullptr},
      {"a longer key is another key", "renderers=system\n", "renderer", nullptr},
      {"no '=' on the line", "renderer system\n", "renderer", nullptr},
      {"an empty value", "renderer=\n", "renderer", ""},
  };
  for (const IniCase& c : cases) {
    // The buffer starts with a text that no row expects, so a call that returns true without
    // writing fails, even on the row that expects an empty string.
    char out[64] = "unchanged";
    const bool found = ini_value(c.text, c.key, out, sizeof out);
    EXPECT_EQ(found, c.expected != nullptr) << c.what;
    if (found && c.expected) {
      EXPECT_STREQ(out, c.expected) << c.what;
    }
  }
  // "builtin" needs 8 bytes with its terminator and only 4 are offered.
  char small[4];
  EXPECT_FALSE(ini_value("renderer=builtin", "renderer", small, sizeof small))
      << "a value that does not fit is refused, not cut";
}

struct PlanCase {
  const char* what;
  RendererFacts facts;
  bool hrtf_provider;
  bool builtin;
  const char* why;  // a part of the banner's reason
};

TEST(RendererPlan, TheSettingTheFilesAndWindowsDecideAndTheReasonSaysWhich) {
  // The last value is the Windows version with the major number in the high byte: 0x0501 is
  // reported as 5.1, and 0x0600 is the lowest one accepted. Null as the setting's source makes the
  // reason say "from the default".
  const RendererFacts fine{RENDERER_AUTO, nullptr, true, nullptr, 0x0601};
  const PlanCase cases[] = {
      {"auto, everything there", fine, true, true,
       "the built-in renderer (renderer=auto from the default)"},
      {"builtin from the ini",
       {RENDERER_BUILTIN, "kvrdx7.ini", true, nullptr, 0x0A00},
       true,
       true,
       "renderer=builtin from kvrdx7.ini"},
      {"Pan and Volume", fine, false, false, "Pan and Volume always plays on it"},
      {"system from the variable",
       {RENDERER_SYSTEM, "K3D_RENDERER", true, nullptr, 0x0601},
       true,
       false,
       "the system's DirectSound (renderer=system from K3D_RENDERER)"},
      {"a build without one",
       {RENDERER_BUILTIN, "K3D_RENDERER", false, nullptr, 0},
       true,
       false,
       "this build has no built-in renderer"},
      {"a file missing",
       {RENDERER_AUTO, nullptr, true, "kvrdx7_soxr.dll", 0x0601},
       true,
       false,
       "not beside the module: no kvrdx7_soxr.dll"},
      {"Windows XP",
       {RENDERER_BUILTIN, "K3D_RENDERER", true, nullptr, 0x0501},
       true,
       false,
       "needs Windows Vista or later, this is Windows 5.1"},
      {"Windows Vista itself",
       {RENDERER_AUTO, nullptr, true, nullptr, 0x0600},
       true,
       true,
       "the built-in renderer"},
  };
  for (const PlanCase& c : cases) {
    // The reason starts empty, so a decision that leaves it unwritten fails the search below. Only
    // a part is compared, which leaves the rest of the banner's wording free to change.
    char why[256] = "";
    EXPECT_EQ(renderer_builtin_planned(c.facts, c.hrtf_provider, why, sizeof why), c.builtin)
        << c.what;
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.what << ": " << why;
  }
}

}  // namespace
