// Seekable byte streams with a settable size: memory and file streams, the files that delete
// themselves and the fresh temporary files.
//
// std::iostream has no "set size" and no shared notion of a stream's size, which the stream
// helpers need, hence this small hierarchy. Read returns what it got (short at the end);
// ReadBuffer and WriteBuffer raise EReadError / EWriteError when not all bytes move.
#pragma once

#include "platform/exception.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quor {

QUOR_EXCEPTION_CLASS(EStreamError, Exception);
QUOR_EXCEPTION_CLASS(EReadError, EStreamError);
QUOR_EXCEPTION_CLASS(EWriteError, EStreamError);
QUOR_EXCEPTION_CLASS(EFCreateError, EStreamError);
QUOR_EXCEPTION_CLASS(EFOpenError, EStreamError);

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Up to aCount bytes from the position; fewer only at the end.
  virtual std::size_t Read(void* aBuffer, std::size_t aCount) = 0;
  // All bytes at the position (growing the stream), or raises EWriteError.
  virtual std::size_t Write(const void* aBuffer, std::size_t aCount) = 0;
  // The new position; raises for a position before the start.
  virtual std::int64_t Seek(std::int64_t aOffset, TSeekOrigin aOrigin) = 0;
  virtual std::int64_t Size() const = 0;
  // Cuts or extends (with zero bytes); a position beyond the new end moves to the end.
  virtual void SetSize(std::int64_t aSize) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t aPosition) { Seek(aPosition, TSeekOrigin::soBeginning); }
  void ReadBuffer(void* aBuffer, std::size_t aCount);
  void WriteBuffer(const void* aBuffer, std::size_t aCount);
  // Copies aCount bytes (all from position 0 when aCount is 0) from aSource; returns the count.
  std::int64_t CopyFrom(TStream& aSource, std::int64_t aCount);
};

class TMemoryStream : public TStream {
 public:
  std::size_t Read(void* aBuffer, std::size_t aCount) override;
  std::size_t Write(const void* aBuffer, std::size_t aCount) override;
  std::int64_t Seek(std::int64_t aOffset, TSeekOrigin aOrigin) override;
  std::int64_t Size() const override { return static_cast<std::int64_t>(FData.size()); }
  void SetSize(std::int64_t aSize) override;

  const std::vector<std::uint8_t>& Memory() const { return FData; }
  // Exchanges the content; the position stays (clamped to the new size).
  void SwapContent(std::vector<std::uint8_t>& aData);

 private:
  std::vector<std::uint8_t> FData;
  std::size_t FPosition = 0;
};

enum class TFileMode {
  fmCreate,         // created anew or emptied, read-write, mode 0600 when new
  fmOpenRead,       // an existing file, read only
  fmOpenReadWrite,  // an existing file, read-write
};

class TFileStream : public TStream {
 public:
  // Raises EFCreateError / EFOpenError with the system's reason.
  TFileStream(const std::string& aFileName, TFileMode aMode);
  ~TFileStream() override;

  std::size_t Read(void* aBuffer, std::size_t aCount) override;
  std::size_t Write(const void* aBuffer, std::size_t aCount) override;
  std::int64_t Seek(std::int64_t aOffset, TSeekOrigin aOrigin) override;
  std::int64_t Size() const override;
  void SetSize(std::int64_t aSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

  // Whether the handle was opened for writing.
  bool Writable() const;

 protected:
  // Takes an open handle of aFileName.
  TFileStream(std::string aFileName, int aHandle);
  // Closes the handle (for descendants that must act after the close).
  void CloseHandle() noexcept;

 private:
  std::string FFileName;
  int FHandle = -1;
  std::int64_t FPosition = 0;
};

// A file stream that deletes its file when destroyed (a file already gone is no error).
class TFileStreamDelete : public TFileStream {
 public:
  using TFileStream::TFileStream;
  ~TFileStreamDelete() override;

 protected:
  TFileStreamDelete(std::string aFileName, int aHandle) : TFileStream(std::move(aFileName), aHandle) {}
};

// A fresh, empty file of its own in the application's temporary folder (not on the list of
// files deleted at the end: the stream deletes it). The extension is trimmed; "" and "." give
// ".quortmp"; one without a leading dot gets one.
class TFileStreamTemp : public TFileStreamDelete {
 public:
  explicit TFileStreamTemp(const std::string& aExtension);
  static std::string NormalizeExtension(const std::string& aExtension);

 private:
  struct OpenedFile {
    std::string name;
    int handle;
  };
  explicit TFileStreamTemp(OpenedFile aFile);
  static OpenedFile CreateFile(const std::string& aExtension);
};

}  // namespace quor
