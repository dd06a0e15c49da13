/*
 * Pins down how TApplicationParamList finds, converts, changes and reports parameters, and where
 * its entries come from. The first tests build the list from given entries and query it; the last
 * writes INI files into a temporary folder and checks the order in which command line and file
 * entries are joined. Several expectations depend on earlier calls on the same list, so the order
 * of statements inside a test matters.
 */
#include "foundation/application_params.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/tests/test_support.h"

namespace quor {
namespace {

using Entries = std::vector<std::string>;

// Names match in either case, but only the slash and colon form yields a value. Values are cut at
// 255 bytes without splitting a character: 254 letters and a four-byte character make 258 bytes,
// and as the character would cross the limit, it is dropped whole.
TEST(ApplicationParams, ValuesComeOnlyFromSlashNameColonAtTheEntryStart) {
  struct Case {
    Entries entries;
    std::string name;
    std::string value;
  } cases[] = {
      {{R"(/inifile:C:\x\y.ini)"}, "INIFILE", R"(C:\x\y.ini)"},
      {{R"(INIFILE=C:\x.ini)"}, "INIFILE", ""},
      {{"-INIFILE:/a"}, "INIFILE", ""},
      {{"/Font:DejaVu Sans"}, "font", "DejaVu Sans"},
      {{"/TEMP:"}, "TEMP", ""},
      // The key inside another entry's text is no parameter.
      {{"/INIFILE:/srv/TEMP:x", "/TEMP:/t"}, "TEMP", "/t"},
      {{"/INIFILE:/srv/TEMP:x"}, "TEMP", ""},
      {{"/X:" + std::string(300, 'v')}, "X", std::string(255, 'v')},
      {{"/X:" + std::string(254, 'v') + "\xF0\x9F\x98\x80"}, "X", std::string(254, 'v')},
  };
  for (const auto& c : cases) {
    TApplicationParamList list(c.entries);
    EXPECT_EQ(list.GetParamValue(c.name), c.value) << c.entries.front().substr(0, 30);
  }
}

// Presence is looser than having a value: slash, dash, backslash or no prefix will do, and so will
// blanks around the entry. A second dash or a longer name does not match.
TEST(ApplicationParams, EveryFormMakesAParameterPresent) {
  struct Case {
    std::string entry;
    bool present;
  } cases[] = {
      {"/FORCE_FONT_GUIDELINE", true},      {"-force_font_guideline", true},
      {"FORCE_FONT_GUIDELINE=1", true},     {"/FORCE_FONT_GUIDELINE:x", true},
      {"\\Force_Font_Guideline", true},     {" FORCE_FONT_GUIDELINE ", true},
      {"--FORCE_FONT_GUIDELINE", false},    {"/FORCE_FONT_GUIDELINE_X", false},
      {"", false},                          {"/X:FORCE_FONT_GUIDELINE", false},
  };
  for (const auto& c : cases) {
    TApplicationParamList list(Entries{c.entry});
    EXPECT_EQ(list.GetCheckParam("FORCE_FONT_GUIDELINE"), c.present) << c.entry;
  }
  // The same entry yields no value in the first test, yet it counts as present here.
  TApplicationParamList list(Entries{R"(INIFILE=C:\x.ini)"});
  EXPECT_TRUE(list.GetCheckParam("inifile"));
}

TEST(ApplicationParams, IntegerValues) {
  // GetParamValueInt raises for text that is no number, but gives -1 for an empty or missing
  // value. ReadParamInt turns the failure into -1 too, also for 99999999999, which does not fit
  // into 32 bits.
  TApplicationParamList list(Entries{"/X:abc", "/N: 42 ", "/M:-7", "/E:", "/B:99999999999"});
  EXPECT_THROW(list.GetParamValueInt("X"), plat::EConvertError);
  EXPECT_EQ(list.ReadParamInt("X"), -1);
  EXPECT_EQ(list.GetParamValueInt("N"), 42);
  EXPECT_EQ(list.GetParamValueInt("M"), -7);
  EXPECT_EQ(list.GetParamValueInt("E"), -1);
  EXPECT_EQ(list.GetParamValueInt("MISSING"), -1);
  EXPECT_EQ(list.ReadParamInt("B"), -1);
}

TEST(ApplicationParams, SetAndDelete) {
  TApplicationParamList list(Entries{"/prog", "/X:1"});
  // A new parameter goes to the end, with its name in upper case and its value trimmed.
  list.SetParamValue("Temp", R"( D:\t )");
  EXPECT_EQ(list.Entries(), (Entries{"/prog", "/X:1", R"(/TEMP:D:\t)"}));
  // The name is trimmed and matched in either case, and the existing entry is replaced in its
  // place.
  list.SetParamValue(" x ", "2");
  EXPECT_EQ(list.Entries(), (Entries{"/prog", "/X:2", R"(/TEMP:D:\t)"}));
  list.DeleteParam("x");
  EXPECT_EQ(list.Entries(), (Entries{"/prog", R"(/TEMP:D:\t)"}));

  TApplicationParamList first(Entries{"/A:1", "/B:2"});
  first.DeleteParam("A");  // the first entry is never deleted
  EXPECT_EQ(first.Entries(), (Entries{"/A:1", "/B:2"}));
}

TEST(ApplicationParams, RequestedParamsReport) {
  // Only names that were asked for appear in the report, so the calls below decide its content.
  // The mask has nine asterisks for the six letters of the value, so it does not give away the
  // length.
  TApplicationParamList list(Entries{"/PASSWORD:geheim", "/FONT:Arial", "-INIFILE", "/$FONT:x"});
  list.GetParamValue("FONT");
  // The slash and colon are stripped from the requested name: the report lists it as INIFILE.
  list.GetCheckParam("/inifile:");
  list.GetParamValue("PASSWORD");
  list.GetCheckParam("MISSING");
  list.GetCheckParam("A$B");
  list.GetCheckParam("$FONT");  // names starting with "$" are not recorded
  list.GetCheckParam("FONT");   // no duplicates
  const Entries expected{"Gesetzte abgefragte Parameter:",
                         "   FONT         Arial",
                         "   INIFILE         Flag ist gesetzt",
                         "   PASSWORD         *********",
                         "",
                         "Nicht angegebene abgefragte Parameter:",
                         "   MISSING"};
  EXPECT_EQ(list.RequestedParams(false), expected);
  Entries hidden = expected;
  // A name with "$" inside is listed only when the argument is true. It stands before MISSING
  // although it was asked for later, so the list does not follow the order of the calls.
  hidden.insert(hidden.end() - 1, "   A$B");
  EXPECT_EQ(list.RequestedParams(true), hidden);
}

TEST(ApplicationParams, CommandLineThenTheIniSection) {
  testing::TempDir dir;
  const std::string program = (dir.Path() / "prog").string();
  {
    std::ofstream ini(program + ".INI", std::ios::binary);
    // Only lines inside the section become entries, trimmed and without the blank ones. An
    // indented header does not count as one: within the open section it is kept as an entry, and
    // after [Other] it opens nothing, so /D is left out. A header at the line start with blanks
    // behind it does open the section again, which brings in /E.
    ini << "\xEF\xBB\xBF/A:before\r\n"
           "[StartParams]\r\n"
           "  /B:1  \r\n"
           "\r\n"
           "  [STARTPARAMS]\r\n"
           "[Other]\n"
           "/C:other\n"
           " [STARTPARAMS]\n"
           "/D:still other\n"
           "[ startparams ]\n"
           "[STARTPARAMS]  \n"
           "/E:M\xC3\xBCller\n";
  }
  // With no arguments the program path is not an entry; with arguments it comes first, and the
  // file's entries follow the command line.
  EXPECT_EQ(TApplicationParamList(program, {}).Entries(),
            (Entries{"/B:1", "[STARTPARAMS]", "/E:Müller"}));
  EXPECT_EQ(TApplicationParamList(program, {"/X", "-y"}).Entries(),
            (Entries{program, "/X", "-y", "/B:1", "[STARTPARAMS]", "/E:Müller"}));

  // INIFILE names another file; Windows-1252 bytes when the file is not UTF-8.
  const std::string other = (dir.Path() / "other.ini").string();
  {
    std::ofstream ini(other, std::ios::binary);
    // FC followed by a plain letter is not valid UTF-8, which makes the reader take the file as
    // Windows-1252, where 80 is the euro sign.
    ini << "[startparams]\n/F:M\xFCller \x80\n";
  }
  // The named file replaces the program's own, whose entries are absent here. In the fallback
  // check below, 5 is the program, the INIFILE entry and the three entries of the program's file.
  EXPECT_EQ(TApplicationParamList(program, {"/INIFILE:" + other}).Entries(),
            (Entries{program, "/INIFILE:" + other, "/F:Müller €"}));
  // An INIFILE naming no file falls back to the program's.
  EXPECT_EQ(TApplicationParamList(program, {"/INIFILE:" + other + ".missing"}).Entries().size(), 5u);
}

}  // namespace
}  // namespace quor
