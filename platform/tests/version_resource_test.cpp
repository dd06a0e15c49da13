/*
 * Checks that version records can be built, parsed, read from ELF executables and replaced inside
 * them, and that damaged input ends in EVersionResourceError. ReadVersionResource fetches a file's
 * raw record and ParseVersionStrings turns it into ordered key and value pairs, which the tests
 * compare as a whole or look up with Find. The damage tests keep one good original and spoil a
 * fresh copy for each case, so cases don't influence one another. Damaged or altered executables
 * are written to a temporary folder.
 */
#include "platform/version_resource.h"
#include "platform/tests/test_support.h"

#include "platform/process.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using namespace quor::plat;
using Entries = std::vector<std::pair<std::string, std::string>>;

namespace {

const fs::path kProbe = fs::path(QUOR_BIN_DIR) / "quor_proc_probe";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Returns the first match. The marker for a missing key differs from the empty string, so a test
// can tell an absent item from one that is present without text.
std::string Find(const Entries& e, const std::string& key) {
  for (const auto& [k, v] : e)
    if (k == key) return v;
  return "<absent>";
}

// Stores the low byte first: 0x1234 at offset 2 puts 0x34 into byte 2 and 0x12 into byte 3. An
// offset with fewer than two bytes left is ignored, since earlier damage may have shortened the
// string.
void Put16(std::string& d, std::size_t at, std::uint16_t v) {
  if (at + 2 > d.size()) return;
  d[at] = static_cast<char>(v & 0xFF);
  d[at + 1] = static_cast<char>(v >> 8);
}

// Callers name T explicitly so that the field's width decides how many bytes change: with T as
// std::uint16_t, a plain 0 overwrites two bytes and not the four of an int.
template <typename T>
void PutAt(std::string& d, std::size_t at, T v) {
  if (at + sizeof v <= d.size()) std::memcpy(d.data() + at, &v, sizeof v);
}

verinfo::FixedFileInfo Fixed() {
  verinfo::FixedFileInfo f;
  f.file_version[0] = 3;
  f.file_version[1] = 1;
  return f;
}

// CompanyName has to stay first, since the damage cases aim at kFirst and expect its entry there.
// The other values bring in characters outside ASCII, one that needs two UTF-16 units (U+1F600),
// and an empty text.
const Entries kSample = {{"CompanyName", "Quor Software"},
                         {"FileVersion", "3.1.0.0"},
                         {"LegalCopyright", "\u00A9 Quor <&> \U0001F600"},
                         {"Comments", ""}};

// Offsets of the sample's first entry (CompanyName).
constexpr std::size_t kFirst = verinfo::kFirstStringOffset;

}  // namespace

