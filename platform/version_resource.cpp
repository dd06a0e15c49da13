/*
 * Finds a named section in an ELF file and reads it, overwrites it in place, or parses and builds
 * the version record it holds. Reading and replacing both go through LocateSection, which checks
 * the file's identification bytes and picks the 32-bit or 64-bit header layout for FindSection;
 * the result is an offset and size already checked against the file. A file without the section
 * gives an empty optional, while a malformed one raises EVersionResourceError. Parsing and
 * building work on bytes in memory and touch no file, so a caller reads first and then parses.
 */
#include "platform/version_resource.h"

#include "platform/registry.h"
#include "platform/utf16.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quor::plat {
namespace {

// A record is at most 64 KiB (its lengths are 16-bit); anything much larger is not one.
constexpr std::uint64_t kMaxSection = 1 << 20;

// Being noreturn, it can end a function that returns a value, as LocateSection does for an unknown
// class.
[[noreturn]] void Damaged(const std::filesystem::path& file, std::string_view why) {
  EVersionResourceError::RaiseException("\"{}\" is not a readable executable: {}", file.string(), why);
}

class FileReader {
 public:
  // The destructor does not run when a constructor throws, so each failure path closes the
  // descriptor itself.
  explicit FileReader(const std::filesystem::path& file) : file_(file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      if (fd_ >= 0) ::close(fd_);
      EVersionResourceError::RaiseException("{}: \"{}\"", std::strerror(e), file.string());
    }
    // Opening a directory read-only succeeds on Linux, so it has to be refused explicitly.
    if (S_ISDIR(st.st_mode)) {
      ::close(fd_);
      EVersionResourceError::RaiseException("{}: \"{}\"", std::strerror(EISDIR), file.string());
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileReader() { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::uint64_t Size() const { return size_; }

  // Reads [offset, offset + length) or raises: no part of it may lie outside the file.
  std::string Read(std::uint64_t offset, std::uint64_t length, std::string_view what) const {
    // Written as a subtraction because offset + length could wrap for values taken from a damaged
    // header.
    if (offset > size_ || length > size_ - offset) Damaged(file_, fmt::format("{} lies outside the file", what));
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      // pread may deliver less than asked, hence the loop; it takes an explicit position, so reads
      // do not depend on each other's order.
      const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) EVersionResourceError::RaiseException("{}: \"{}\"", std::strerror(errno), file_.string());
      // The range was inside the size taken at opening, so an early end means the file has shrunk
      // since.
      if (n == 0) Damaged(file_, fmt::format("{} lies outside the file", what));
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The header fields in use, widened so that 32-bit and 64-bit files share the code after the copy.
struct Section {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

struct Extent {
  std::uint64_t offset;
  std::uint64_t size;
};

// Walks the section table and returns the first section called wanted. Positions and sizes come
// from the file, so each is checked before it is used to read or allocate.
template <typename Ehdr, typename Shdr>
std::optional<Extent> FindSection(const FileReader& f, const std::filesystem::path& file,
                                  std::string_view wanted) {
  Ehdr eh;
  const std::string head = f.Read(0, sizeof eh, "the ELF header");
  std::memcpy(&eh, head.data(), sizeof eh);
  if (eh.e_shoff == 0) return std::nullopt;  // no section table: no record
  // A larger entry size is accepted: the walk steps by e_shentsize and reads only the leading Shdr
  // part of each entry.
  if (eh.e_shentsize < sizeof(Shdr)) Damaged(file, "section header size too small");

  auto section = [&](std::uint64_t index) {
    const std::uint64_t at = eh.e_shoff + index * eh.e_shentsize;
    if (at < eh.e_shoff) Damaged(file, "section table position wraps");
    Shdr sh;
    const std::string raw = f.Read(at, sizeof sh, "a section header");
    std::memcpy(&sh, raw.data(), sizeof sh);
    return Section{sh.sh_name, sh.sh_type, sh.sh_offset, sh.sh_size, sh.sh_link};
  };

  // Large counts live in the first section header.
  std::uint64_t count = eh.e_shnum;
  std::uint64_t names_index = eh.e_shstrndx;
  // A zero e_shnum means the real count is in the first header's size field; SHN_XINDEX means the
  // name table's index is in its link field.
  if (count == 0 || names_index == SHN_XINDEX) {
    const Section zero = section(0);
    if (count == 0) count = zero.size;
    if (names_index == SHN_XINDEX) names_index = zero.link;
  }
  // Bounds the loop below by what the file could hold, before a count from the header is relied
  // on.
  if (count > (f.Size() / eh.e_shentsize) + 1) Damaged(file, "section count exceeds the file");
  // Also catches a count that is still zero, since no index is below it.
  if (names_index >= count) Damaged(file, "section name table index out of range");

  const Section names = section(names_index);
  // The table is read into memory whole, so its size is capped at 16 MiB first.
  if (names.size > kMaxSection * 16) Damaged(file, "section name table too large");
  const std::string table = f.Read(names.offset, names.size, "the section name table");
  for (std::uint64_t i = 0; i < count; ++i) {
    const Section s = section(i);
    if (s.name >= table.size()) Damaged(file, "section name outside the name table");
    // A section's name is an offset into the table, and the text runs to the next zero byte.
    const auto end = table.find('\0', s.name);
    if (end == std::string::npos) Damaged(file, "section name not terminated");
    if (std::string_view(table).substr(s.name, end - s.name) != wanted) continue;
    // Such a section takes up no space in the file, so its offset leads to no contents of its own.
    if (s.type == SHT_NOBITS) Damaged(file, fmt::format("section {} holds no data", wanted));
    if (s.size > kMaxSection) Damaged(file, fmt::format("section {} too large", wanted));
    // Checked here as well as in Read, because ReplaceVersionResource writes to this extent
    // without reading it, and a write past the end would lengthen the file.
    if (s.offset > f.Size() || s.size > f.Size() - s.offset)
      Damaged(file, fmt::format("section {} lies outside the file", wanted));
    return Extent{s.offset, s.size};
  }
  return std::nullopt;
}

// Little-endian: bytes 34 12 give 0x1234. The casts to unsigned char stop bytes from 0x80 up from
// being sign-extended. The caller must ensure that at + 1 lies inside d.
std::uint16_t U16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

std::uint32_t U32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(U16(d, at)) | static_cast<std::uint32_t>(U16(d, at + 2)) << 16;
}

// The zero-terminated UTF-16 text at [at, end); raises when no terminator lies before end.
// A lone surrogate becomes U+FFFD.
std::string TextAt(std::string_view d, std::size_t at, std::size_t end, std::string_view what) {
  std::u16string units;
  for (std::size_t i = at;; i += 2) {
    // The caller's end must not exceed d.size(), as this is the only bound on the reads.
    if (i + 2 > end) EVersionResourceError::RaiseException("{} at offset {} runs past its entry", what, at);
    const char16_t u = U16(d, i);
    if (u == 0) return Utf16ToUtf8(units);
    units.push_back(u);
  }
}

bool KeyIs(std::string_view d, std::size_t at, std::u16string_view key) {
  // The extra unit is the terminator, which the loop compares too, so a longer key that merely
  // starts with this one does not match.
  if (at + 2 * (key.size() + 1) > d.size()) return false;
  for (std::size_t i = 0; i <= key.size(); ++i)
    if (U16(d, at + 2 * i) != (i < key.size() ? key[i] : 0)) return false;
  return true;
}

// Expects valid UTF-8: the lead byte alone decides the length, so C3 A9 gives (0x03 << 6) | 0x29 =
// 0xE9. Utf8ToUtf16 is the variant that validates.
std::u16string Utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    int len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Collects bytes written by position. Growing fills with zeros, so positions the writer skips read
// as zero.
struct StringSink {
  std::string data;
  void Put(std::size_t at, unsigned char b) {
    if (at >= data.size()) data.resize(at + 1);
    data[at] = static_cast<char>(b);
  }
};

std::optional<Extent> LocateSection(const FileReader& f, const std::filesystem::path& file,
                                    std::string_view name = kVersionSectionName) {
  // A file shorter than the identification bytes gives an empty string, so it is reported as not
  // being ELF instead of as a failed read.
  const std::string ident = f.Size() >= EI_NIDENT ? f.Read(0, EI_NIDENT, "the ELF header") : std::string();
  if (ident.size() < EI_NIDENT || std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) Damaged(file, "not an ELF file");
  // FindSection copies headers straight into the structs without swapping bytes.
  if (ident[EI_DATA] != ELFDATA2LSB) Damaged(file, "not a little-endian ELF file");
  if (ident[EI_CLASS] == ELFCLASS64) return FindSection<Elf64_Ehdr, Elf64_Shdr>(f, file, name);
  if (ident[EI_CLASS] == ELFCLASS32) return FindSection<Elf32_Ehdr, Elf32_Shdr>(f, file, name);
  Damaged(file, "unknown ELF class");
}

}  // namespace

// Returns the whole section, including any zeros after the record; ParseVersionStrings goes by the
// length stored in the record.
std::optional<std::string> ReadVersionResource(const std::filesystem::path& file) {
  FileReader f(file);
  const auto extent = LocateSection(f, file);
  if (!extent) return std::nullopt;
  return f.Read(extent->offset, extent->size, "the version section");
}

std::optional<std::string> ReadElfSection(const std::filesystem::path& file, std::string_view name) {
  FileReader f(file);
  const auto extent = LocateSection(f, file, name);
  if (!extent) return std::nullopt;
  return f.Read(extent->offset, extent->size, "the section");
}

void ReplaceVersionResource(const std::filesystem::path& file, std::string_view record) {
  std::optional<Extent> extent;
  {
    // The scope closes the reading descriptor before the file is opened for writing.
    FileReader f(file);
    extent = LocateSection(f, file);
  }
  if (!extent) Damaged(file, "no version section to replace");
  // The record is replaced in place, so nothing after the section may move and a longer record is
  // refused.
  if (record.size() > extent->size)
    EVersionResourceError::RaiseException("a version record of {} bytes does not fit the {} bytes of \"{}\"",
                                          record.size(), extent->size, file.string());
  std::string data(record);
  // Zeros up to the section's end wipe out the tail of a longer previous record.
  data.resize(extent->size, '\0');
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) EVersionResourceError::RaiseException("{}: \"{}\"", std::strerror(errno), file.string());
  const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(extent->offset));
  const int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(data.size()))
    EVersionResourceError::RaiseException("{}: \"{}\"", std::strerror(n < 0 ? e : EIO), file.string());
}

