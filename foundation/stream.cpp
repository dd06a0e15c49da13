/*
 * Moves bytes between callers and either a vector in memory or a POSIX file handle. Both kinds
 * keep a position of their own, and the file stream passes it to each pread and pwrite, so the
 * handle's kernel offset plays no part. ReadBuffer, WriteBuffer and CopyFrom are built on the
 * virtual calls and turn a short transfer into an exception. A temporary file is created and
 * opened before its stream is constructed, and the destructor closes and then unlinks it.
 */
#include "foundation/stream.h"

#include "foundation/application_utilities.h"
#include "foundation/toolbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quor {

namespace {

std::string SystemText(int err) { return std::strerror(err); }

// With size 100, offset -10 from the end gives 90, and -101 raises. There is no upper limit: a
// position beyond the end is allowed, and Read and Write have to cope with it.
std::int64_t NewPosition(std::int64_t current, std::int64_t size, std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? current : size;
  const std::int64_t pos = base + offset;
  if (pos < 0) EStreamError::RaiseException("Ungültige Stream-Position {}", pos);
  return pos;
}

constexpr std::size_t kCopyBlock = 1048576;

}  // namespace

// ---- TStream ----

void TStream::ReadBuffer(void* aBuffer, std::size_t aCount) {
  if (Read(aBuffer, aCount) != aCount) EReadError::RaiseException("Stream-Lesefehler");
}

void TStream::WriteBuffer(const void* aBuffer, std::size_t aCount) {
  if (Write(aBuffer, aCount) != aCount) EWriteError::RaiseException("Stream-Schreibfehler");
}

// Copies in blocks of at most 1 MiB, so 2.5 MiB moves as 1, 1 and 0.5. An empty source with aCount
// 0 skips the loop and returns 0. A source that ends early raises EReadError, with the blocks
// before it already written here.
std::int64_t TStream::CopyFrom(TStream& aSource, std::int64_t aCount) {
  if (aCount == 0) {
    aSource.SetPosition(0);
    aCount = aSource.Size();
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(aCount, kCopyBlock)));
  for (std::int64_t left = aCount; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, kCopyBlock));
    aSource.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  return aCount;
}

// ---- TMemoryStream ----

std::size_t TMemoryStream::Read(void* aBuffer, std::size_t aCount) {
  // Seek may have left the position beyond the end; without this test the unsigned subtraction
  // below would wrap to a huge count.
  if (FPosition >= FData.size()) return 0;
  const std::size_t n = std::min(aCount, FData.size() - FPosition);
  std::memcpy(aBuffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

std::size_t TMemoryStream::Write(const void* aBuffer, std::size_t aCount) {
  // Returning here keeps an empty write at a position beyond the end from growing the stream.
  if (aCount == 0) return 0;
  // Growing fills a gap with zero bytes: 4 bytes of data, position 6 and 2 bytes written give size
  // 8, with bytes 4 and 5 zero.
  if (FPosition + aCount > FData.size()) FData.resize(FPosition + aCount);
  std::memcpy(FData.data() + FPosition, aBuffer, aCount);
  FPosition += aCount;
  return aCount;
}

std::int64_t TMemoryStream::Seek(std::int64_t aOffset, TSeekOrigin aOrigin) {
  FPosition = static_cast<std::size_t>(NewPosition(static_cast<std::int64_t>(FPosition), Size(), aOffset, aOrigin));
  return static_cast<std::int64_t>(FPosition);
}

void TMemoryStream::SetSize(std::int64_t aSize) {
  FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(aSize, 0)));
  FPosition = std::min(FPosition, FData.size());
}

void TMemoryStream::SwapContent(std::vector<std::uint8_t>& aData) {
  FData.swap(aData);
  FPosition = std::min(FPosition, FData.size());
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& aFileName, TFileMode aMode) : FFileName(aFileName) {
  // O_CLOEXEC keeps the handle from being inherited by a program started through exec.
  int flags = O_CLOEXEC;
  switch (aMode) {
    case TFileMode::fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TFileMode::fmOpenRead: flags |= O_RDONLY; break;
    case TFileMode::fmOpenReadWrite: flags |= O_RDWR; break;
  }
  FHandle = ::open(aFileName.c_str(), flags, 0600);
  if (FHandle >= 0) return;
  // Saved at once, because building the message may make calls that change errno.
  const int err = errno;
  if (aMode == TFileMode::fmCreate)
    EFCreateError::RaiseException("Datei {} kann nicht erstellt werden. {}", aFileName, SystemText(err));
  EFOpenError::RaiseException("Datei {} kann nicht geöffnet werden. {}", aFileName, SystemText(err));
}