TEST(VersionResource, EveryExecutableOfTheBuildCarriesItsRecord) {
  int checked = 0;
  for (const auto& e : fs::directory_iterator(QUOR_BIN_DIR)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || (e.status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
    // Test executables are not part of the product.
    if (name.ends_with("_test") || name.ends_with("_itest") || name.ends_with("_fbtest") || name.ends_with("_guitest"))
      continue;
    // Executable scripts are skipped here. The literal is split because a hex escape takes in all
    // hex digits that follow it, and the E of ELF would otherwise be read as one of them.
    if (ReadFile(e.path()).substr(0, 4) != "\x7f" "ELF") continue;
    SCOPED_TRACE(name);
    auto record = ReadVersionResource(e.path());
    ASSERT_TRUE(record.has_value());
    auto items = ParseVersionStrings(*record);
    EXPECT_EQ(Find(items, "InternalName"), name);
    EXPECT_EQ(Find(items, "OriginalFilename"), name);
    const std::string version = Find(items, "FileVersion");
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
    ++checked;
  }
  EXPECT_GE(checked, 1);  // at least the probe of this folder
}

TEST(VersionResource, ProbeRecordHasTheStandardItems) {
  auto record = ReadVersionResource(kProbe);
  ASSERT_TRUE(record);
  auto items = ParseVersionStrings(*record);
  EXPECT_EQ(Find(items, "CompanyName"), "Quor Software");
  EXPECT_EQ(Find(items, "FileDescription"), "quor_proc_probe");
  // The bare holder: windows show it through "© %s".
  EXPECT_EQ(Find(items, "LegalCopyright"), "Quor Software");
  EXPECT_EQ(Find(items, "FileVersion"), Find(items, "ProductVersion"));
  EXPECT_EQ(Find(items, "Comments"), "");  // written, but empty
  // The exact count makes an additional or repeated item fail too, which lookups by key would
  // miss.
  EXPECT_EQ(items.size(), 10u);
}

TEST(VersionResource, FileWithoutRecordAndUnreadableFiles) {
  // Test executables carry no record: an ELF file without the section.
  EXPECT_FALSE(ReadVersionResource(OwnExecutablePath()).has_value());
  quor::testing::TempDir dir("quor-ver");
  // EXPECT_THROW checks only the type, and the message matters here as well, hence the explicit
  // try. Reaching ADD_FAILURE means that nothing was thrown.
  try {
    ReadVersionResource(dir.Path() / "missing");
    ADD_FAILURE();
  } catch (const EVersionResourceError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ReadVersionResource(dir.Path()), EVersionResourceError);
}

TEST(VersionResource, BuiltRecordRoundTripsWithFirstEntryAt152) {
  const std::string r = BuildVersionRecord(Fixed(), kSample);
  EXPECT_EQ(r.size() % 4, 0u);
  // The first two bytes hold the length of the whole record: 0x90 and 0x01 would give 0x90 + 0x01
  // * 256 = 400. The casts keep a byte of 0x80 or more from turning negative before it is
  // combined.
  EXPECT_EQ(static_cast<unsigned char>(r[0]) | static_cast<unsigned char>(r[1]) << 8, static_cast<int>(r.size()));
  // "CompanyName" is the first key, right at 152.
  EXPECT_EQ(r[kFirst + 6], 'C');
  EXPECT_EQ(ParseVersionStrings(r), kSample);
}

TEST(VersionResource, DamagedRecordsAreErrors) {
  const std::string good = BuildVersionRecord(Fixed(), kSample);
  const std::uint16_t first_len = static_cast<unsigned char>(good[kFirst]) | static_cast<unsigned char>(good[kFirst + 1]) << 8;
  // The fixed offsets follow from the layout: the root key starts at 6, the fixed block at 40, the
  // string block's key at 98, and the eight characters of the language key fill bytes 134 to 149.
  // Overwriting its terminator at 150 therefore makes that key longer. An entry length of 5 can't
  // even hold the six bytes in front of a key, and a length of 0 would keep a careless walk on the
  // same spot.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"empty", [](std::string& d) { d.clear(); }},
      {"ten bytes", [](std::string& d) { d.resize(10); }},
      {"cut before the first entry", [](std::string& d) { d.resize(151); }},
      {"cut in the middle", [](std::string& d) { d.resize(d.size() / 2); }},
      {"record length beyond the data", [](std::string& d) { Put16(d, 0, static_cast<std::uint16_t>(d.size() + 4)); }},
      {"record length below the first entry", [](std::string& d) { Put16(d, 0, 100); }},
      {"record ends inside the walk", [&](std::string& d) { Put16(d, 0, static_cast<std::uint16_t>(kFirst + first_len + 2)); }},
      {"wrong root key", [](std::string& d) { d[6] = 'X'; }},
      {"wrong fixed signature", [](std::string& d) { d[40] = 0; }},
      {"wrong fixed size", [](std::string& d) { Put16(d, 2, 48); }},
      {"no string-file block", [](std::string& d) { d[98] = 'V'; }},
      {"language key of 9 characters", [](std::string& d) { Put16(d, 150, u'0'); }},
      {"entry length 0", [](std::string& d) { Put16(d, kFirst, 0); }},
      {"entry length 5", [](std::string& d) { Put16(d, kFirst, 5); }},
      {"entry length past the record", [](std::string& d) { Put16(d, kFirst, 0xFFF0); }},
      {"value length past the entry", [&](std::string& d) { Put16(d, kFirst + 2, first_len); }},
      {"key not terminated", [&](std::string& d) {
         // Overwrites everything from the key to the end of the entry, value included, so no zero
         // unit is left that could pass for the key's end.
         for (std::size_t i = kFirst + 6; i < kFirst + first_len; i += 2) Put16(d, i, u'K');
       }},
      {"value not terminated", [&](std::string& d) { Put16(d, kFirst + first_len - 2, u'V'); }},
      {"no terminating entry", [](std::string& d) {
         // The translation block's zero value length ends the walk; without it the walk runs on.
         for (std::size_t i = kFirst; i + 4 <= d.size(); i += 4)
           if (d[i + 2] == 0 && d[i + 3] == 0 && d[i + 4] == 1) Put16(d, i + 2, 1);
       }},
  };
  for (const auto& c : cases) {
    std::string d = good;
    c.damage(d);
    EXPECT_THROW(ParseVersionStrings(d), EVersionResourceError) << c.what;
  }
}

