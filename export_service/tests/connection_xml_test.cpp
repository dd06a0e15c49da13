/*
 * Checks the XML form of a connection: the text that is written, what reading it back restores,
 * and what is refused. FullConnection supplies a connection full of unusual values; a test saves
 * it or takes its XML, reads that into a fresh item from NewItem and hands both to
 * ExpectSameValues. Tests of refused input compare GetAsXML before and after the attempt and want
 * an empty set of changed flags. Files lie in the folder from TempDir, where the tests must keep
 * to different file names, or in a quor::testing::TempDir of the test's own.
 */
#include "export_service/connection_xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "export_service/connections.h"
#include "export_service/stored_secret.h"
#include "export_service/tests/test_root.h"
#include "foundation/digests/hash_hex.h"
#include "platform/unique_fd.h"

namespace quor {
namespace {

using CP = TConnectionItemChangedProperty;
namespace fs = std::filesystem;

// Fixed, so that the expected document can be spelled out. Braces and upper case are the form in
// which GoldenDocument expects it back.
const char kGuid[] = "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}";

// A connection with a value differing from the default everywhere.
IConnectionItemPtr FullConnection() {
  auto c = TConnectionsList::NewItem();
  c->SetGUID(plat::StringToGUID(kGuid));
  // Markup characters, quotes and an umlaut in one name: the writer has to escape the angle
  // brackets and the ampersand, while the round trip test expects the quotes to stay as they are.
  c->SetName("Filiale <Nord> & \"Süd\"");
  c->SetDatabaseFileName("/srv/firebird/kunden.fdb");
  c->SetServerName("db.example.local");
  c->SetUserName("EXPORTER");
  c->SetPassword("p'ä&<>");
  c->SetRole("EXPORTROLE");
  c->SetCharacterSet("UTF8");
  c->SetNoDBTriggers(false);
  // Lock count and state get values other than 0 so that the round trip test can tell whether they
  // reach the copy, which must still report 0 for both.
  c->SetLockCount(2);
  c->SetState(0x10000);
  c->SetDidavaExportPath("/srv/export/didava");
  c->SetDidavaExportUser("DIDAVA");
  c->SetDidavaExportPassword("geheim");
  c->SetDidavaExportSubFolder("unterordner");
  c->SetDidavaExportDBFileName("*.dvd");
  c->SetDidavaExportCharacterSet("UTF8 COLLATION UNICODE");
  // BadDocumentsChangeNothing searches the XML for this 45, for the -7 below, for the day value
  // 96, for the first start time and for the failure event id 4003. Changing one of them here
  // makes its Replace find nothing and report a failure.
  c->SetExportIntervalMinutes(45);
  c->SetExportTriggerSource("Didava Import");
  c->SetExportTriggerEventID(-7);
  c->SetExportTriggerEventTypes({TEventLogNotificationType::eltErrorType, TEventLogNotificationType::eltAuditFailure});
  // Numbers the actions, 1 for start, 2 for success and 3 for failure, so the failure action gets
  // event id 4003 and category 13. A reader that mixed up two actions would be noticed.
  int n = 0;
  for (const auto& a : {c->GetRunOnStartExport(), c->GetRunOnSuccess(), c->GetRunOnFailure()}) {
    ++n;
    a->SetFileName("/usr/local/bin/step" + std::to_string(n));
    a->SetArguments("--stage " + std::to_string(n) + " \"a b\"");
    a->SetDirectory("/tmp/dir" + std::to_string(n));
    a->SetVerb("runas");
    a->SetEventID(4000 + n);
    a->SetEventCategory(10 + n);
  }
  // Times are fractions of a day. This period runs from 22:00 to 06:00, so its end (0.25) is a
  // smaller number than its start (0.9166...), which the document has to carry unchanged.
  auto p1 = c->GetRestPeriods().AddItem();
  p1->SetDays(31);
  p1->SetStartTime(22.0 / 24);
  p1->SetEndTime(6.0 / 24);
  auto p2 = c->GetRestPeriods().AddItem();
  p2->SetDays(96);
  p2->SetStartTime(1.0 / 86400);            // 00:00:01, written with an exponent
  p2->SetEndTime(45678.0 + 13.5 / 24 + 0.123 / 86400);  // a date part and milliseconds
  return c;
}

// Rounds a time in days to whole milliseconds, 86400000 to the day. Times are compared this way
// because the document keeps 15 significant digits, so the double read back can differ in its last
// bits: 22.0 / 24 is written as 0,916666666666667, and both give 79200000.
std::int64_t Millis(double t) { return std::llround(t * 86400000.0); }

// Compares the values that the document carries, with EXPECT so that one run reports every
// difference. Credentials are compared in their enciphered form. Lock count, state and changed
// flags are left out, because a loaded copy may rightly differ there.
void ExpectSameValues(const IConnectionItem& a, const IConnectionItem& b) {
  EXPECT_EQ(a.GetGUID(), b.GetGUID());
  EXPECT_EQ(a.GetName(), b.GetName());
  EXPECT_EQ(a.GetDatabaseFileName(), b.GetDatabaseFileName());
  EXPECT_EQ(a.GetServerName(), b.GetServerName());
  EXPECT_EQ(a.GetEncodedUserName(), b.GetEncodedUserName());
  EXPECT_EQ(a.GetEncodedPassword(), b.GetEncodedPassword());
  EXPECT_EQ(a.GetEncodedRole(), b.GetEncodedRole());
  EXPECT_EQ(a.GetCharacterSet(), b.GetCharacterSet());
  EXPECT_EQ(a.GetNoDBTriggers(), b.GetNoDBTriggers());
  EXPECT_EQ(a.GetDidavaExportPath(), b.GetDidavaExportPath());
  EXPECT_EQ(a.GetDidavaExportEncodedUser(), b.GetDidavaExportEncodedUser());
  EXPECT_EQ(a.GetDidavaExportEncodedPassword(), b.GetDidavaExportEncodedPassword());
  EXPECT_EQ(a.GetDidavaExportSubFolder(), b.GetDidavaExportSubFolder());
  EXPECT_EQ(a.GetDidavaExportDBFileName(), b.GetDidavaExportDBFileName());
  EXPECT_EQ(a.GetDidavaExportCharacterSet(), b.GetDidavaExportCharacterSet());
  EXPECT_EQ(a.GetExportIntervalMinutes(), b.GetExportIntervalMinutes());
  EXPECT_EQ(a.GetExportTriggerSource(), b.GetExportTriggerSource());
  EXPECT_EQ(a.GetExportTriggerEventID(), b.GetExportTriggerEventID());
  EXPECT_EQ(a.GetExportTriggerEventTypes(), b.GetExportTriggerEventTypes());
  // Both arrays list the actions in the same order: start, success, failure. The index streamed
  // into a message below tells which of them differs.
  const ITaskItemPtr aa[] = {a.GetRunOnStartExport(), a.GetRunOnSuccess(), a.GetRunOnFailure()};
  const ITaskItemPtr bb[] = {b.GetRunOnStartExport(), b.GetRunOnSuccess(), b.GetRunOnFailure()};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(aa[i]->GetFileName(), bb[i]->GetFileName()) << i;
    EXPECT_EQ(aa[i]->GetArguments(), bb[i]->GetArguments()) << i;
    EXPECT_EQ(aa[i]->GetDirectory(), bb[i]->GetDirectory()) << i;
    EXPECT_EQ(aa[i]->GetVerb(), bb[i]->GetVerb()) << i;
    EXPECT_EQ(aa[i]->GetEventID(), bb[i]->GetEventID()) << i;
    EXPECT_EQ(aa[i]->GetEventCategory(), bb[i]->GetEventCategory()) << i;
  }
  // Stops on different counts, as the loop indexes both lists up to the count of a and would run
  // past the end of a shorter b. ASSERT_EQ leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.GetRestPeriods().Count(), b.GetRestPeriods().Count());
  for (int i = 0; i < a.GetRestPeriods().Count(); ++i) {
    const auto& x = *a.GetRestPeriods()[i];
    const auto& y = *b.GetRestPeriods()[i];
    EXPECT_EQ(x.GetDays(), y.GetDays());
    EXPECT_EQ(Millis(x.GetStartTime()), Millis(y.GetStartTime())) << i;
    EXPECT_EQ(Millis(x.GetEndTime()), Millis(y.GetEndTime())) << i;
  }
}

// Returns the shared folder for written documents and creates it if needed. QUOR_ROOT must be set,
// since a path can't be built from the null pointer that getenv returns otherwise. The folder
// isn't emptied here, so a file from an earlier run may still be in it.
fs::path TempDir() {
  fs::path dir = fs::path(getenv("QUOR_ROOT")) / "files";
  fs::create_directories(dir);
  return dir;
}

// Pins the document byte for byte: order of elements, prefixes, indentation, line feeds and the
// blank before the slash of an empty element. The hash is taken from the same bytes, so a change
// of layout alone changes the hash too.
TEST(ConnectionXML, GoldenDocument) {
  auto c = TConnectionsList::NewItem();
  c->SetGUID(plat::StringToGUID(kGuid));
  // Values not set here appear with their defaults. The role and the export user are enciphered
  // even as defaults, while the empty user name and the empty export password become empty
  // elements rather than the cipher of an empty text.
  c->SetPassword("pw");
  c->GetRunOnSuccess()->SetArguments("a & b");
  auto p = c->GetRestPeriods().AddItem();
  p->SetDays(31);
  // 22:30 is 22.5 / 24 = 0.9375 and is written plainly with a decimal comma. One second is 1 /
  // 86400, so small that it is written with an exponent.
  p->SetStartTime(0.9375);
  p->SetEndTime(1.0 / 86400);
  // The empty std::string in front makes each + a string operation; without it the first + would
  // add two pointers and not compile. The failure action uses other element names for event id and
  // category than the two actions before it, and that is part of the expected format.
  const std::string expected = std::string() +
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<qdvs:connection version=\"1.0\" xmlns:qdvs=\"urn:quor:native:qdv_struct\" "
      "xmlns:qdvo=\"urn:quor:native:qdv_objects\" xmlns:qdvd=\"urn:quor:native:qdv_data\">\n"
      "  <qdvo:connection_data signature=\"{28961567-0225-4A1F-AB96-8A1088D9F596}\">\n"
      "    <qdvd:guid>" + kGuid + "</qdvd:guid>\n"
      "    <qdvd:connection_name>" + kGuid + "</qdvd:connection_name>\n"
      "    <qdvd:connection_key>" + kGuid + "</qdvd:connection_key>\n"
      "    <qdvd:export_interval_minutes>120</qdvd:export_interval_minutes>\n"
      "    <qdvd:export_trigger_source />\n"
      "    <qdvd:export_trigger_eventID>-1</qdvd:export_trigger_eventID>\n"
      "    <qdvd:export_trigger_eventTypes />\n"
      "    <qdvo:database>\n"
      "      <qdvd:database_file />\n"
      "      <qdvd:server_name>127.0.0.1</qdvd:server_name>\n"
      "      <qdvd:access_token1 />\n"
      "      <qdvd:access_token2>" + EncipherStoredSecret("pw") + "</qdvd:access_token2>\n"
      "      <qdvd:access_token3>" + EncipherStoredSecret("VTR") + "</qdvd:access_token3>\n"
      "      <qdvd:character_set>iSO8859_1</qdvd:character_set>\n"
      "      <qdvd:no_db_triggers>True</qdvd:no_db_triggers>\n"
      "    </qdvo:database>\n"
      "    <qdvo:didava_export_context_variables>\n"
      "      <qdvd:didava_export_path context_variable_name=\"DidavaExportPath\" />\n"
      "      <qdvd:didava_export_user_name context_variable_name=\"DidavaExportUserName\">" +
      EncipherStoredSecret("SYSDBA") + "</qdvd:didava_export_user_name>\n"
      "      <qdvd:didava_export_user_password context_variable_name=\"DidavaExportUserPassword\" />\n"
      "      <qdvd:didava_export_subfolder context_variable_name=\"DidavaExportSubfolder\">didava</qdvd:didava_export_subfolder>\n"
      "      <qdvd:didava_export_dbfilename context_variable_name=\"DidavaExportDbFilename\">*.didava</qdvd:didava_export_dbfilename>\n"
      "      <qdvd:didava_export_characterset context_variable_name=\"DidavaExportCharacterSet\">ISO8859_1 COLLATION ISO8859_1</qdvd:didava_export_characterset>\n"
      "    </qdvo:didava_export_context_variables>\n"
      "    <qdvo:on_startexport_action>\n"
      "      <qdvd:program_or_script />\n"
      "      <qdvd:arguments />\n"
      "      <qdvd:directory />\n"
      "      <qdvd:verb>open</qdvd:verb>\n"
      "      <qdvd:EventID>3000</qdvd:EventID>\n"
      "      <qdvd:EventCategorie>0</qdvd:EventCategorie>\n"
      "    </qdvo:on_startexport_action>\n"
      "    <qdvo:on_success_action>\n"
      "      <qdvd:program_or_script />\n"
      "      <qdvd:arguments>a &amp; b</qdvd:arguments>\n"
      "      <qdvd:directory />\n"
      "      <qdvd:verb>open</qdvd:verb>\n"
      "      <qdvd:EventID>1000</qdvd:EventID>\n"
      "      <qdvd:EventCategorie>0</qdvd:EventCategorie>\n"
      "    </qdvo:on_success_action>\n"
      "    <qdvo:on_failure_action>\n"
      "      <qdvd:program_or_script />\n"
      "      <qdvd:arguments />\n"
      "      <qdvd:directory />\n"
      "      <qdvd:verb>open</qdvd:verb>\n"
      "      <qdvd:event_id>2000</qdvd:event_id>\n"
      "      <qdvd:event_categorie>0</qdvd:event_categorie>\n"
      "    </qdvo:on_failure_action>\n"
      "    <qdvs:rest_periods>\n"
      "      <qdvo:rest_period>\n"
      "        <qdvd:start_time>0,9375</qdvd:start_time>\n"
      "        <qdvd:end_time>1,15740740740741E-5</qdvd:end_time>\n"
      "        <qdvd:days>31</qdvd:days>\n"
      "      </qdvo:rest_period>\n"
      "    </qdvs:rest_periods>\n"
      "  </qdvo:connection_data>\n"
      "</qdvs:connection>\n";
  EXPECT_EQ(c->GetAsXML(), expected);
  // The hash covers the whole text, from the XML declaration to the last line feed. SHA-256 has 32
  // bytes, which makes 64 hex digits.
  EXPECT_EQ(c->GetHash(), HashHex(kHashTypeSHA256, expected));
  EXPECT_EQ(c->GetHash().size(), 64u);
}

// Leaving the element out has a meaning for the reader: it keeps the periods of the target, while
// an empty element clears them. Loading such a document into a connection with periods therefore
// doesn't remove them.
TEST(ConnectionXML, NoRestPeriodsElementWithoutPeriods) {
  auto c = TConnectionsList::NewItem();
  EXPECT_EQ(c->GetAsXML().find("rest_periods"), std::string::npos);
}

TEST(ConnectionXML, FileRoundTripIntoANewConnection) {
  auto original = FullConnection();
  const fs::path file = TempDir() / "roundtrip.dvci";
  // Removed so that the first save creates a new file and the mode checked below is that of a new
  // file, not of one replaced.
  fs::remove(file);
  original->SaveToFile(file.string());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask takes the file type bits out of st_mode. Access is for the owner alone, as the file
  // holds credentials, even if enciphered.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A real XML parser accepts it.
  const std::string cmd = "xmllint --noout '" + file.string() + "'";
  // xmllint has to be installed: without it the shell returns a nonzero status and the check
  // fails. The path stands in single quotes for the shell and must not contain one itself.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The comparison below says something only if there are three bytes; an empty file would differ
  // from the mark as well.
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
  EXPECT_NE(bytes.find("Filiale &lt;Nord&gt; &amp; \"Süd\""), std::string::npos);
  EXPECT_EQ(bytes.find("geheim"), std::string::npos);  // credentials only enciphered
  EXPECT_EQ(bytes.find("EXPORTER"), std::string::npos);

  auto copy = TConnectionsList::NewItem();
  // NewItem starts with all flags set. Clearing them first means that the flags found after
  // loading come from the load.
  copy->SetChangedProperties({});
  copy->LoadFromFile(file.string());
  ExpectSameValues(*original, *copy);
  // ExpectSameValues has compared enciphered forms only; these two checks show that the clear
  // texts can be got back from the copy.
  EXPECT_EQ(copy->GetPassword(), "p'ä&<>");
  EXPECT_EQ(copy->GetDidavaExportPassword(), "geheim");
  // Lock count and state are not part of the document.
  EXPECT_EQ(copy->GetLockCount(), 0);
  EXPECT_EQ(copy->GetState(), 0);
  // Every imported value that differed carries its flag, so the next save writes it.
  auto flags = copy->GetChangedProperties();
  // ciState is in neither check: its value is not in the document, yet SetGUID raises this flag
  // together with ciGUID.
  for (CP f : {CP::ciGUID, CP::ciConnectionName, CP::ciDatabaseName, CP::ciServerName, CP::ciUserName,
               CP::ciPassword, CP::ciRole, CP::ciCharacterSet, CP::ciNoDBTriggers, CP::ciRestPeriods,
               CP::ciDidavaExportPath, CP::ciDidavaExportUser, CP::ciDidavaExportPassword,
               CP::ciDidavaExportSubFolder, CP::ciDidavaExportDBFileName, CP::ciDidavaExportCharacterSet,
               CP::ciExportIntervalMinutes, CP::ciExportTriggerSource, CP::ciExportTriggerEventID,
               CP::ciExportTriggerEventTypes})
    EXPECT_TRUE(flags.Contains(f)) << static_cast<int>(f);
  EXPECT_FALSE(flags.Contains(CP::ciLockCount));

  // Writing it again replaces the file, still 0600, and reading the same file changes nothing.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  // The mode was loosened to 0644 just before, so the 0600 found afterwards must come from this
  // save and not from the first.
  copy->SaveToFile(file.string());
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The copy already has the values of the file. Reading a value equal to the present one must
  // raise no flag, and that goes for the two rest periods as well, although they are a list.
  copy->SetChangedProperties({});
  copy->LoadFromFile(file.string());
  EXPECT_TRUE(copy->GetChangedProperties().Empty());
}

// Every text reads back as it was, line breaks, tabs and white space at its ends included (a raw
// carriage return would come back as a line feed). The document stays XML to another parser.
TEST(ConnectionXML, TextsWithCarriageReturnsTabsAndLineFeedsReadBackTheSame) {
  const fs::path file = TempDir() / "zeilen.dvci";
  // Covers a lone carriage return, doubled ones, both orders with a line feed, text of white space
  // only, and blanks at both ends. A reader that trimmed texts or took white space for an empty
  // element would lose some of these, as an empty element leaves the target's old value in place.
  for (const std::string text : {"Zeile1\nZeile2\r\n\tTab", "\r", "a\r\rb\n\r", "\r\n", "\t", "  x \t"}) {
    // PrintToString shows control characters as escapes, so that a failure names the text
    // readably.
    SCOPED_TRACE(::testing::PrintToString(text));
    // Only texts written in clear are overwritten below; user names, passwords and the role are
    // enciphered in the document and keep their values.
    auto original = FullConnection();
    original->SetName(text);
    original->SetExportTriggerSource(text);
    original->SetDatabaseFileName(text);
    original->SetServerName(text);
    original->SetCharacterSet(text);
    original->SetDidavaExportPath(text);
    original->SetDidavaExportSubFolder(text);
    original->SetDidavaExportDBFileName(text);
    original->SetDidavaExportCharacterSet(text);
    for (const auto& a : {original->GetRunOnStartExport(), original->GetRunOnSuccess(), original->GetRunOnFailure()}) {
      a->SetFileName(text);
      a->SetArguments(text);
      a->SetDirectory(text);
      a->SetVerb(text);
    }
    original->SaveToFile(file.string());
    const std::string bytes = quor::testing::ReadWholeFile(file);
    // For a carriage return to come back, the file has to hold it as a character reference, which
    // contains no such byte. The line ends of the document itself must be plain line feeds for
    // this check too.
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    const std::string cmd = "xmllint --noout '" + file.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto copy = TConnectionsList::NewItem();
    copy->LoadFromFile(file.string());
    ExpectSameValues(*original, *copy);
    // The same by SetAsXML, without a file: if only one of the two comparisons fails, the fault is
    // in the file handling or in the text form.
    auto fromText = TConnectionsList::NewItem();
    fromText->SetAsXML(original->GetAsXML());
    ExpectSameValues(*original, *fromText);
  }
}

// Files written before carry a carriage return raw; they read as they always did (as an XML
// reader must: a line feed), CRLF line ends of the whole document included.
TEST(ConnectionXML, FilesWithRawCarriageReturnsReadAsBefore) {
  // The raw CRLF and the lone raw carriage return each become one line feed, while the character
  // reference stays a carriage return. The blank before it and the tab after it are kept. The name
  // is the only value in the document, so the reader also has to accept one that lacks the other
  // elements.
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
                    "<qdvs:connection version=\"1.0\" xmlns:qdvs=\"urn:quor:native:qdv_struct\" "
                    "xmlns:qdvo=\"urn:quor:native:qdv_objects\" xmlns:qdvd=\"urn:quor:native:qdv_data\">\r\n"
                    "  <qdvo:connection_data signature=\"" + kConnectionXMLSignature + "\">\r\n"
                    "    <qdvd:connection_name>Zeile1\r\nZeile2\rEnde &#13;\t</qdvd:connection_name>\r\n"
                    "  </qdvo:connection_data>\r\n</qdvs:connection>\r\n";
  auto c = TConnectionsList::NewItem();
  c->SetAsXML(xml);
  EXPECT_EQ(c->GetName(), "Zeile1\nZeile2\nEnde \r\t");
}

TEST(ConnectionXML, StreamsReadFromTheStartAndKeepThePosition) {
  auto original = FullConnection();
  std::stringstream s;
  original->SaveToStream(s);
  // Position 10 lies inside the XML declaration. Loading has to go back to the start by itself,
  // since from here on the text is no XML document.
  s.seekg(10);
  auto copy = TConnectionsList::NewItem();
  copy->LoadFromStream(s);
  // tellg returns -1 on a failed stream, so reading to the end must not leave the stream in that
  // state either.
  EXPECT_EQ(s.tellg(), std::streampos(10));
  ExpectSameValues(*original, *copy);
}

// Replaces the first occurrence only. A search text that isn't found fails the test; otherwise a
// case meant to be broken would go on with an intact document and test nothing.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

// Reading merges into the target: an empty element leaves the value that is there, so an empty
// text in the source doesn't arrive. The element for the rest periods is different, as being empty
// it removes the periods.
TEST(ConnectionXML, EmptyElementsKeepValuesAndEmptyRestPeriodsClear) {
  auto source = TConnectionsList::NewItem();
  source->SetServerName("");
  source->GetRunOnSuccess()->SetArguments("");
  std::string xml = source->GetAsXML();
  EXPECT_NE(xml.find("<qdvd:server_name />"), std::string::npos);

  auto target = TConnectionsList::NewItem();
  target->GetRunOnSuccess()->SetArguments("--keep");
  target->GetRestPeriods().AddItem()->SetDays(1);
  target->SetAsXML(xml);
  EXPECT_EQ(target->GetServerName(), "127.0.0.1");
  EXPECT_EQ(target->GetRunOnSuccess()->GetArguments(), "--keep");
  EXPECT_EQ(target->GetRestPeriods().Count(), 1);  // no "qdvs:rest_periods": periods stay

  // Put in by hand, because the writer leaves the element out when there are no periods.
  const std::string withEmpty =
      Replace(xml, "  </qdvo:connection_data>", "    <qdvs:rest_periods />\n  </qdvo:connection_data>");
  // Cleared so that ciRestPeriods below can come only from the removal of the one period.
  target->SetChangedProperties({});
  target->SetAsXML(withEmpty);
  EXPECT_EQ(target->GetRestPeriods().Count(), 0);
  EXPECT_TRUE(target->GetChangedProperties().Contains(CP::ciRestPeriods));
}

TEST(ConnectionXML, ReaderTakesOlderAndNewerEventElementNames) {
  auto c = TConnectionsList::NewItem();
  std::string xml = c->GetAsXML();
  // The failure action is written with event_id; here it gets the spelling of the other two
  // actions, which the reader must take as well.
  xml = Replace(xml, "<qdvd:event_id>2000</qdvd:event_id>", "<qdvd:EventID>2222</qdvd:EventID>");
  // An empty event_category must not hide a filled EventCategorie after it: the failure action
  // gets 9.
  xml = Replace(xml, "<qdvd:event_categorie>0</qdvd:event_categorie>",
                "<qdvd:event_category /><qdvd:EventCategorie>9</qdvd:EventCategorie>");
  // With both elements filled, event_category goes first, so the start action gets 5 and not 6.
  // The closing tag in the search text ties the edit to this action, since the success action has
  // the same EventCategorie element.
  xml = Replace(xml, "<qdvd:EventCategorie>0</qdvd:EventCategorie>\n    </qdvo:on_startexport_action>",
                "<qdvd:event_category>5</qdvd:event_category><qdvd:EventCategorie>6</qdvd:EventCategorie>\n"
                "    </qdvo:on_startexport_action>");
  auto target = TConnectionsList::NewItem();
  target->SetAsXML(xml);
  EXPECT_EQ(target->GetRunOnFailure()->GetEventID(), 2222);
  EXPECT_EQ(target->GetRunOnFailure()->GetEventCategory(), 9);
  EXPECT_EQ(target->GetRunOnStartExport()->GetEventCategory(), 5);
}

TEST(ConnectionXML, AnyRootNameWithTheQdvsPrefixIsAccepted) {
  auto source = FullConnection();
  std::string xml = source->GetAsXML();
  // Start and end tag have to be renamed together; a mismatch would be refused as malformed and
  // say nothing about the name.
  xml = Replace(xml, "<qdvs:connection ", "<qdvs:verbindung ");
  xml = Replace(xml, "</qdvs:connection>", "</qdvs:verbindung>");
  auto target = TConnectionsList::NewItem();
  target->SetAsXML(xml);
  ExpectSameValues(*source, *target);
}

// Loading is all or nothing. The last cases break a value near the end of the document, such as a
// rest period's time, when a reader that applied values as it went would already have changed the
// target.
TEST(ConnectionXML, BadDocumentsChangeNothing) {
  // The valid text from which all cases but the first two are made. "unclosed element" loses only
  // the first closing verb tag, so the verb of the start action doesn't end before its parent
  // does.
  const std::string good = FullConnection()->GetAsXML();
  // There are two kinds of failure. Wrong structure or signature gives one fixed text; a value
  // that can't be converted gives a German text quoting that value. The signature is compared as
  // text, so its lower-case form is refused. 4294967295 is 2^32 - 1, more than a signed 32-bit
  // integer holds, and is refused like a text that is no number.
  struct Case {
    const char* title;
    std::string xml;
    const char* error;  // expected message
    bool dorvane;       // EQuorDorvaneException, else EConvertError
  } cases[] = {
      {"not xml", "this is no xml", "Invalid xml data", true},
      {"empty", "", "Invalid xml data", true},
      {"truncated", good.substr(0, good.size() / 2), "Invalid xml data", true},
      {"unclosed element", Replace(good, "</qdvd:verb>", ""), "Invalid xml data", true},
      {"no signature", Replace(good, " signature=\"{28961567-0225-4A1F-AB96-8A1088D9F596}\"", ""),
       "Invalid xml data", true},
      {"wrong signature",
       Replace(good, "{28961567-0225-4A1F-AB96-8A1088D9F596}", "{28961567-0225-4A1F-AB96-8A1088D9F597}"),
       "Invalid xml data", true},
      {"signature in lower case",
       Replace(good, "{28961567-0225-4A1F-AB96-8A1088D9F596}", "{28961567-0225-4a1f-ab96-8a1088d9f596}"),
       "Invalid xml data", true},
      {"root without prefix",
       Replace(Replace(good, "<qdvs:connection ", "<connection "), "</qdvs:connection>", "</connection>"),
       "Invalid xml data", true},
      {"root with another prefix",
       Replace(Replace(good, "<qdvs:connection ", "<qdvo:connection "), "</qdvs:connection>", "</qdvo:connection>"),
       "Invalid xml data", true},
      {"guid not a guid", Replace(good, std::string(">") + kGuid + "</qdvd:guid>", ">Connection1</qdvd:guid>"),
       "'Connection1' ist kein gültiger GUID-Wert", false},
      {"interval not a number",
       Replace(good, "<qdvd:export_interval_minutes>45<", "<qdvd:export_interval_minutes>45min<"),
       "'45min' ist kein gültiger Integerwert", false},
      {"event id too large",
       Replace(good, "<qdvd:export_trigger_eventID>-7<", "<qdvd:export_trigger_eventID>4294967295<"),
       "'4294967295' ist kein gültiger Integerwert", false},
      {"boolean", Replace(good, "<qdvd:no_db_triggers>False<", "<qdvd:no_db_triggers>Nein<"),
       "'Nein' ist kein gültiger boolescher Wert", false},
      {"action event id", Replace(good, "<qdvd:event_id>4003<", "<qdvd:event_id>x<"),
       "'x' ist kein gültiger Integerwert", false},
      {"days", Replace(good, "<qdvd:days>96<", "<qdvd:days>Sa,So<"), "'Sa,So' ist kein gültiger Integerwert", false},
      {"time", Replace(good, "<qdvd:start_time>0,916666666666667<", "<qdvd:start_time>22:00<"),
       "'22:00' ist kein gültiger Gleitkommawert", false},
  };
  for (const auto& c : cases) {
    auto target = FullConnection();
    // The edited cases carry the name from FullConnection, so a load that took over values before
    // it failed would replace "before" and show in the comparison below.
    target->SetName("before");
    // Comes after SetName, which raises a flag of its own.
    target->SetChangedProperties({});
    const std::string before = target->GetAsXML();
    try {
      target->SetAsXML(c.xml);
      ADD_FAILURE() << c.title << ": no error";
    } catch (const EQuorDorvaneException& e) {
      // Reaching this handler is right only for the cases marked dorvane, so an exception of the
      // wrong class fails even when its text fits.
      EXPECT_TRUE(c.dorvane) << c.title;
      EXPECT_EQ(e.Message(), c.error) << c.title;
    } catch (const plat::EConvertError& e) {
      EXPECT_FALSE(c.dorvane) << c.title;
      EXPECT_EQ(e.Message(), c.error) << c.title;
    }
    EXPECT_EQ(target->GetAsXML(), before) << c.title;
    EXPECT_TRUE(target->GetChangedProperties().Empty()) << c.title;
  }
}

// The settings window shows these texts as they are: German, naming the file.
TEST(ConnectionXML, MissingFileIsAnError) {
  auto c = TConnectionsList::NewItem();
  const std::string missing = (TempDir() / "missing.dvci").string();
  const std::string noFolder = (TempDir() / "no" / "such" / "dir.dvci").string();
  // A plain file used as if it were a folder: a path below it fails with ENOTDIR instead of
  // ENOENT.
  const fs::path notAFolder = TempDir() / "plain";
  // The unnamed stream is closed at the end of this statement, so the file exists before the cases
  // run.
  std::ofstream(notAFolder) << "x";
  struct Case {
    std::function<void()> act;
    std::string text;
    int err;
  };
  // ENOENT stands for two situations: in reading, the file itself isn't there; in writing, its
  // folder isn't, and the message then names the folder as well.
  const Case cases[] = {
      {[&] { c->LoadFromFile(missing); },
       "Die Datei „" + missing + "“ kann nicht geöffnet werden: Datei oder Ordner nicht gefunden.", ENOENT},
      {[&] { c->SaveToFile(noFolder); },
       "Die Datei „" + noFolder + "“ kann nicht geschrieben werden: Der Ordner „" + (TempDir() / "no" / "such").string() +
           "“ existiert nicht.",
       ENOENT},
      {[&] { c->SaveToFile((notAFolder / "a.dvci").string()); },
       "Die Datei „" + (notAFolder / "a.dvci").string() +
           "“ kann nicht geschrieben werden: Ein Teil des Pfades ist kein Ordner.",
       ENOTDIR},
  };
  for (const Case& k : cases) {
    try {
      k.act();
      ADD_FAILURE() << "no error: " << k.text;
    } catch (const std::system_error& e) {
      // The common standard libraries let a plain std::system_error append the text of its code to
      // what(). The exact comparison demands the message without such an addition.
      EXPECT_EQ(e.what(), k.text);
      EXPECT_EQ(e.code().value(), k.err) << k.text;
    }
  }
}

// What is no regular file is refused unread, naming the file and what it is, and the reader
// never waits: not for a writer to open a FIFO, nor for one that holds it open and writes
// nothing. Should the reader wait all the same, the test ends the wait after a bound.
TEST(ConnectionXML, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  quor::testing::TempDir dir("quor-xml");
  const fs::path fifo = dir.Path() / "fifo.dvci";
  // mkfifo and bind both fail on a path that already exists, which is one reason for a directory
  // of the test's own.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sock = dir.Path() / "sock.dvci";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, 108 bytes on Linux. snprintf would cut a longer path and the
  // socket would get another name than sock, so the temporary directory needs a short path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind creates the socket's entry in the file system; nobody has to listen on it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const fs::path link = dir.Path() / "link.dvci";
  // For a link, the message has to give the kind of its target but the name of the link.
  fs::create_symlink(fifo, link);
  struct Case {
    fs::path file;
    bool holdWriter;
    const char* kind;
  };
  // /dev/zero has no end, and /dev/null would read as an empty document; both must be refused for
  // their kind, not for their content.
  const Case cases[] = {
      {fifo, false, "eine benannte Pipe (FIFO)"}, {fifo, true, "eine benannte Pipe (FIFO)"},
      {link, false, "eine benannte Pipe (FIFO)"}, {dir.Path(), false, "ein Ordner"},
      {"/dev/zero", false, "ein Gerät"},          {"/dev/null", false, "ein Gerät"},
      {sock, false, "ein Socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string() + (c.holdWriter ? " (a writer holds it)" : ""));
    // Read and write: holds the FIFO open without waiting for a reader.
    plat::UniqueFd writer(c.holdWriter ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1);
    auto target = TConnectionsList::NewItem();
    target->SetChangedProperties({});
    const std::string before = target->GetAsXML();
    // Runs in a second thread so that this one can still act when the reader blocks. The lambda
    // holds references to target and c, which is sound because the future is declared after them
    // and its destructor waits for the thread.
    auto load = std::async(std::launch::async, [&] { target->LoadFromFile(c.file.string()); });
    // After the bound the reader still has to be released, as get() and the future's destructor
    // wait without any limit and the test would hang.
    if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader waits";
      // A writer that comes and goes ends both waits: the open's and the read's.
      writer.reset();
      // O_NONBLOCK keeps this open from waiting in its turn: with no reader at the FIFO it fails
      // at once.
      plat::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    try {
      // Throws in this thread what LoadFromFile threw in the other, so the handlers below can
      // examine it.
      load.get();
      ADD_FAILURE() << "read";
    } catch (const EQuorDorvaneException& e) {
      EXPECT_EQ(e.Message(), "Die Datei „" + c.file.string() + "“ ist keine Verbindungsdatei: sie ist " + c.kind + ".");
    } catch (const std::exception& e) {
      // Reports an exception of another type with its text and lets the remaining cases run.
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(target->GetAsXML(), before);
    EXPECT_TRUE(target->GetChangedProperties().Empty());
  }
  ::close(s);
}

// The expected message for a file above kMaxConnectionFileSize, naming the path as it was given to
// LoadFromFile.
std::string TooLargeText(const std::string& file) {
  return "Die Datei „" + file + "“ ist keine Verbindungsdatei: sie ist größer als 4 MiB.";
}

// A connection file is a few kilobytes: a larger file is refused before it is read, naming the
// file, and the connection keeps its values. A document padded up to the limit is still read.
TEST(ConnectionXML, AFileBeyondTheLimitIsRefusedUnread) {
  auto original = FullConnection();
  const std::string xml = original->GetAsXML();
  const fs::path file = TempDir() / "gross.dvci";
  {
    // The inner block closes the stream and so writes out its buffer before the file is loaded.
    std::ofstream out(file, std::ios::binary);
    // Fills up to exactly the limit, which is still allowed. White space after the root element is
    // valid XML. The document itself must be shorter than the limit for the count to be right.
    out << xml << std::string(kMaxConnectionFileSize - xml.size(), '\n');
  }
  auto copy = TConnectionsList::NewItem();
  copy->LoadFromFile(file.string());
  ExpectSameValues(*original, *copy);
  // One byte too many shows where the border is; 300 million bytes is a size nobody should read
  // into memory just to refuse it.
  for (std::uintmax_t size : {std::uintmax_t{kMaxConnectionFileSize} + 1, std::uintmax_t{300} * 1000 * 1000}) {
    SCOPED_TRACE(size);
    // The added part reads as zero bytes, which are no XML. The message must still be the one
    // about the size, so the size has to be checked before the content.
    fs::resize_file(file, size);  // sparse beyond the document
    auto target = TConnectionsList::NewItem();
    target->SetChangedProperties({});
    const std::string before = target->GetAsXML();
    try {
      target->LoadFromFile(file.string());
      ADD_FAILURE() << "read";
    } catch (const EQuorDorvaneException& e) {
      EXPECT_EQ(e.what(), TooLargeText(file.string()));
    }
    EXPECT_EQ(target->GetAsXML(), before);
    EXPECT_TRUE(target->GetChangedProperties().Empty());
  }
}

TEST(ConnectionXML, ASaveCutShortByAFullDiskKeepsTheFileItReplaces) {
  quor::testing::TempDir dir("quor-xml");
  const fs::path file = dir.Path() / "kept.dvci";
  auto original = FullConnection();
  original->SaveToFile(file.string());
  const std::string before = quor::testing::ReadWholeFile(file);
  // The child's result is 0 if the save went through, else the error number. The limit of 100
  // bytes stands for the full disk and holds for the child alone; the XML declaration and the root
  // tag together are already longer than that.
  const int got = quor::testing::RunInChild({.fileSizeLimit = 100, .user = {}}, [&] {
    try {
      TConnectionsList::NewItem()->SaveToFile(file.string());
      return 0;
    } catch (const std::system_error& e) {
      return e.code().value();
    }
  });
  EXPECT_EQ(got, EFBIG);
  // The old bytes must all be there, so a save may not write into the existing file before it
  // knows that the new content is complete.
  EXPECT_EQ(quor::testing::ReadWholeFile(file), before);
  // One entry means that nothing the failed save may have created beside the file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Writing uses a decimal comma, at most 15 significant digits, no trailing zeros, and an exponent
// without plus sign or padding for very small or large numbers: 22.0 / 24 is rounded to
// 0,916666666666667. Reading is more lenient and takes comma or point, e or E, a leading sign and
// blanks around the number.
TEST(ConnectionXML, DateTimeNumberTexts) {
  struct Out {
    double value;
    const char* text;
  } outs[] = {
      {0, "0"},
      {0.5, "0,5"},
      {0.9375, "0,9375"},
      {22.0 / 24, "0,916666666666667"},
      {1.0 / 86400, "1,15740740740741E-5"},
      {2.25, "2,25"},
      {45678.0, "45678"},
      {1e20, "1E20"},
      {-0.25, "-0,25"},
  };
  for (const auto& o : outs) EXPECT_EQ(DateTimeNumberToText(o.value), o.text) << o.value;
  struct In {
    const char* text;
    double value;
  } ins[] = {
      {"0,5", 0.5},
      {"0.5", 0.5},
      {" 0,25 ", 0.25},
      {"1.15740740740741E-5", 1.15740740740741E-5},
      {"1,15740740740741e-5", 1.15740740740741E-5},
      {"2", 2.0},
      {"-0,25", -0.25},
      {"+0.75", 0.75},
  };
  for (const auto& i : ins) EXPECT_DOUBLE_EQ(TextToDateTimeNumber(i.text), i.value) << i.text;
  // nan, inf and 0x1p3 are numbers to strtod, so a reader built on it has to refuse them itself.
  // The other texts are empty, have no digits where some are needed, or leave a rest after the
  // number.
  for (const char* bad : {"", "abc", "0,5,1", "1e", "nan", "inf", "0x1p3", "1.5 Uhr", "--1"})
    EXPECT_THROW(TextToDateTimeNumber(bad), plat::EConvertError) << bad;
}

TEST(ConnectionXML, WrittenTimesIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied, because a later setlocale call may overwrite the string that was returned.
  std::string saved = previous ? previous : "C";
  // Either locale lets the test run, but only the German one has the decimal comma that would
  // reveal a dependence on the locale. A failed call changes nothing, so nothing has to be put
  // back before skipping.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "C.UTF-8"))
    GTEST_SKIP() << "no other locale";
  EXPECT_EQ(DateTimeNumberToText(0.5), "0,5");
  EXPECT_DOUBLE_EQ(TextToDateTimeNumber("0.5"), 0.5);
  // The locale belongs to the whole process, so it is restored for the tests that follow. The
  // checks above use EXPECT and therefore can't leave before this line.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace quor