std::vector<std::pair<std::string, std::string>> ParseVersionStrings(std::string_view d) {
  using namespace verinfo;
  // The layout the walk relies on: root block, fixed information, string-file block and a
  // string table with an 8-character language key, so the first entry lies at 152.
  if (d.size() < kFirstStringOffset) EVersionResourceError::RaiseException("version record truncated ({} bytes)", d.size());
  // Reads at fixed offsets are covered by the size check above; from here on the record's own
  // length, not the buffer's, limits the walk.
  const std::size_t root_length = U16(d, 0);
  if (root_length > d.size()) EVersionResourceError::RaiseException("version record length {} exceeds its {} bytes", root_length, d.size());
  if (root_length < kFirstStringOffset) EVersionResourceError::RaiseException("version record length {} too small", root_length);
  if (!KeyIs(d, 6, u"VS_VERSION_INFO") || U16(d, 2) != kFixedInfoSize || U32(d, 40) != kFixedSignature)
    EVersionResourceError::RaiseException("not a version record");
  // The second block's key starts at 98 and takes 30 bytes with its terminator, so the string
  // table starts at 128. After its 6-byte header and 16 bytes of language key, the terminator must
  // be at 150.
  if (!KeyIs(d, 98, u"StringFileInfo") || U16(d, 128 + 6 + 16) != 0)
    EVersionResourceError::RaiseException("version record without a string table of the expected layout");

  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t end = root_length;
  std::size_t pos = kFirstStringOffset;
  while (true) {
    if (pos + 4 > end) EVersionResourceError::RaiseException("version record ends at offset {} before its last entry", pos);
    const std::size_t length = U16(d, pos);
    const std::size_t value_length = U16(d, pos + 2);
    // A zero value length ends the list, so an entry with an empty value ends it too.
    if (value_length == 0) return out;
    // The entry header is 6 bytes. Refusing less also guarantees that pos moves forward on every
    // pass.
    if (length < 6) EVersionResourceError::RaiseException("entry at offset {} has length {}", pos, length);
    if (pos + length > end) EVersionResourceError::RaiseException("entry at offset {} runs past the record", pos);
    const std::size_t body = pos + 6;
    const std::size_t body_end = pos + length;
    // Value lengths count 16-bit units, hence the doubling. This check keeps the start of the
    // value from falling before the body.
    if (2 * value_length > length - 6)
      EVersionResourceError::RaiseException("entry at offset {}: value length {} exceeds the entry", pos, value_length);
    std::string key = TextAt(d, body, body_end, "key");
    // Located from the entry's end, which skips padding after the key. An entry at 152 with length
    // 22 and value length 3 ends at 174, so its value starts at 168; the next entry starts at 176.
    std::string value = TextAt(d, body_end - 2 * value_length, body_end, "value");
    out.emplace_back(std::move(key), std::move(value));
    // Positions are 16-bit: an entry that would carry the walk beyond them is damaged.
    const std::size_t next = (pos + length + 3) & ~std::size_t{3};
    if (next > 0xFFFF) EVersionResourceError::RaiseException("entry at offset {} carries the walk past 65535", pos);
    pos = next;
  }
}

std::string BuildVersionRecord(const verinfo::FixedFileInfo& fixed,
                               const std::vector<std::pair<std::string, std::string>>& strings) {
  std::vector<std::u16string> storage;
  // Exactly two strings are stored per pair, so storage never reallocates and the strings stay
  // where they are while items is built from them.
  storage.reserve(strings.size() * 2);
  std::vector<verinfo::StringItem> items;
  for (const auto& [k, v] : strings) {
    storage.push_back(Utf16(k));
    storage.push_back(Utf16(v));
    items.push_back({storage[storage.size() - 2], storage.back()});
  }
  StringSink sink;
  verinfo::WriteRecord(sink, fixed, items.data(), items.size());
  return sink.data;
}

// Returns an empty path when the link cannot be read.
std::filesystem::path OwnExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path OwnModulePath() {
  // dladdr names the loaded object containing this function: the shared library if the code is
  // built into one, otherwise the program.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnModulePath), &info) != 0 && info.dli_fname && *info.dli_fname) {
    std::error_code ec;
    // The loader's name may be relative, so it is resolved against the current directory; if that
    // fails, the executable's path is used.
    auto p = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return p;
  }
  return OwnExecutablePath();
}

}  // namespace quor::plat