// Random damage from a fixed seed: every outcome is a result or an EVersionResourceError,
// never a crash, a read outside the data or a walk that does not end.
TEST(VersionResource, MutatedRecordsNeverCrashOrHang) {
  const std::string good = BuildVersionRecord(Fixed(), kSample);
  std::mt19937 rng(20261217);
  // These values sit on the edges of the checks: around the six bytes before a key, around the
  // first entry at 152, at the 16-bit sign limit and maximum, and at the record's true length.
  const std::uint16_t interesting[] = {0, 1, 2, 4, 5, 6, 7, 8, 151, 152, 153, 0x7FFF, 0x8000, 0xFFFC, 0xFFFF,
                                       static_cast<std::uint16_t>(good.size())};
  int ok = 0, errors = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string d = good;
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < ops; ++k) {
      switch (rng() % 5) {
        // Damage adds up within a round, so a step may meet a string that case 2 has emptied; the
        // size tests keep the modulo from dividing by zero.
        case 0: if (!d.empty()) d[rng() % d.size()] = static_cast<char>(rng()); break;
        case 1: if (!d.empty()) Put16(d, (rng() % d.size()) & ~1u, interesting[rng() % std::size(interesting)]); break;
        case 2: d.resize(rng() % (d.size() + 1)); break;
        case 3: d.append(rng() % 64, static_cast<char>(rng())); break;
        // kFirst is 152, a multiple of four, so rounding the distance down keeps the write on a
        // four-byte boundary, where entries start: a distance of 14 becomes 12 and the write goes
        // to 164.
        case 4: if (d.size() > kFirst) Put16(d, kFirst + ((rng() % (d.size() - kFirst)) & ~3u), interesting[rng() % std::size(interesting)]); break;
      }
    }
    try {
      ParseVersionStrings(d);
      ++ok;
    } catch (const EVersionResourceError&) {
      ++errors;
    }
  }
  EXPECT_GT(errors, 0);
  EXPECT_GT(ok, 0);
}

