// Stream helpers and file operations against their system peers, side by side in one run (best
// of 3 runs each).
//
//   compress_in_place_mb_per_s: CompressStreamInPlace of 64 MiB (half random, half text) in a
//     memory stream, in MiB of input per second.
//   compress2_mb_per_s: zlib's compress2 (default level) of the same bytes in one call.
//   compress_ratio_to_zlib: compress2's time / CompressStreamInPlace's time (1 = as fast).
//   copy_tree_ratio_cp: copying a tree of 10,000 small files with Tzk_FileOperation / the same
//     copy with `cp -a`.
#include "foundation/file_operations.h"
#include "foundation/stream_helpers.h"

#include "platform/process.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<std::uint8_t> MixedData(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::mt19937 rng(11);
  const std::string text = "Quor export of connection 42: 1234 records written, Müller & Söhne GmbH. ";
  for (std::size_t i = 0; i < size; ++i)
    out[i] = i < size / 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(text[i % text.size()]);
  return out;
}

void BenchCompression() {
  constexpr std::size_t kSize = 64u << 20;
  const auto data = MixedData(kSize);
  double ours = 1e9, zlib = 1e9;
  for (int run = 0; run < 3; ++run) {
    TMemoryStream m;
    m.WriteBuffer(data.data(), data.size());
    auto t0 = Clock::now();
    CompressStreamInPlace(m, [](double) {});
    auto t1 = Clock::now();
    ours = std::min(ours, Seconds(t0, t1));

    // The output buffer is allocated in the timed part, as CompressStreamInPlace allocates its.
    uLongf len = compressBound(kSize);
    t0 = Clock::now();
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[len]);
    if (compress2(out.get(), &len, data.data(), kSize, Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
    t1 = Clock::now();
    zlib = std::min(zlib, Seconds(t0, t1));
    if (static_cast<std::int64_t>(len) != m.Size()) std::abort();
  }
  fmt::print("compress_in_place_mb_per_s: {:.1f} MiB/s\n", 64 / ours);
  fmt::print("compress2_mb_per_s: {:.1f} MiB/s\n", 64 / zlib);
  fmt::print("compress_ratio_to_zlib: {:.3f} ratio\n", zlib / ours);
}

void MakeTree(const fs::path& root) {
  std::mt19937 rng(3);
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = root / fmt::format("folder{:03}", d);
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) {
      std::string content(512 + rng() % 3584, '\0');
      for (char& c : content) c = static_cast<char>('a' + rng() % 26);
      std::ofstream(folder / fmt::format("file{:03}.txt", f), std::ios::binary) << content;
    }
  }
}

void BenchCopyTree() {
  const char* base = std::getenv("TMPDIR");
  std::string t = (fs::path(base && *base ? base : "/tmp") / "quor-bench-streams-XXXXXX").string();
  if (!::mkdtemp(t.data())) std::abort();
  const fs::path root(t);
  MakeTree(root / "src");
  double ours = 1e9, cp = 1e9;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(root / "ours");
    fs::remove_all(root / "cp");
    fs::create_directories(root / "cp");
    Tzk_FileOperation op;
    op.Operations().AddCopyOperation((root / "src").string(), (root / "ours/src").string());
    auto t0 = Clock::now();
    if (!op.Execute()) std::abort();
    auto t1 = Clock::now();
    ours = std::min(ours, Seconds(t0, t1));

    plat::SpawnOptions o;
    o.argv = {"cp", "-a", (root / "src").string(), (root / "cp/src").string()};
    o.search_path = true;
    t0 = Clock::now();
    auto child = plat::StartProcess(o);
    if (plat::ExitCodeOfStatus(child.Wait()) != 0) std::abort();
    t1 = Clock::now();
    cp = std::min(cp, Seconds(t0, t1));
  }
  fs::remove_all(root);
  fmt::print("copy_tree_ms: {:.1f} ms\n", ours * 1000);
  fmt::print("copy_tree_cp_ms: {:.1f} ms\n", cp * 1000);
  fmt::print("copy_tree_ratio_cp: {:.3f} ratio\n", ours / cp);
}

}  // namespace

int main() {
  BenchCompression();
  BenchCopyTree();
  return 0;
}