TFileStream::TFileStream(std::string aFileName, int aHandle)
    : FFileName(std::move(aFileName)), FHandle(aHandle) {}

TFileStream::~TFileStream() { CloseHandle(); }

void TFileStream::CloseHandle() noexcept {
  // The handle becomes -1, so the second call, from ~TFileStream after ~TFileStreamDelete has
  // closed it, does nothing.
  if (FHandle >= 0) ::close(std::exchange(FHandle, -1));
}

std::size_t TFileStream::Read(void* aBuffer, std::size_t aCount) {
  auto* p = static_cast<std::uint8_t*>(aBuffer);
  std::size_t done = 0;
  while (done < aCount) {
    // pread may return less than asked, so the loop goes on behind the bytes it has until the
    // count is reached or 0 marks the end of the file. A call interrupted by a signal is simply
    // repeated.
    const ssize_t n = ::pread(FHandle, p + done, aCount - done, FPosition + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) EReadError::RaiseException("Stream-Lesefehler: {}", SystemText(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Moved only after the loop, so a read that raises leaves the position where it was.
  FPosition += static_cast<std::int64_t>(done);
  return done;
}

std::size_t TFileStream::Write(const void* aBuffer, std::size_t aCount) {
  auto* p = static_cast<const std::uint8_t*>(aBuffer);
  std::size_t done = 0;
  while (done < aCount) {
    const ssize_t n = ::pwrite(FHandle, p + done, aCount - done, FPosition + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write that moves nothing counts as a full disk; going on would loop forever. Blocks
    // written before the failure stay in the file, while the position is unchanged.
    if (n <= 0) EWriteError::RaiseException("Stream-Schreibfehler: {}", SystemText(n < 0 ? errno : ENOSPC));
    done += static_cast<std::size_t>(n);
  }
  FPosition += static_cast<std::int64_t>(done);
  return done;
}

std::int64_t TFileStream::Seek(std::int64_t aOffset, TSeekOrigin aOrigin) {
  // Only soEnd needs the size, so the other origins save the fstat call; NewPosition ignores the 0
  // they pass.
  FPosition = NewPosition(FPosition, aOrigin == TSeekOrigin::soEnd ? Size() : 0, aOffset, aOrigin);
  return FPosition;
}

std::int64_t TFileStream::Size() const {
  struct stat st {};
  if (::fstat(FHandle, &st) != 0) EStreamError::RaiseException("Stream-Fehler: {}", SystemText(errno));
  return st.st_size;
}

void TFileStream::SetSize(std::int64_t aSize) {
  if (::ftruncate(FHandle, aSize) != 0) EWriteError::RaiseException("Stream-Schreibfehler: {}", SystemText(errno));
  FPosition = std::min(FPosition, aSize);
}

bool TFileStream::Writable() const {
  const int flags = ::fcntl(FHandle, F_GETFL);
  // The access mode is a value within the flags, not a bit of its own, so it has to be masked out
  // and compared.
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// ---- TFileStreamDelete, TFileStreamTemp ----

TFileStreamDelete::~TFileStreamDelete() {
  const std::string name = FileName();
  CloseHandle();
  ::unlink(name.c_str());  // gone already, or not deletable: ignored
}

std::string TFileStreamTemp::NormalizeExtension(const std::string& aExtension) {
  std::string ext = TToolbox::TrimBlanks(aExtension);
  if (ext.empty() || ext == ".") return kTempFileExtension;
  if (ext[0] == '.') return ext;
  std::string dotted(1, '.');
  dotted.append(ext);
  return dotted;
}

TFileStreamTemp::OpenedFile TFileStreamTemp::CreateFile(const std::string& aExtension) {
  const std::string name = CreateTempFileName(NormalizeExtension(aExtension), false, false);
  // The file was just made (0600, never over an existing one); open what is there, not a link.
  const int fd = ::open(name.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before unlink can change it. No stream exists yet whose destructor would
    // delete the file, so it is removed here.
    const int err = errno;
    ::unlink(name.c_str());
    EFCreateError::RaiseException("Datei {} kann nicht erstellt werden. {}", name, SystemText(err));
  }
  return {name, fd};
}

// Delegates so that CreateFile runs once and its name and handle reach the base class together.
TFileStreamTemp::TFileStreamTemp(const std::string& aExtension) : TFileStreamTemp(CreateFile(aExtension)) {}

TFileStreamTemp::TFileStreamTemp(OpenedFile aFile) : TFileStreamDelete(std::move(aFile.name), aFile.handle) {}

}  // namespace quor