TEST(VersionResource, DamagedElfFilesAreErrors) {
  quor::testing::TempDir dir("quor-ver");
  const std::string good = ReadFile(kProbe);
  Elf64_Ehdr eh;
  std::memcpy(&eh, good.data(), sizeof eh);
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  // Where the version section's header lies.
  std::size_t ver_hdr = 0;
  {
    Elf64_Shdr names;
    // Section header n lies at e_shoff + n * e_shentsize, and e_shstrndx picks the one whose data
    // holds the section names. With a table at 5000 and 64-byte headers, index 3 is at 5192.
    std::memcpy(&names, good.data() + eh.e_shoff + eh.e_shstrndx * eh.e_shentsize, sizeof names);
    for (int i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh;
      std::memcpy(&sh, good.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
      if (std::string(good.data() + names.sh_offset + sh.sh_name) == kVersionSectionName)
        ver_hdr = eh.e_shoff + i * eh.e_shentsize;
    }
  }
  ASSERT_NE(ver_hdr, 0u);
  const std::size_t names_hdr = eh.e_shoff + eh.e_shstrndx * eh.e_shentsize;

  // The wrapping offsets aim at checks that add before they compare: 2^64 - 3 plus a size of 400
  // comes to 397 in 64 bits and would seem to lie inside the file. The offset d.size() - 4 is
  // itself within the file, so only the section's end is out of range.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"not ELF", [](std::string& d) { d = "#!/bin/sh\necho hello\n"; }},
      {"empty", [](std::string& d) { d.clear(); }},
      {"header cut", [](std::string& d) { d.resize(40); }},
      {"big-endian", [](std::string& d) { d[EI_DATA] = ELFDATA2MSB; }},
      {"unknown class", [](std::string& d) { d[EI_CLASS] = 7; }},
      {"section table beyond the file", [&](std::string& d) { PutAt<std::uint64_t>(d, offsetof(Elf64_Ehdr, e_shoff), d.size() + 100); }},
      {"section table offset wraps", [&](std::string& d) { PutAt<std::uint64_t>(d, offsetof(Elf64_Ehdr, e_shoff), ~std::uint64_t{0} - 8); }},
      {"section header size 0", [](std::string& d) { PutAt<std::uint16_t>(d, offsetof(Elf64_Ehdr, e_shentsize), 0); }},
      {"too many sections", [](std::string& d) { PutAt<std::uint16_t>(d, offsetof(Elf64_Ehdr, e_shnum), 0xFF00); }},
      {"name table index out of range", [&](std::string& d) { PutAt<std::uint16_t>(d, offsetof(Elf64_Ehdr, e_shstrndx), eh.e_shnum); }},
      {"name table beyond the file", [&](std::string& d) { PutAt<std::uint64_t>(d, names_hdr + offsetof(Elf64_Shdr, sh_offset), d.size()); }},
      {"name table size huge", [&](std::string& d) { PutAt<std::uint64_t>(d, names_hdr + offsetof(Elf64_Shdr, sh_size), ~std::uint64_t{0}); }},
      {"section name outside the table", [&](std::string& d) { PutAt<std::uint32_t>(d, ver_hdr + offsetof(Elf64_Shdr, sh_name), 0xFFFFFF); }},
      {"version section beyond the file", [&](std::string& d) { PutAt<std::uint64_t>(d, ver_hdr + offsetof(Elf64_Shdr, sh_offset), d.size() - 4); }},
      {"version section offset wraps", [&](std::string& d) { PutAt<std::uint64_t>(d, ver_hdr + offsetof(Elf64_Shdr, sh_offset), ~std::uint64_t{0} - 2); }},
      {"version section huge", [&](std::string& d) { PutAt<std::uint64_t>(d, ver_hdr + offsetof(Elf64_Shdr, sh_size), std::uint64_t{1} << 40); }},
      {"version section without data", [&](std::string& d) { PutAt<std::uint32_t>(d, ver_hdr + offsetof(Elf64_Shdr, sh_type), SHT_NOBITS); }},
      {"file cut before the sections", [&](std::string& d) { d.resize(eh.e_shoff + 10); }},
  };
  for (const auto& c : cases) {
    std::string d = good;
    c.damage(d);
    const fs::path f = dir.Path() / "damaged";
    WriteFile(f, d);
    EXPECT_THROW(ReadVersionResource(f), EVersionResourceError) << c.what;
  }
}

TEST(VersionResource, ReplacedRecordIsReadAndTheProgramStillRuns) {
  quor::testing::TempDir dir("quor-ver");
  const fs::path copy = dir.Path() / "probe-copy";
  fs::copy_file(kProbe, copy);
  ::chmod(copy.c_str(), 0755);
  verinfo::FixedFileInfo f;
  f.file_version[0] = 9;
  ReplaceVersionResource(copy, BuildVersionRecord(f, {{"FileVersion", "9.8.7.6"}}));
  auto items = ParseVersionStrings(*ReadVersionResource(copy));
  // Comparing the whole list shows that none of the former items is left behind the new, shorter
  // record.
  EXPECT_EQ(items, (Entries{{"FileVersion", "9.8.7.6"}}));

  SpawnOptions o;
  o.argv = {copy.string(), "--exit", "3"};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.stdout_fd = devnull;
  EXPECT_EQ(ExitCodeOfStatus(StartProcess(o).Wait()), 3);
  ::close(devnull);

  // 5000 characters take 10,000 bytes as UTF-16, and a replacement of that size has to be refused.
  EXPECT_THROW(ReplaceVersionResource(copy, BuildVersionRecord(f, {{"Comments", std::string(5000, 'x')}})),
               EVersionResourceError);
  // This test's own executable carries no record, so there is nothing to replace.
  EXPECT_THROW(ReplaceVersionResource(OwnExecutablePath(), "x"), EVersionResourceError);
}
