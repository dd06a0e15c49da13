// Builds a version record in the layout the version reader walks: the root block
// "VS_VERSION_INFO" with its 52 bytes of fixed file information, the string-file block holding
// one string table with an 8-character language key, UTF-16 string entries, then the
// translation block. Every block starts on a 4-byte boundary and carries its 16-bit length.
//
// constexpr, so the build can place a finished record in the section ".quor_verinfo" of each
// executable with no code running at start-up (see cmake/QuorVersionInfo.cmake); tests build
// records at run time with the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quor::plat::verinfo {

inline constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
inline constexpr std::size_t kFixedInfoSize = 52;
// Where the first string entry lies in a record of this layout.
inline constexpr std::size_t kFirstStringOffset = 152;
inline constexpr std::u16string_view kLanguageKey = u"040904E4";  // US English, Windows-1252

struct FixedFileInfo {
  std::uint16_t file_version[4] = {0, 0, 0, 0};
  std::uint16_t product_version[4] = {0, 0, 0, 0};
  std::uint32_t file_flags_mask = 0x3F;
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0x00040004;  // the 32-bit platform value readers expect
  std::uint32_t file_type = 1;         // application
  std::uint32_t file_subtype = 0;
};

struct StringItem {
  std::u16string_view key;
  std::u16string_view value;
};

// Counts bytes only.
struct CountSink {
  std::size_t size = 0;
  constexpr void Put(std::size_t, unsigned char) {}
};

template <std::size_t N>
struct ArraySink {
  std::array<unsigned char, N> data{};
  constexpr void Put(std::size_t at, unsigned char b) {
    if (at < N) data[at] = b;
  }
};

template <typename Sink>
class RecordWriter {
 public:
  constexpr explicit RecordWriter(Sink& sink) : sink_(sink) {}
  constexpr std::size_t Pos() const { return pos_; }
  constexpr void U8(unsigned char b) { sink_.Put(pos_++, b); }
  constexpr void U16(std::uint16_t v) {
    U8(static_cast<unsigned char>(v & 0xFF));
    U8(static_cast<unsigned char>(v >> 8));
  }
  constexpr void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v & 0xFFFF));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  constexpr void Patch16(std::size_t at, std::uint16_t v) {
    sink_.Put(at, static_cast<unsigned char>(v & 0xFF));
    sink_.Put(at + 1, static_cast<unsigned char>(v >> 8));
  }
  constexpr void Text(std::u16string_view s) {  // with its terminating zero
    for (char16_t c : s) U16(static_cast<std::uint16_t>(c));
    U16(0);
  }
  constexpr void Align4() {
    while (pos_ % 4 != 0) U8(0);
  }
  // Header of a block: length (patched by End), value length, type, key.
  constexpr std::size_t Begin(std::uint16_t value_length, std::uint16_t type, std::u16string_view key) {
    Align4();
    const std::size_t start = pos_;
    U16(0);
    U16(value_length);
    U16(type);
    Text(key);
    Align4();
    return start;
  }
  constexpr void End(std::size_t start) { Patch16(start, static_cast<std::uint16_t>(pos_ - start)); }

 private:
  Sink& sink_;
  std::size_t pos_ = 0;
};

template <typename Sink>
constexpr std::size_t WriteRecord(Sink& sink, const FixedFileInfo& fixed, const StringItem* items, std::size_t count) {
  RecordWriter<Sink> w(sink);
  const auto root = w.Begin(kFixedInfoSize, 0, u"VS_VERSION_INFO");
  w.U32(kFixedSignature);
  w.U32(0x00010000);  // structure version 1.0
  w.U32(static_cast<std::uint32_t>(fixed.file_version[0]) << 16 | fixed.file_version[1]);
  w.U32(static_cast<std::uint32_t>(fixed.file_version[2]) << 16 | fixed.file_version[3]);
  w.U32(static_cast<std::uint32_t>(fixed.product_version[0]) << 16 | fixed.product_version[1]);
  w.U32(static_cast<std::uint32_t>(fixed.product_version[2]) << 16 | fixed.product_version[3]);
  w.U32(fixed.file_flags_mask);
  w.U32(fixed.file_flags);
  w.U32(fixed.file_os);
  w.U32(fixed.file_type);
  w.U32(fixed.file_subtype);
  w.U32(0);  // file date, unused
  w.U32(0);

  const auto string_file = w.Begin(0, 1, u"StringFileInfo");
  const auto table = w.Begin(0, 1, kLanguageKey);
  for (std::size_t i = 0; i < count; ++i) {
    // The value length counts characters with the terminating zero, so it is never 0: a value
    // length of 0 is what ends the reader's walk.
    const auto entry = w.Begin(static_cast<std::uint16_t>(items[i].value.size() + 1), 1, items[i].key);
    w.Text(items[i].value);
    w.End(entry);
  }
  w.End(table);
  w.End(string_file);

  const auto var_file = w.Begin(0, 1, u"VarFileInfo");
  const auto translation = w.Begin(4, 0, u"Translation");
  w.U16(0x0409);
  w.U16(0x04E4);
  w.End(translation);
  w.End(var_file);
  w.End(root);
  return w.Pos();
}

template <std::size_t Count>
constexpr std::size_t RecordSize(const FixedFileInfo& fixed, const StringItem (&items)[Count]) {
  CountSink sink;
  return WriteRecord(sink, fixed, items, Count);
}

template <std::size_t Size, std::size_t Count>
constexpr std::array<unsigned char, Size> BuildRecord(const FixedFileInfo& fixed, const StringItem (&items)[Count]) {
  ArraySink<Size> sink;
  WriteRecord(sink, fixed, items, Count);
  return sink.data;
}

}  // namespace quor::plat::verinfo
