// Helpers on any stream: in-place zlib compression with progress, little-endian typed reads and
// writes, memory stream <-> text in the ANSI code page (a stream's digest: digests/hash_hex.h).
#pragma once

#include "foundation/stream.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quor {

// The fraction of the source read, from 0 to 1.
using TZipProgressEvent = std::function<void(double)>;

// Replaces the stream's whole content by its zlib form (RFC 1950, default level, window bits
// 15; the same bytes as zlib's compress2 at that level) and leaves the position at the end.
// Progress: the fraction of the source read each time an output block is written, then once 0.
// The compressed form is built in memory first, so a failure while compressing leaves the
// source as it was. A memory stream then takes the new buffer; any other stream is written
// over from its start and cut to the new length, in its own file (links and other names of a
// file see the result). A write that fails there leaves the stream partly rewritten; a file
// stream opened for reading only is refused (EWriteError) before anything is read.
void CompressStreamInPlace(TStream& aStream, const TZipProgressEvent& aProgress);

// The same zlib form of aSource from its start, handed to aSink piece by piece as it is made;
// the source is read in blocks and keeps its content.
using TCompressedSink = std::function<void(const std::uint8_t* aData, std::size_t aSize)>;
void CompressStreamTo(TStream& aSource, const TCompressedSink& aSink);

// Little-endian values at the position; a read that finds the stream ending early raises
// EReadError. Writes return the number of bytes written.
int ReadByte(TStream& aStream);
std::uint16_t ReadWord(TStream& aStream);
std::int32_t ReadInteger(TStream& aStream);
std::size_t WriteByte(TStream& aStream, int aValue);
std::size_t WriteWord(TStream& aStream, int aValue);
std::size_t WriteInteger(TStream& aStream, std::int32_t aValue);

// The text in Windows-1252, written from position 0 in 1 MiB blocks (the stream is not cut:
// pass an empty one); the position is left after the bytes. A character the code page lacks
// raises plat::ECodePageError.
void LoadFromText(TMemoryStream& aStream, const std::string& aText);
// The whole content decoded from Windows-1252; the position is kept.
std::string SaveToText(TMemoryStream& aStream);

}  // namespace quor
