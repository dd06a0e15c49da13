/*
 * Drives the terminal client through its public calls while a scripted peer answers on the other
 * end of a socketpair, and checks both the caller's result and what the peer received. A test
 * fills a peer configuration, PeerLink builds holder, client information and client around it, and
 * each open by the holder starts one more peer in its own thread. Most tests preset the client's
 * version instead of probing for it, because requests are gated by version. Requests and pushes
 * are read only after the exchange has ended, or after the channel was renewed and the peer
 * stopped. Pauses and channel ages run on counted or manual time; silence, trickle and cancel
 * tests use real time with generous upper bounds.
 */
#include "terminal_client/terminal_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/digests/hash_hex.h"
#include "foundation/stream_helpers.h"
#include "foundation/toolbox.h"
#include "platform/ansi_codepage.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "terminal_client/tests/fake_peer.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::TFakePeer;
using testing::TPeerConfig;
using testing::TPeerFault;

// Reduces a whole record to one string, so a single comparison covers every byte of it. The golden
// values are written in upper case, so the comparison relies on HashHex giving upper-case digits.
std::string Sha(std::span<const std::byte> s) { return HashHex(kHashTypeSHA256, testing::ToBytes(s)); }

// The same size and seed give the same bytes in each run, because the standard fixes the sequence
// of mt19937. The low byte of each number is kept. Such data hardly compress, which the push tests
// use to keep the compressed form as large as the source.
std::string RandomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A holder whose every open makes a socketpair with a fake peer on the other end.
class PeerLink {
 public:
  // Both lambdas hold this, so a PeerLink must stay at one address for as long as its holder
  // lives. The pause function only adds up what it was asked to sleep, so retries and settling
  // pauses cost a test no time but can still be checked through slept.
  explicit PeerLink(TPeerConfig aConfig)
      : config(std::move(aConfig)),
        holder([this](std::string_view) { return Open(); }, nullptr,
               [this](milliseconds ms) { slept += ms; }),
        client(nullptr, &holder, &info) {}

  // Attempts are counted before anything can fail, so opens also includes refused ones. On success
  // the client's side of the pair goes into the returned channel and the other side to a new peer.
  TChannelOpenResult Open() {
    ++opens;
    // 1 reports that there is no channel server, any other nonzero value that the open was
    // refused. No socket and no peer are made in either case, so Peer() has nothing to return
    // after it.
    if (refuse) return {nullptr, refuse == 1 ? TOpenFailure::Unavailable : TOpenFailure::Refused};
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {nullptr, TOpenFailure::Transient};
    // This fault is played here and not by the fake peer: the open succeeds, but nobody is on the
    // other end. No peer is recorded for it, so such a test can count opens but cannot ask for
    // requests.
    if (config.Fault == TPeerFault::RefuseVersion) {
      ::close(sv[1]);  // an endpoint that takes nothing: the first write fails
      return {OpenSocketChannel(sv[0]), TOpenFailure::None};
    }
    // Peers are added and never replaced, so the records of an earlier connection survive a
    // reopen. They are held by pointer because a running peer must not move when the vector grows.
    peers.push_back(std::make_unique<TFakePeer>(sv[1], config));
    peers.back()->Start();
    return {OpenSocketChannel(sv[0]), TOpenFailure::None};
  }
  // Fills the client information as a VERSION answer would, without opening a channel. The version
  // goes into bytes 0 to 3, lowest byte first, and the scanner flag into byte 260: version 15
  // gives 0F 00 00 00. The rest of the 276 bytes stays zero.
  void SetVersion(std::int32_t v, bool twain = true) {
    std::uint8_t rec[276] = {};
    for (int k = 0; k < 4; ++k) rec[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k));
    rec[260] = twain;
    info.Assign(rec);
  }
  // Joins the records of all connections in the order they were opened, so index 0 is the first
  // request of the first connection. After one-way requests, call holder.ReNew() and stop the peer
  // first, since no answer shows that the peer has read them.
  std::vector<TRequestRecord> Requests() const {
    std::vector<TRequestRecord> all;
    for (const auto& p : peers)
      for (const auto& r : p->Requests()) all.push_back(r);
    return all;
  }
  // The peer of the latest open. At least one open must have produced a peer before this is
  // called.
  TFakePeer& Peer() { return *peers.back(); }

  // Read at each open, so a change made before the first operation still takes effect; peers
  // already started keep what they were given.
  TPeerConfig config;
  int opens = 0;
  int refuse = 0;  // 1: no channel server, 2: refused
  milliseconds slept{0};
  // Declared before holder and client on purpose. Members are destroyed in reverse order, so the
  // client goes first, then the holder, and the peers they talk to last.
  std::vector<std::unique_ptr<TFakePeer>> peers;
  TClientInformation info;
  TChannelHolder holder;
  TTerminalClient client;
};

// ---- Records ----

TEST(RequestRecord, GoldenBytes) {
  // The offsets show the layout: command length at 4 with up to 50 bytes behind it, file name
  // length at 55 with up to 255 bytes, flag at 311, chunk size from 320. For "C:\\Temp\\setup.exe"
  // byte 55 is 0x11, its 17 characters. A chunk size of 262144 is 0x40000, so its only nonzero
  // byte is at 322; 1024 is 0x400 and shows at 321.
  struct Case {
    TRequestRecord record;
    const char* sha;
    std::vector<std::pair<std::size_t, int>> nonZero;
  } cases[] = {
      {TRequestRecord::Make("VERSION", "", 0, 0, 262144, 0),
       "15BD12CA3BDBF97D167C744AAAF13175084ECA536165EE84B379528A42BFB7CB",
       {{0, 0x01}, {4, 0x07}, {5, 'V'}, {11, 'N'}, {322, 0x04}}},
      {TRequestRecord::Make("CLIENTFILE_EXECUTE", "C:\\Temp\\setup.exe", 1, 0, 1024, 0),
       "1AAB6062F2BA3C128DB383313FD29BCFC3C4452BFD7FEEE1CD1D99FFC59DC242",
       {{4, 0x12}, {55, 0x11}, {311, 0x01}, {321, 0x04}}},
      {TRequestRecord::Make("LOAD_CLIENT_FILE", "Müller Ä.pdf", 0, 0, 262144, 0),
       "A7F54DB195E154500511DD9985C78760CB3AA71DC8A775FFBD86C4D42BEECA4F",
       {{55, 0x0C}, {57, 0xFC}, {63, 0xC4}}},
      {TRequestRecord::Make(std::string(60, 'C'), std::string(300, 'a'), 0, 0, 262144, 0),
       "A336C0008AA9B5F637CE5D315258D9256193A4735EBA6C863D11D629D31A7DBE",
       {{4, 50}, {55, 255}}},
  };
  // The hash pins the whole record, including the bytes that must be zero. The single offsets add
  // nothing to its strength, but tell which field moved when the hash no longer matches.
  for (const auto& c : cases) {
    EXPECT_EQ(Sha(c.record.Span()), c.sha) << c.record.Command();
    for (const auto& [offset, value] : c.nonZero)
      EXPECT_EQ(static_cast<int>(c.record.Bytes[offset]), value) << c.record.Command() << " @" << offset;
  }
  // Names that are too long are cut without an error: 60 characters of command become 50 and 300
  // of file name become 255. The length bytes hold the cut length.
  EXPECT_EQ(cases[3].record.Command(), std::string(50, 'C'));
  EXPECT_EQ(cases[3].record.FileName(), std::string(255, 'a'));
  // On the wire each umlaut is one byte, 0xFC and 0xC4, so the 12 characters count as 12. The
  // accessor turns them back into the UTF-8 text the caller passed in.
  EXPECT_EQ(cases[2].record.FileName(), "Müller Ä.pdf");
}

TEST(RequestRecord, NameOutsideTheCodePageIsRefusedBeforeSending) {
  EXPECT_THROW(TRequestRecord::Make("LOAD_CLIENT_FILE", "Ω.pdf", 0, 0, 262144, 0), plat::ECodePageError);
  PeerLink link({});
  link.SetVersion(15);
  TMemoryStream m;
  EXPECT_THROW(link.client.ReadStreamFromClient(m, "Ω.pdf", milliseconds(500), "LOAD_CLIENT_FILE"),
               plat::ECodePageError);
  TMemoryStream src;
  src.WriteBuffer("x", 1);
  EXPECT_THROW(link.client.WriteStreamToClient(src, "C:\\€\\Ω.txt", false), plat::ECodePageError);
  // The name is converted before the channel is opened, for fetches and pushes alike. A name that
  // cannot be sent therefore costs no connection and leaves no half-sent request on one.
  EXPECT_EQ(link.opens, 0);
}

// ---- Fetch ----

TEST(Fetch, SizesArriveWhole) {
  // One byte, exactly one chunk, one byte more than a chunk, and a size that ends in a partial
  // third chunk: 600000 is twice 262144 plus 75712.
  for (std::size_t size : {std::size_t{1}, std::size_t{262144}, std::size_t{262145}, std::size_t{600000}}) {
    const std::string data = RandomBytes(size);
    TPeerConfig cfg;
    cfg.Files["C:\\f.bin"] = data;
    PeerLink link(cfg);
    TMemoryStream m;
    ASSERT_TRUE(link.client.ReadStreamFromClient(m, "C:\\f.bin", milliseconds(5000), "LOAD_CLIENT_FILE")) << size;
    EXPECT_EQ(HashHex(kHashTypeSHA256, std::string(reinterpret_cast<const char*>(m.Memory().data()), m.Memory().size())),
              HashHex(kHashTypeSHA256, data))
        << size;
    EXPECT_EQ(link.client.ReadedFile(), "C:\\f.bin");
    // Division rounded up: 262144 gives 1, 262145 gives 2 and 600000 gives 3.
    const int chunks = static_cast<int>((size + 262143) / 262144);
    // Each chunk but the last is acknowledged, so the four sizes expect 0, 0, 1 and 2. An
    // acknowledgement after the last chunk would stay in the channel and be taken for the start of
    // the next request.
    EXPECT_EQ(link.Peer().Acks(), chunks - 1) << size;
    EXPECT_EQ(link.Peer().BadAcks(), 0) << size;  // acknowledgements carry the header unchanged
  }
}

// False alone does not tell an empty file from a missing answer. The difference lies in the
// channel: after an empty file it stays usable, while after silence or a broken header it is
// closed.
TEST(Fetch, EmptyFileIsFalseAndKeepsTheChannel) {
  TPeerConfig cfg;
  cfg.Files["C:\\empty"] = "";
  PeerLink link(cfg);
  TMemoryStream m;
  EXPECT_FALSE(link.client.ReadStreamFromClient(m, "C:\\empty", milliseconds(2000), "LOAD_CLIENT_FILE"));
  EXPECT_EQ(m.Size(), 0);
  // The exchange ended cleanly: the next operation reuses the channel without the pauses.
  const milliseconds before = link.slept;
  EXPECT_FALSE(link.client.ReadStreamFromClient(m, "C:\\empty", milliseconds(2000), "LOAD_CLIENT_FILE"));
  EXPECT_EQ(link.opens, 1);
  EXPECT_EQ(link.slept, before);
}

TEST(Fetch, KeepAlivesAndSplitHeaders) {
  // Three chunks, so that acknowledging and reading on are also tested after an unusual start of
  // the reply.
  const std::string data = RandomBytes(600000, 3);
  struct Case {
    const char* title;
    int dummies;
    // The split gives 100 + 200 + 44 = 344 bytes, the whole header. The client must collect it
    // over several reads and still tell it from the keep-alives that may come before it.
    TPeerFault fault;
  } cases[] = {{"five keep-alives", 5, TPeerFault::None}, {"header in 100/200/44", 0, TPeerFault::SplitHeader},
               {"both", 3, TPeerFault::SplitHeader}};
  for (const auto& c : cases) {
    TPeerConfig cfg;
    cfg.Files["f"] = data;
    cfg.Dummies = c.dummies;
    cfg.Fault = c.fault;
    PeerLink link(cfg);
    TMemoryStream m;
    ASSERT_TRUE(link.client.ReadStreamFromClient(m, "f", milliseconds(5000), "LOAD_CLIENT_FILE")) << c.title;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory().data()), m.Memory().size()), data) << c.title;
  }
}

TEST(Fetch, FaultsEndWithAnErrorAndAClosedChannel) {
  // The data make three chunks, so a fault can strike while more is still expected. The bound of 4
  // + 262144 checked below leaves room for the four bytes already there and one whole chunk.
  const std::string data = RandomBytes(600000, 5);
  struct Case {
    const char* title;
    TPeerFault fault;
    // Whether the caller sees an exception depends on how far the reply got. Until a complete
    // header has arrived the fetch just answers false; once a header is there, impossible values
    // in it or missing data raise the extension error.
    bool raises;
  } cases[] = {
      {"bad count", TPeerFault::BadCount, true},
      {"chunk of 2^40", TPeerFault::HugeChunk, true},
      {"chunk 1000 sent 262144 long", TPeerFault::SmallChunk, true},
      {"peer closes mid-chunk", TPeerFault::CloseMidChunk, true},
      {"short header, then closed", TPeerFault::ShortHeader, false},
      {"silent peer", TPeerFault::Silent, false},
  };
  for (const auto& c : cases) {
    TPeerConfig cfg;
    cfg.Files["f"] = data;
    cfg.Fault = c.fault;
    PeerLink link(cfg);
    link.client.SetRequestLimit(milliseconds(1000));  // what ends the wait for a silent peer
    TMemoryStream m;
    m.WriteBuffer("keep", 4);  // a destination that already holds something keeps it
    const auto start = std::chrono::steady_clock::now();
    if (c.raises) {
      try {
        link.client.ReadStreamFromClient(m, "f", milliseconds(1000), "LOAD_CLIENT_FILE");
        ADD_FAILURE() << c.title << ": no error";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), kExtensionErrorText) << c.title;
      }
    } else {
      // The request's own time-out of 50 ms is not what ends the silent case; the limit of 1000 ms
      // set above is. The bound of five seconds leaves room for a busy machine.
      EXPECT_FALSE(link.client.ReadStreamFromClient(m, "f", milliseconds(50), "LOAD_CLIENT_FILE")) << c.title;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.title;
    }
    // Only what arrived in whole chunks: never the announced size full of zeros.
    EXPECT_LE(m.Size(), 4 + 262144) << c.title;
    // Received data are appended behind what the stream held, and a failure does not clear it, so
    // the caller's first four bytes must still be there.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory().data()), 4), "keep") << c.title;
    EXPECT_EQ(link.holder.GetChannel(), nullptr) << c.title;  // closed, not kept for reuse
  }
}

// A sanitizer's shadow takes resident memory for what the code touches and, under
// AddressSanitizer, an eighth of every large reservation: peaks measured under one are its own.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPeaksAreTheProgramsOwn = false;
#else
constexpr bool kPeaksAreTheProgramsOwn = true;
#endif

// How far the process's peak resident memory rose above its level before aCall, in MiB.
double PeakGrowthMiB(const std::function<void()>& aCall) {
  // The peak has to be reset before the starting level is read. Otherwise the high-water mark of
  // an earlier test would count as growth of this call. Both values are in KiB: a rise from 20480
  // to 28672 gives 8.0.
  testing::ResetPeakMemory();
  const long before = testing::StatusKiB("VmRSS:");
  aCall();
  return static_cast<double>(testing::StatusKiB("VmHWM:") - before) / 1024.0;
}

// Accepts only the general extension error with its exact text. Another text or no error at all
// fails the test under aTitle; an exception of another type is not caught here and ends the test.
void ExpectExtensionError(const std::function<void()>& aCall, const std::string& aTitle) {
  try {
    aCall();
    ADD_FAILURE() << aTitle << ": no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kExtensionErrorText) << aTitle;
  }
}

TEST(Fetch, MemoryFollowsWhatArrivesNotWhatIsAnnounced) {
  if (!kPeaksAreTheProgramsOwn) GTEST_SKIP() << "resident memory under a sanitizer";
  struct Case {
    const char* title;
    // What the reply header claims. The peer sends only the three bytes of "abc", so memory
    // reserved from these numbers would show at once in the measured peak.
    std::int64_t announced;
    std::int64_t chunk;
    std::function<void(TTerminalClient&)> call;
  } cases[] = {
      {"768 MiB announced, 3 bytes sent", 768ll << 20, 0,
       [](TTerminalClient& c) {
         TMemoryStream m;
         c.ReadStreamFromClient(m, "f", milliseconds(2000), "LOAD_CLIENT_FILE");
       }},
      {"one chunk of 16 MiB announced, 3 bytes sent", 16ll << 20, 16ll << 20,
       [](TTerminalClient& c) {
         TMemoryStream m;
         c.ReadStreamFromClient(m, "f", milliseconds(2000), "LOAD_CLIENT_FILE");
       }},
      {"1 GiB answer to CLIENTFILE_EXISTS", 1ll << 30, 0, [](TTerminalClient& c) { c.FileFromClientExists("f"); }},
      {"1 GiB answer to CLIENT_USER_NAME", 1ll << 30, 0, [](TTerminalClient& c) { c.ClientUSER_NAME(); }},
  };
  for (const auto& c : cases) {
    TPeerConfig cfg;
    cfg.UseReply = true;
    cfg.Reply = "abc";
    cfg.Fault = TPeerFault::Overstated;
    cfg.AnnouncedTotal = c.announced;
    cfg.AnnouncedChunk = c.chunk;
    PeerLink link(cfg);
    // The user name is only asked for from version 10 on. Without a version set here that case
    // would end before anything reached the wire.
    link.SetVersion(15);
    // The expected error is caught inside the measured call, so the peak covers the whole failing
    // fetch including its clean-up.
    const double grown = PeakGrowthMiB([&] { ExpectExtensionError([&] { c.call(link.client); }, c.title); });
    // Half of the smallest announcement, 16 MiB, so even reserving a single announced chunk would
    // go over it. What remains covers buffers and the peer's thread.
    EXPECT_LT(grown, 8.0) << c.title;
    EXPECT_EQ(link.holder.GetChannel(), nullptr) << c.title;
  }
}

// The cap on the wait for a reply header holds against keep-alives and against a header that
// arrives one byte at a time, each byte within the quiet time-out.
TEST(Fetch, OneDeadlineForTheReplyHeader) {
  struct Case {
    const char* title;
    int dummies;
    TPeerFault fault;
  } cases[] = {{"keep-alives every 20 ms", 1000, TPeerFault::None},
               {"header one byte every 20 ms", 0, TPeerFault::DribbleHeader}};
  for (const auto& c : cases) {
    TPeerConfig cfg;
    cfg.Files["f"] = "data";
    cfg.Dummies = c.dummies;
    cfg.PauseMs = 20;
    cfg.Fault = c.fault;
    PeerLink link(cfg);
    // The limit must be what ends the wait here: with a byte or a keep-alive every 20 ms, the
    // time-out of 1000 ms passed below never runs out. The dribbled header of 344 bytes would take
    // 344 * 20 ms, about 7 s.
    link.client.SetRequestLimit(milliseconds(500));
    TMemoryStream m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.client.ReadStreamFromClient(m, "f", milliseconds(1000), "LOAD_CLIENT_FILE")) << c.title;
    // Not the 20 s of keep-alives or the 7 s the dribbled header takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.title;
    EXPECT_EQ(m.Size(), 0) << c.title;
    EXPECT_EQ(link.holder.GetChannel(), nullptr) << c.title;
  }
}

// Copies the whole memory of the stream whatever its position, so no rewinding is needed after a
// fetch.
std::string Content(const TMemoryStream& m) {
  return std::string(reinterpret_cast<const char*>(m.Memory().data()), m.Memory().size());
}

// A client that answers late without keep-alives is waited for, however short the request's
// time-out, until it has been silent for kSilenceFloor (the fetch of a time-out of 100 ms, a
// query's 2000 ms).
TEST(Fetch, ALateAnswerIsWaitedFor) {
  const std::string data = RandomBytes(600000, 13);
  {
    TPeerConfig cfg;
    cfg.Files["f"] = data;
    cfg.ReplyDelayMs = 1000;
    PeerLink link(cfg);
    TMemoryStream m;
    // The answer comes after ten times the request's time-out and must still be taken, since the
    // wait never ends before kSilenceFloor.
    ASSERT_TRUE(link.client.ReadStreamFromClient(m, "f", milliseconds(100), "LOAD_CLIENT_FILE"));
    EXPECT_EQ(Content(m), data);
  }
  TPeerConfig cfg;
  cfg.Files["f"] = data;
  cfg.ReplyDelayMs = 3000;
  PeerLink link(cfg);
  link.SetVersion(15);
  EXPECT_EQ(link.client.FileFromClientSize("f"), 600000);
  // The late answer came over the first channel: the client neither reopened nor sent the request
  // again while it waited.
  EXPECT_EQ(link.opens, 1);
}

// Silence ends the wait for an answer: a client that sends nothing at all, not even a
// keep-alive, for the request's time-out (kSilenceFloor at least) answers nothing; keep-alives
// start the silence anew each time, so a client that works longer than that is waited for.
TEST(Fetch, SilenceEndsTheWaitKeepAlivesExtendIt) {
  {
    TPeerConfig cfg;
    cfg.Fault = TPeerFault::Silent;
    PeerLink link(cfg);
    link.SetVersion(15);
    const auto start = std::chrono::steady_clock::now();
    // No answer gives size 0 and not an exception, so a caller cannot tell it from an empty file
    // by this value alone.
    EXPECT_EQ(link.client.FileFromClientSize("f"), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, kSilenceFloor);
    EXPECT_LT(waited, std::chrono::minutes(2));  // not the request's hour
    EXPECT_EQ(link.holder.GetChannel(), nullptr);
  }
  TPeerConfig cfg;
  cfg.Files["f"] = RandomBytes(1000, 23);
  cfg.Dummies = 5;
  cfg.PauseMs = 1500;  // the answer after 7.5 s, a keep-alive every 1.5 s before it
  PeerLink link(cfg);
  link.SetVersion(15);
  // The whole wait of 7.5 s is longer than the query's time-out of 2000 ms, but no single gap is.
  // This holds only if each keep-alive restarts the measured silence.
  EXPECT_EQ(link.client.FileFromClientSize("f"), 1000);
}

// Bytes that trickle in, each within the time-out, do not keep a fetch going past its deadline.
TEST(Fetch, TrickledDataEndsAtTheRequestsDeadline) {
  TPeerConfig cfg;
  cfg.Files["f"] = RandomBytes(600, 19);
  cfg.Fault = TPeerFault::Trickle;
  cfg.PauseMs = 50;  // 30 s for the whole reply
  PeerLink link(cfg);
  link.client.SetRequestLimit(milliseconds(1000));
  TMemoryStream m;
  const auto start = std::chrono::steady_clock::now();
  // Here the header has arrived and only the data drag on, so the deadline raises an error, where
  // the same limit during the wait for a header gives false.
  ExpectExtensionError([&] { link.client.ReadStreamFromClient(m, "f", milliseconds(1000), "LOAD_CLIENT_FILE"); },
                       "trickle");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(m.Size(), 0);  // no whole chunk arrived
  EXPECT_EQ(link.holder.GetChannel(), nullptr);
}

TEST(Fetch, AKeepAliveAfterTheLastChunkLeavesTheFetchWhole) {
  const std::string data = RandomBytes(1000, 17);
  TPeerConfig cfg;
  cfg.Files["f"] = data;
  cfg.Fault = TPeerFault::KeepAliveAfterData;
  PeerLink link(cfg);
  // The first round leaves a keep-alive in the channel behind the data. The second one finds it
  // where its own reply header should start and has to skip it, so one round alone would not show
  // the problem.
  for (int i = 0; i < 2; ++i) {
    TMemoryStream m;
    ASSERT_TRUE(link.client.ReadStreamFromClient(m, "f", milliseconds(5000), "LOAD_CLIENT_FILE")) << i;
    EXPECT_EQ(Content(m), data) << i;
  }
  EXPECT_EQ(link.opens, 1);  // the channel was handed back whole and reused
}

// The client fills the reply header's command as it likes: a header of another kind or with
// another command than the request's is the answer all the same, and its data go where the
// request asked.
TEST(Fetch, AnyReplyHeaderIsTheAnswer) {
  testing::TempDir dir;
  ::setenv("TMP", dir.Path().c_str(), 1);
  const std::string data = RandomBytes(300000, 29);
  struct Case {
    const char* title;
    // Gets a fresh link with version 15, so no check depends on the channel or the data another
    // one left behind.
    std::function<void(PeerLink&)> check;
  } cases[] = {
      {"fetch",
       [&](PeerLink& l) {
         TMemoryStream m;
         ASSERT_TRUE(l.client.ReadStreamFromClient(m, "f", milliseconds(2000), "LOAD_CLIENT_FILE"));
         EXPECT_EQ(Content(m), data);
       }},
      {"copy",
       [&](PeerLink& l) {
         // Copying writes through a file instead of a memory stream, so this shows that the
         // header's command does not decide where the data go.
         const fs::path target = dir.Path() / "copy.bin";
         ASSERT_TRUE(l.client.CopyFileFromClientToServer("f", target.string()));
         EXPECT_EQ(testing::ReadWholeFile(target), data);
       }},
      {"queries",
       [&](PeerLink& l) {
         EXPECT_TRUE(l.client.FileFromClientExists("f"));
         EXPECT_EQ(l.client.FileFromClientSize("f"), 300000);
         EXPECT_EQ(l.client.ClientUSER_NAME(), "anna");
       }},
      {"probe",
       [&](PeerLink& l) {
         // Forgets the version set when the link was built. The 15 expected afterwards can then
         // only come from the reply to the probe.
         l.info.Reset();
         EXPECT_TRUE(l.client.ProbeTerminalClient(true));
         EXPECT_EQ(l.info.Version(), 15);
         EXPECT_EQ(l.client.UserInfo().CLIENT_COMPUTER_NAME, "PC-ANNA");
       }},
      {"scan",
       [&](PeerLink& l) {
         auto stream = l.client.StreamFromRequest("TWAIN_ACQUIRE");
         EXPECT_EQ(stream->Size(), static_cast<std::int64_t>(testing::BuildJpgSet(l.config.Pages).size()));
       }},
  };
  // Each pair overrides kind and command of the peer's replies, and all five checks run under
  // both, so ten links are made in all.
  for (const auto& [kind, command] : std::vector<std::pair<std::int32_t, std::string>>{{1, "ANTWORT"}, {0, "OK"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.title) + " kind " + std::to_string(kind) + " " + command);
      TPeerConfig cfg;
      cfg.Files["f"] = data;
      cfg.Pages = {{"p1", "abc"}};
      cfg.ReplyKind = kind;
      cfg.ReplyCommand = command;
      PeerLink link(cfg);
      link.SetVersion(15);
      c.check(link);
    }
  }
  ::unsetenv("TMP");
}

// Records the cancel handle a transfer hands the window (from the transfer's thread).
class CancelWindow : public ITerminalClientWindow {
 public:
  // Called with a channel when a transfer starts and with null when it ends. Only the first kind
  // is counted, so handed tells how many transfers offered a handle.
  void SetChannelCancelHandle(std::shared_ptr<IVirtualChannel> c) override {
    std::lock_guard<std::mutex> g(lock);
    if (c) ++handed;
    handle = std::move(c);
  }
  // Returns its own reference under the lock. The channel therefore stays alive for the caller
  // even if the transfer withdraws the handle right after.
  std::shared_ptr<IVirtualChannel> Handle() {
    std::lock_guard<std::mutex> g(lock);
    return handle;
  }
  std::mutex lock;
  std::shared_ptr<IVirtualChannel> handle;
  int handed = 0;
};

// Both ways of cancelling are tried against a peer that never answers: through the client itself,
// and through the handle the window was given. Both close the channel, and the fetch then returns
// false as for any reply without a header.
TEST(Fetch, CancelEndsAFetchAtOnce) {
  for (const bool byWindow : {false, true}) {
    TPeerConfig cfg;
    cfg.Fault = TPeerFault::Silent;
    PeerLink link(cfg);
    CancelWindow window;
    // A client of its own, because the one in PeerLink has no window. It shares the link's holder
    // and information, so the checks on the link still apply to it.
    TTerminalClient client(&window, &link.holder, &link.info);
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(300));
      if (byWindow) {
        // The handle is null before the transfer has handed one over and again once it has ended,
        // so it must be tested before use.
        if (auto h = window.Handle()) client.AbortChannel(h);  // the window's cancel button
      } else {
        client.CancelTransfer();
      }
    });
    TMemoryStream m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.ReadStreamFromClient(m, "f", milliseconds(5000), "LOAD_CLIENT_FILE")) << byWindow;
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << byWindow;  // not the 10 s wait
    EXPECT_EQ(window.handed, 1) << byWindow;
    EXPECT_EQ(window.Handle(), nullptr) << byWindow;  // withdrawn when the fetch ended
    EXPECT_EQ(link.holder.GetChannel(), nullptr) << byWindow;
  }
}

// A window that handles its messages while the answer is awaited: its cancel (here after
// 300 ms of waiting) closes the channel from within the wait.
class PumpWindow : public CancelWindow {
 public:
  explicit PumpWindow(std::function<void(PumpWindow&)> aOnWait = nullptr) : onWait(std::move(aOnWait)) {}
  // Called again and again from within the wait, in the thread that runs the fetch, with the time
  // waited so far. What onWait does must therefore be allowed while the client is in the middle of
  // reading.
  void WaitingForAnswer(milliseconds aWaited) override {
    ++pumped;
    waited = aWaited;
    if (onWait) onWait(*this);
  }
  void WaitingForData() override { ++dataPumped; }
  void AnswerWaitEnded() override { ++ended; }
  // Decides which rule ends the data phase: a transfer the window shows runs until it falls silent
  // or is cancelled, any other also ends at the request limit.
  bool ShowsTransfer() const override { return shows; }
  std::function<void(PumpWindow&)> onWait;
  // Set after construction, since the client needs the window first and the window needs the
  // client to cancel with. It must be set before the first fetch if onWait uses it.
  TTerminalClient* client = nullptr;
  int pumped = 0, dataPumped = 0, ended = 0;
  milliseconds waited{0};
  bool shows = false;
};

// Whether the client is silent or sends keep-alives faster than the window's slices, the window
// gets its turns.
TEST(Fetch, TheWindowHandlesItsMessagesDuringTheWaitAndItsCancelEndsIt) {
  struct Case {
    const char* title;
    TPeerConfig config;
  };
  TPeerConfig silent;
  silent.Fault = TPeerFault::Silent;
  TPeerConfig chatty;
  chatty.Files["f"] = "data";
  chatty.Dummies = 2000;
  chatty.PauseMs = 5;  // the answer after 10 s, a keep-alive every 5 ms before it
  for (const Case& c : {Case{"silent", silent}, Case{"keep-alives every 5 ms", chatty}}) {
    SCOPED_TRACE(c.title);
    PeerLink link(c.config);
    PumpWindow window([](PumpWindow& w) {
      // The cancel comes only after 300 ms so that the window has had several turns. Later calls
      // may find no handle, hence the test before aborting.
      if (w.waited >= milliseconds(300))
        if (auto h = w.Handle()) w.client->AbortChannel(h);
    });
    TTerminalClient client(&window, &link.holder, &link.info);
    window.client = &client;
    TMemoryStream m;
    const auto start = std::chrono::steady_clock::now();
    // A time-out of 240 s: silence alone would end the wait after 480 s.
    EXPECT_FALSE(client.ReadStreamFromClient(m, "f", kLongTimeout, "LOAD_CLIENT_FILE"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // At least two turns show that the wait is cut into slices. In the chatty case this fails if
    // the window is only served when a slice passes without any data.
    EXPECT_GE(window.pumped, 2);
    // The end of the wait is reported exactly once, also when the window's own cancel caused it,
    // so a window can pair it with what it set up for the wait.
    EXPECT_EQ(window.ended, 1);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(link.holder.GetChannel(), nullptr);
  }
}

// The data of a transfer the window shows end by silence or its cancel, not at the request's
// overall bound; without the window the bound holds (TrickledDataEndsAtTheRequestsDeadline).
TEST(Fetch, AShownTransferEndsBySilenceNotByTheBound) {
  {
    TPeerConfig cfg;
    cfg.Files["f"] = RandomBytes(60, 31);
    cfg.Fault = TPeerFault::Trickle;
    cfg.PauseMs = 20;  // 1.2 s for the data
    PeerLink link(cfg);
    PumpWindow window;
    window.shows = true;
    TTerminalClient client(&window, &link.holder, &link.info);
    // A quarter of the 1.2 s the data need. The fetch can only succeed because the window shows
    // the transfer; otherwise this limit would end it.
    client.SetRequestLimit(milliseconds(300));
    TMemoryStream m;
    ASSERT_TRUE(client.ReadStreamFromClient(m, "f", milliseconds(5000), "LOAD_CLIENT_FILE"));
    EXPECT_EQ(Content(m), cfg.Files["f"]);
  }
  TPeerConfig cfg;
  cfg.Files["f"] = "xy";
  cfg.Fault = TPeerFault::Trickle;
  cfg.PauseMs = 3000;  // silent for 3 s after the first byte
  PeerLink link(cfg);
  PumpWindow window;
  window.shows = true;
  TTerminalClient client(&window, &link.holder, &link.info);
  TMemoryStream m;
  // The second byte comes 3 s after the first, far beyond the time-out of 300 ms. Showing the
  // transfer lifts the overall limit, but not the end by silence.
  ExpectExtensionError([&] { client.ReadStreamFromClient(m, "f", milliseconds(300), "LOAD_CLIENT_FILE"); },
                       "silent data");
  EXPECT_GE(window.dataPumped, 1);  // the window handled its messages during the silence
  EXPECT_EQ(m.Size(), 0);
}

TEST(Fetch, CopyFromClientLeavesNoPartialFile) {
  testing::TempDir dir;
  const std::string data = RandomBytes(600000, 9);
  {
    TPeerConfig cfg;
    cfg.Files["C:\\scan.pdf"] = data;
    PeerLink link(cfg);
    // The folder "sub" does not exist yet; the copy has to create it.
    const std::string target = (dir.Path() / "sub" / "scan.pdf").string();
    ASSERT_TRUE(link.client.CopyFileFromClientToServer("C:\\scan.pdf", target));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  }
  {
    TPeerConfig cfg;
    cfg.Files["C:\\scan.pdf"] = data;
    cfg.Fault = TPeerFault::CloseMidChunk;
    PeerLink link(cfg);
    ::setenv("QUOR_TC_TARGET", dir.Path().c_str(), 1);
    EXPECT_THROW(link.client.CopyFileFromClientToServer("C:\\scan.pdf", "%QUOR_TC_TARGET%/broken.pdf"), Exception);
    EXPECT_FALSE(fs::exists(dir.Path() / "broken.pdf"));
  }
  // Looks at each entry that is left, not at one expected name, so a part file under any temporary
  // name is found as well.
  for (const auto& e : fs::directory_iterator(dir.Path())) EXPECT_TRUE(e.is_directory()) << e.path();
  for (const auto& e : fs::directory_iterator(dir.Path() / "sub")) EXPECT_EQ(e.path().filename(), "scan.pdf");
}

// A copy from the client ended by SIGTERM in the middle of its data leaves nothing in the
// destination's folder, not even a hidden part file.
TEST(Fetch, ACopyEndedBySigtermLeavesNothing) {
  testing::TempDir dir;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The client runs in a child process because the signal has to end a whole process. The fork
  // comes before the peer's thread is started, as a forked child has only the thread that called
  // fork.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(sv[1]);
    // Each process closes the end it does not use. If the parent kept a copy of the child's end,
    // the peer would not see the connection close when the child dies.
    std::shared_ptr<IVirtualChannel> channel = OpenSocketChannel(sv[0]);
    // Hands out the one channel made before the fork, since a new socketpair in the child would
    // not reach the parent's peer.
    TChannelHolder holder([&](std::string_view) { return TChannelOpenResult{channel, TOpenFailure::None}; }, nullptr,
                          [](milliseconds) {});
    TClientInformation info;
    TTerminalClient client(nullptr, &holder, &info);
    try {
      client.CopyFileFromClientToServer("f", (dir.Path() / "copy.bin").string());
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(sv[0]);
  TPeerConfig cfg;
  cfg.Files["f"] = RandomBytes(600, 37);
  cfg.Fault = TPeerFault::Trickle;
  cfg.PauseMs = 100;  // a minute for the data
  TFakePeer peer(sv[1], cfg);
  peer.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The signal must not come before the copy is under way, so this polls until the request has
  // arrived, for at most 60 s.
  while (peer.Requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(peer.Requests().size(), 1u);
  std::this_thread::sleep_for(milliseconds(300));  // some of the data is in the file
  ::kill(pid, SIGTERM);
  const auto status = testing::WaitForChildOrKill(pid, std::chrono::seconds(60));
  ASSERT_TRUE(status);
  // The child must still count as killed by the signal. A handler that removes the part file and
  // then exits normally would fail here, and whoever waits for the process would be misled.
  EXPECT_TRUE(WIFSIGNALED(*status));
  // The iterator also lists names that begin with a dot, and each entry found fails the test with
  // its path.
  for (const auto& e : fs::directory_iterator(dir.Path())) ADD_FAILURE() << e.path();
}

// ---- Push ----

TEST(Push, CompressionByVersionAndExtension) {
  // Compression needs version 7 or later and a file that is not already packed. The extension is
  // compared without regard to case, so ".KTZ" counts, and it is taken from the file name alone:
  // "C:\\dir.zip\\report.pdf" is compressed.
  struct Case {
    const char* name;
    std::int32_t version;
    bool compressed;
  } cases[] = {{"C:\\archive.zip", 7, false}, {"C:\\data.KTZ", 7, false}, {"report.pdf", 6, false},
               {"report.pdf", 7, true},        {"C:\\dir.zip\\report.pdf", 15, true}};
  const std::string data = std::string(100000, 'x') + RandomBytes(1000);
  for (const auto& c : cases) {
    PeerLink link({});
    link.SetVersion(c.version);
    TMemoryStream src;
    src.WriteBuffer(data.data(), data.size());
    ASSERT_TRUE(link.client.WriteStreamToClient(src, c.name, true)) << c.name;
    // Renewing drops the channel and stopping ends the peer's work, in that order, before the
    // pushes are read. Read earlier, the list could still lack the last push.
    link.holder.ReNew();
    link.peers.back()->Stop();
    ASSERT_EQ(link.Peer().Pushes().size(), 1u) << c.name;
    const auto push = link.Peer().Pushes()[0];
    EXPECT_EQ(push.Compressed, c.compressed) << c.name;
    EXPECT_EQ(push.Content, data) << c.name;
    // The last argument of the write travels as the header's flag: true arrives as 1.
    EXPECT_EQ(push.Flag, 1) << c.name;
  }
}

TEST(Push, GoldenHeadersAndChunks) {
  {
    PeerLink link({});
    link.SetVersion(7);
    TMemoryStream src;
    src.WriteBuffer("abc", 3);
    ASSERT_TRUE(link.client.WriteStreamToClient(src, "report.pdf", false));
    link.holder.ReNew();
    link.peers.back()->Stop();
    const auto header = link.Requests().at(0);
    EXPECT_EQ(Sha(header.Span()), "CC6FA9F724C6A2CFBA1B2BB259B89F1F982ADB4C2BFF1335A07C8B8C6D8EEE3D");
    // Pins the compressed payload byte for byte, so a changed compression level or prefix shows up
    // here. Three bytes of content become at least 27 on the wire: the client does not fall back
    // to plain data when compression makes them longer.
    EXPECT_EQ(BytesToHexUpper(link.Peer().Pushes().at(0).Payload.data(), 27),
              "575453245452414E53464552245A4950789C4B4C4A0600024D0127");
  }
  for (std::size_t size : {std::size_t{262144}, std::size_t{262145}}) {
    TPeerConfig cfg;
    // A reader that falls behind fills the socket's buffer, so the client has to continue after
    // partial writes without losing or repeating bytes.
    cfg.Fault = TPeerFault::SlowReader;
    PeerLink link(cfg);
    link.SetVersion(15);
    const std::string data = RandomBytes(size);
    TMemoryStream src;
    src.WriteBuffer(data.data(), data.size());
    // The extension keeps these pushes uncompressed. Only then do the chunk count and the payload
    // follow directly from the size of the source.
    ASSERT_TRUE(link.client.WriteStreamToClient(src, "x.zip", true));
    link.holder.ReNew();
    link.peers.back()->Stop();
    const auto header = link.Requests().at(0);
    EXPECT_EQ(header.ChunkCount(), size == 262144 ? 1 : 2);
    if (size == 262145) {
      EXPECT_EQ(Sha(header.Span()), "F861103902AE05DB66954EF930E4C77EB5118FDF79A493A5DDC5BBB9FB45DD61");
    }
    EXPECT_EQ(link.Peer().Pushes().at(0).Payload, data);
  }
}

// A compressed push reads the file in pieces through the compressor: beside the compressed
// form, no copy of the file is held.
TEST(Push, CompressedPushHoldsNoCopyOfTheFile) {
  if (!kPeaksAreTheProgramsOwn) GTEST_SKIP() << "resident memory under a sanitizer";
  testing::TempDir dir;
  constexpr std::size_t kSize = 48u << 20;
  const std::string data = RandomBytes(kSize, 11);
  const std::string path = (dir.Path() / "big.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // Taken from the original data, so it can be compared with what the peer computed after
  // unpacking, without a second copy of 48 MiB for comparing.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(kSize)));
  TPeerConfig cfg;
  // The peer lives in the same process, so whatever it stored would count towards the measured
  // peak. It keeps only size and checksum of the content.
  cfg.DiscardPushes = true;
  PeerLink link(cfg);
  link.SetVersion(15);
  bool ok = false;
  // The random source compresses to about 48 MiB. Holding the file as well would bring the growth
  // to about 96 MiB, and the bound of 72 MiB lies between the two.
  const double grown = PeakGrowthMiB([&] { ok = link.client.CopyFileFromServerToClient("C:\\big.bin", path, false); });
  ASSERT_TRUE(ok);
  link.holder.ReNew();
  link.peers.back()->Stop();
  const auto push = link.Peer().Pushes().at(0);
  EXPECT_TRUE(push.Compressed);
  EXPECT_EQ(push.ContentSize, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(push.ContentCrc, crc);
  // Random bytes do not shrink: the compressed form is about the file's size, 48 MiB.
  EXPECT_LT(grown, 48.0 * 1.5);
}

// Both calls answer false before any channel is opened, so having nothing to send neither costs a
// connection nor raises an error.
TEST(Push, EmptySourceAndMissingFile) {
  PeerLink link({});
  TMemoryStream empty;
  EXPECT_FALSE(link.client.WriteStreamToClient(empty, "a.txt", false));
  EXPECT_FALSE(link.client.CopyFileFromServerToClient("a.txt", "/no/such/file", false));
  EXPECT_EQ(link.opens, 0);
}

// ---- One-way requests, queries, version gates ----

TEST(Requests, VersionGates) {
  PeerLink link({});
  link.SetVersion(1);
  EXPECT_FALSE(link.client.SendCommand("X", "y"));
  EXPECT_EQ(link.opens, 0);  // nothing on the wire

  link.SetVersion(3);
  EXPECT_TRUE(link.client.FileFromClientDelete("C:\\Temp\\x.txt"));
  EXPECT_TRUE(link.client.FileFromClientRun("C:\\Temp\\setup.exe", true));
  EXPECT_TRUE(link.client.FileFromClientRun("C:\\Temp\\setup.exe", false));
  // Requests of this kind get no answer, so the peer has to be finished before its records are
  // counted. The queries further down then go over a newly opened channel.
  link.holder.ReNew();
  link.peers.back()->Stop();
  const auto r = link.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Command(), "CLIENTFILE_DELETE");
  EXPECT_EQ(r[0].ChunkSize(), 1024);
  EXPECT_EQ(r[0].TotalSize(), 0);
  // The same bytes as the record built by hand in GoldenBytes, so running a file with true means
  // flag 1 and chunk size 1024. With false the flag is 2, not 0.
  EXPECT_EQ(Sha(r[1].Span()), "1AAB6062F2BA3C128DB383313FD29BCFC3C4452BFD7FEEE1CD1D99FFC59DC242");
  EXPECT_EQ(r[2].Flag(), 2);

  // From here each query is tried just below its gate and at it: the user name needs 10, the file
  // list 14. Below the gate the caller gets an empty text or no list instead of an error.
  link.SetVersion(9);
  EXPECT_EQ(link.client.ClientUSER_NAME(), "");
  link.SetVersion(10);
  EXPECT_EQ(link.client.ClientUSER_NAME(), "anna");
  link.SetVersion(13);
  EXPECT_FALSE(link.client.FileListFromClient("*.pdf"));
  link.SetVersion(14);
  EXPECT_EQ(link.client.FileListFromClient("*.pdf"), (std::vector<std::string>{"C:\\a.pdf", "C:\\b.pdf"}));
}

// A peer that answers every request with one fixed reply.
class FixedReply : public ::testing::Test {
 protected:
  // Each call gets its own link and peer, so no reply is left over from one question to the next.
  // Callers take the result out through what their function captures.
  std::vector<std::uint8_t> Ask(const std::string& reply, const std::function<void(TTerminalClient&)>& call) {
    TPeerConfig cfg;
    cfg.UseReply = true;
    cfg.Reply = reply;
    PeerLink link(cfg);
    link.SetVersion(15);
    call(link.client);
    return {};
  }
};

TEST_F(FixedReply, ShortRepliesAreNotOverRead) {
  const auto exists = [&](const std::string& reply) {
    bool r = false;
    Ask(reply, [&](TTerminalClient& c) { r = c.FileFromClientExists("q"); });
    return r;
  };
  // The answer is a number of four bytes, and anything but zero means true. A reply of two bytes
  // gives false although its bytes are not zero, because it does not fill the number.
  EXPECT_TRUE(exists(std::string("\x01\0\0\0", 4)));
  EXPECT_FALSE(exists(std::string(4, '\0')));
  EXPECT_FALSE(exists(std::string("\x01\x01", 2)));
  const auto size = [&](const std::string& reply) {
    std::int64_t r = -1;
    Ask(reply, [&](TTerminalClient& c) { r = c.FileFromClientSize("q"); });
    return r;
  };
  // A size needs all eight bytes. Four bytes are not taken as a smaller number but give 0, while
  // 00 10 followed by six zero bytes is 0x1000, that is 4096.
  EXPECT_EQ(size(std::string(4, '\x10')), 0);
  EXPECT_EQ(size(std::string("\0\x10\0\0\0\0\0\0", 8)), 4096);
  std::string v(70, 'v');
  // The first byte claims 200 characters, but the text is cut at the 64 the field can hold, and
  // then at what really arrived: with five bytes in the reply, four remain.
  v[0] = static_cast<char>(200);
  std::string version;
  Ask(v, [&](TTerminalClient& c) { version = c.FileFromClientVersion("q"); });
  EXPECT_EQ(version, std::string(64, 'v'));
  v.resize(5);
  Ask(v, [&](TTerminalClient& c) { version = c.FileFromClientVersion("q"); });
  EXPECT_EQ(version, std::string(4, 'v'));
}

// Each query's reply is bounded by what the query can use: a fixed field, a text, a list.
TEST_F(FixedReply, RepliesBeyondAQuerysBoundAreRefused) {
  struct Case {
    const char* title;
    std::size_t bound;
    std::function<void(TTerminalClient&)> call;
  } cases[] = {
      {"CLIENTFILE_EXISTS", kFixedReplyLimit, [](TTerminalClient& c) { c.FileFromClientExists("q"); }},
      {"CLIENTFILE_SIZE", kFixedReplyLimit, [](TTerminalClient& c) { c.FileFromClientSize("q"); }},
      {"CLIENTFILE_VERSION", kFixedReplyLimit, [](TTerminalClient& c) { c.FileFromClientVersion("q"); }},
      {"CLIENT_COMPUTER_NAME", kTextReplyLimit, [](TTerminalClient& c) { c.ClientCOMPUTER_NAME(); }},
      {"CLIENTFILE_MD5", kTextReplyLimit, [](TTerminalClient& c) { c.FileFromClientMD5("q"); }},
  };
  for (const auto& c : cases) {
    // A reply of exactly the bound still passes, and one byte more is refused. Both sides are
    // tried, so a shift of the limit by one is noticed.
    EXPECT_NO_THROW(Ask(std::string(c.bound, '1'), c.call)) << c.title;
    ExpectExtensionError([&] { Ask(std::string(c.bound + 1, '1'), c.call); }, c.title);
  }
  std::optional<std::vector<std::string>> list;
  // The list has the same sharp limit but reports it differently: an oversized reply leaves it
  // without a value instead of raising.
  Ask(std::string(kListReplyLimit, 'x'), [&](TTerminalClient& c) { list = c.FileListFromClient("*"); });
  EXPECT_TRUE(list.has_value());
  Ask(std::string(kListReplyLimit + 1, 'x'), [&](TTerminalClient& c) { list = c.FileListFromClient("*"); });
  EXPECT_FALSE(list.has_value());
}

// The file list is the one query that answers nothing instead of raising.
TEST(Requests, FileListGivesNothingOnError) {
  struct Case {
    const char* title;
    int refuse;
    TPeerFault fault;
  } cases[] = {{"no channel", 2, TPeerFault::None}, {"peer closes mid-reply", 0, TPeerFault::CloseMidChunk},
               {"bad chunk count", 0, TPeerFault::BadCount}};
  for (const auto& c : cases) {
    TPeerConfig cfg;
    cfg.Fault = c.fault;
    PeerLink link(cfg);
    link.refuse = c.refuse;
    link.SetVersion(14);
    // Starts with a value, so the check below fails if the call leaves the variable as it was.
    std::optional<std::vector<std::string>> list{std::vector<std::string>{"stale"}};
    EXPECT_NO_THROW(list = link.client.FileListFromClient("*.pdf")) << c.title;
    EXPECT_FALSE(list.has_value()) << c.title;
  }
}

// ---- Holder ----

TEST(ChannelHolder, ReuseWithinThreeMinutes) {
  // Time moves only when the test advances it, so the limit of three minutes can be met to the
  // millisecond without waiting.
  plat::ManualClock clock;
  int opens = 0;
  milliseconds slept{0};
  TChannelHolder holder(
      [&](std::string_view) {
        ++opens;
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        ::close(sv[1]);
        return TChannelOpenResult{OpenSocketChannel(sv[0]), TOpenFailure::None};
      },
      &clock, [&](milliseconds ms) { slept += ms; });
  auto a = holder.OpenVirtualChannel();
  EXPECT_EQ(opens, 1);
  // A newly opened channel costs pauses of 500 ms in total. The count must not grow when the
  // channel is reused further down.
  EXPECT_EQ(slept, milliseconds(500));
  holder.CloseVirtualChannel(a);
  clock.Advance(milliseconds(1000));
  holder.CloseVirtualChannel(a);  // handed back again: the stamp stays
  clock.Advance(milliseconds(179000));
  // 1000 + 179000 = 180000 ms after the channel was first handed back, the last moment at which it
  // may be reused.
  auto b = holder.OpenVirtualChannel();
  EXPECT_EQ(b, a);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(slept, milliseconds(500));  // no pauses for a reused channel
  holder.CloseVirtualChannel(b);
  // One millisecond beyond the limit, counted from the latest hand-back. The holder then closes
  // the channel and no longer offers it.
  clock.Advance(milliseconds(180001));
  EXPECT_EQ(holder.GetChannel(), nullptr);
  std::byte one;
  const TChannelIo r = a->Read(std::span(&one, 1), milliseconds(0));
  EXPECT_EQ(r.Status, TChannelIo::Closed);  // the old one was closed
}

TEST(ChannelHolder, FailFastWithoutServerRetryWhenTransient) {
  plat::ManualClock clock;
  int opens = 0;
  TOpenFailure failure = TOpenFailure::Unavailable;
  TChannelHolder holder(
      [&](std::string_view name) {
        EXPECT_EQ(name, "QUOR_T2");
        ++opens;
        return TChannelOpenResult{nullptr, failure};
      },
      &clock, [&](milliseconds ms) { clock.Advance(ms); });
  EXPECT_EQ(holder.OpenVirtualChannel(), nullptr);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(holder.LastOpenFailure(), TOpenFailure::Unavailable);
  // The opener reads this variable by reference, so one holder can be taken through all three
  // kinds of failure.
  failure = TOpenFailure::Refused;
  EXPECT_EQ(holder.OpenVirtualChannel(), nullptr);
  EXPECT_EQ(opens, 2);
  failure = TOpenFailure::Transient;
  EXPECT_EQ(holder.OpenVirtualChannel(), nullptr);
  // Tries every 500 ms from 0 up to and including 30000 make 30000 / 500 + 1 = 61, on top of the
  // two opens before. Only a transient failure is tried again.
  EXPECT_EQ(opens, 2 + 61);  // at 0, 500, ..., 30000 ms
}

// ---- Probe ----

TEST(Probe, Table) {
  struct Case {
    const char* title;
    std::int32_t version;
    bool twain;
    // A complete record has 276 bytes. One that is a single byte short still shows that a client
    // is there, so the probe succeeds, but its content is not used and the version stays 1.
    int recordSize;
    TPeerFault fault;
    bool remote;
    bool expected;
    std::int32_t expectedVersion;
  } cases[] = {
      {"v15 with TWAIN", 15, true, 276, TPeerFault::None, true, true, 15},
      {"v15 without TWAIN", 15, false, 276, TPeerFault::None, true, true, 15},
      {"275-byte record", 15, true, 275, TPeerFault::None, true, true, 1},
      {"not remote", 15, true, 276, TPeerFault::None, false, false, 1},
      {"VERSION refused", 15, true, 276, TPeerFault::RefuseVersion, true, false, 1},
  };
  for (const auto& c : cases) {
    TPeerConfig cfg;
    cfg.Version = c.version;
    cfg.Twain = c.twain;
    cfg.VersionRecordSize = c.recordSize;
    cfg.Fault = c.fault;
    PeerLink link(cfg);
    EXPECT_EQ(link.client.ProbeTerminalClient(c.remote), c.expected) << c.title;
    EXPECT_EQ(link.info.Version(), c.expectedVersion) << c.title;
    if (!c.remote) {
      EXPECT_EQ(link.opens, 0) << c.title;
    }
    if (c.fault == TPeerFault::RefuseVersion) {
      // The opens succeed but the write fails each time. The probe starts over with a new channel
      // and gives up after the fourth.
      EXPECT_EQ(link.opens, 4) << c.title;
    }
    if (c.expected && c.expectedVersion == 15) {
      EXPECT_EQ(link.client.UserInfo().CLIENT_USER_NAME, "anna");
      EXPECT_EQ(link.client.UserInfo().CLIENT_COMPUTER_NAME, "PC-ANNA");
      // The probe succeeds with and without the scanner module. Its absence shows only when a scan
      // asks for it, as an error with exactly this text for the user.
      if (c.twain) {
        EXPECT_NO_THROW(link.client.CheckTwainInstalled());
      } else {
        try {
          link.client.CheckTwainInstalled();
          ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "RemoteScanModul QuorTS_Twain.dll nicht installiert");
        }
      }
    }
  }
}

// The client information read from a client that answers late (its record after 3 s, ten
// times the probe's time-out of 276 ms) counts: its version and its scanner.
TEST(Probe, ALateVersionRecordCounts) {
  TPeerConfig cfg;
  cfg.Version = 15;
  cfg.ReplyDelayMs = 3000;
  cfg.DelayedName = "QUORTERM$VERSION";
  PeerLink link(cfg);
  EXPECT_TRUE(link.client.ProbeTerminalClient(true));
  EXPECT_EQ(link.info.Version(), 15);
  EXPECT_NO_THROW(link.client.CheckTwainInstalled());
  EXPECT_EQ(link.client.UserInfo().CLIENT_USER_NAME, "anna");
}

TEST(Probe, NoChannelServerEndsAtOnceRefusedTriesFourRounds) {
  PeerLink link({});
  link.refuse = 1;
  EXPECT_FALSE(link.client.ProbeTerminalClient(true));
  EXPECT_EQ(link.opens, 1);
  PeerLink refused({});
  refused.refuse = 2;
  EXPECT_FALSE(refused.client.ProbeTerminalClient(true));
  // A refusal may pass, so the probe keeps trying, up to sixteen opens. Without a channel server a
  // second attempt could not end differently, and it stops after one.
  EXPECT_EQ(refused.opens, 16);
}

TEST(Probe, AvailabilityOutsideARemoteSessionOpensNothing) {
  int opens = 0;
  // The availability check goes through the holder shared by the whole process, not one made by
  // the test, so the opener has to be replaced there.
  TChannelHolder::Instance().SetOpener([&](std::string_view) {
    ++opens;
    return TChannelOpenResult{nullptr, TOpenFailure::Unavailable};
  });
  SetRemoteSessionForTesting(false);
  EXPECT_FALSE(TerminalServerExtensionAvailable(true));
  EXPECT_FALSE(TerminalServerExtensionAvailable(false));
  EXPECT_EQ(opens, 0);
  SetRemoteSessionForTesting(true);
  // With false the remembered answer is returned even though the session now counts as remote.
  // Only a call with true asks again, which the single open below confirms.
  EXPECT_FALSE(TerminalServerExtensionAvailable(false));  // cached
  EXPECT_EQ(opens, 0);
  EXPECT_FALSE(TerminalServerExtensionAvailable(true));
  EXPECT_EQ(opens, 1);
  SetRemoteSessionForTesting(std::nullopt);
}

// ---- Scanning ----

TEST(Scan, CommandChoice) {
  using V = Tzk_TwainVersion;
  // The newer commands need both a client of version 15 and the new scan mode. If either is
  // missing, both the scan and the source selection fall back to the older command.
  EXPECT_EQ(TwainAcquireCommand(15, V::TwainVersionNew), "TWAIN_ACQUIRE");
  EXPECT_EQ(TwainSelectSourceCommand(15, V::TwainVersionNew), "TWAIN_SELECT_SOURCE");
  EXPECT_EQ(TwainAcquireCommand(14, V::TwainVersionNew), "CLIENT_SCAN_THREAD");
  EXPECT_EQ(TwainSelectSourceCommand(14, V::TwainVersionNew), "CLIENT_SCANSELECT");
  EXPECT_EQ(TwainAcquireCommand(15, V::TwainVersionOld), "CLIENT_SCAN_THREAD");
  EXPECT_EQ(TwainSelectSourceCommand(15, V::TwainVersionOld), "CLIENT_SCANSELECT");
}

TEST(Scan, JpgSetWalk) {
  // Written by hand to fix the layout: a count of 2, then a size of 0 that stands alone without
  // name or data, then size 3 with a 65-byte name field and the data. That makes 4 + 4 + 4 + 65 +
  // 3 = 80 bytes.
  std::string p2 = std::string("\x02\0\0\0", 4) + std::string(4, '\0') + std::string("\x03\0\0\0", 4);
  std::string name(65, '\0');
  name[0] = 2, name[1] = 'p', name[2] = '2';
  p2 += name + "xyz";
  ASSERT_EQ(p2.size(), 80u);
  const auto walk = [](const std::string& bytes, std::vector<std::string>* log) {
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), bytes.size());
    // Writing leaves the position at the end, and the walk reads from wherever the stream stands.
    s.SetPosition(0);
    std::vector<std::pair<std::string, std::string>> pages;
    WalkJpgSet(
        s,
        [&](TMemoryStream& page, const std::string& n) {
          pages.emplace_back(n, std::string(reinterpret_cast<const char*>(page.Memory().data()), page.Memory().size()));
        },
        [&](const std::string& t) { log->push_back(t); });
    return pages;
  };
  std::vector<std::string> log;
  EXPECT_EQ(walk(p2, &log), (std::vector<std::pair<std::string, std::string>>{{"p2", "xyz"}}));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(ScanReceivedText("p2", 3), "SCAN p2 erhalten 0 KiB");

  // A size past the end: the pages before it only.
  std::string past = testing::BuildJpgSet({{"a", "111"}, {"b", "2222"}});
  // Raises the count from 2 to 3 and adds a third page that claims 0x1000 bytes but has only its
  // name. The two whole pages are still delivered, and one log line reports the break.
  past[0] = 3;
  past += std::string("\x00\x10\0\0", 4) + name;
  log.clear();
  EXPECT_EQ(walk(past, &log).size(), 2u);
  EXPECT_EQ(log.size(), 1u);
  // A name length above 64 stops.
  std::string longName = testing::BuildJpgSet({{"a", "111"}, {"b", "2222"}});
  // The second page's name length lies behind the count, the first page and the second size: 4 + 4
  // + 65 + 3 + 4 = 80. A value of 200 does not fit the field of 64, so the walk stops after the
  // first page.
  longName[4 + 4 + 65 + 3 + 4] = static_cast<char>(200);
  log.clear();
  EXPECT_EQ(walk(longName, &log).size(), 1u);
  EXPECT_EQ(log.size(), 1u);
  // A count far beyond the pages: stops at the end.
  std::string many = testing::BuildJpgSet({{"a", "1"}});
  // Sets the highest byte of the count, which makes it 0x7F000001. The walk has to end with the
  // data and must not reserve space by the count.
  many[3] = 0x7F;
  log.clear();
  EXPECT_EQ(walk(many, &log).size(), 1u);
}

TEST(Scan, KiBTextUsesTheThousandsSeparator) {
  const TFormatSettings saved = FormatSettings();
  // Comma for decimals and dot for thousands. 1500000 / 1024 is 1464.8, which is rounded to 1465
  // and grouped as 1.465. The settings are global and are put back at the end for the other tests.
  SetFormatSettings({",", "."});
  EXPECT_EQ(ScanReceivedText("s", 1500000), "SCAN s erhalten 1.465 KiB");
  SetFormatSettings(saved);
}

// Has no lock, unlike CancelWindow. The tests read its members only in the thread that calls the
// client or runs CheckSynchronize.
class RecordingWindow : public ITerminalClientWindow {
 public:
  void AddLog(const std::string& t) override { log.push_back(t); }
  void SetChannelCancelHandle(std::shared_ptr<IVirtualChannel> c) override { cancel = c; }
  void TwainFetched(TMemoryStream& page, const std::string& name) override {
    pages.emplace_back(name, std::string(reinterpret_cast<const char*>(page.Memory().data()), page.Memory().size()));
  }
  void ScanClosed() override { ++closed; }
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> pages;
  std::shared_ptr<IVirtualChannel> cancel;
  int closed = 0;
};

TEST(Scan, ResultStreamMemoryOrFile) {
  testing::TempDir dir;
  ::setenv("TMP", dir.Path().c_str(), 1);
  // Exactly 8 MiB stays in memory, and one byte more goes to a temporary file.
  for (std::size_t size : {std::size_t{8388608}, std::size_t{8388609}}) {
    TPeerConfig cfg;
    // Count, page size and name field take 4 + 4 + 65 = 73 bytes, so the page is shortened by them
    // to make the whole set exactly as long as intended.
    cfg.Pages = {{"page", std::string(size - 4 - 4 - 65, 'p')}};
    cfg.Dummies = 2;  // keep-alives before the answer are not the answer
    PeerLink link(cfg);
    link.SetVersion(15);
    RecordingWindow window;
    TTerminalClient client(&window, &link.holder, &link.info);
    auto stream = client.StreamFromRequest("TWAIN_ACQUIRE");
    EXPECT_EQ(stream->Size(), static_cast<std::int64_t>(size));
    auto* file = dynamic_cast<TFileStream*>(stream.get());
    EXPECT_EQ(file != nullptr, size > 8388608) << size;
    // The name is taken before the stream is released, because releasing it deletes the file and
    // the object could not be asked afterwards.
    std::string name = file ? file->FileName() : "";
    stream.reset();
    if (!name.empty()) {
      EXPECT_NE(name.find(".quortmp"), std::string::npos);
      EXPECT_FALSE(fs::exists(name));
    }
    EXPECT_EQ(window.cancel, nullptr);
    EXPECT_EQ(window.log, (std::vector<std::string>{"Start Scannen..."}));
  }
  ::unsetenv("TMP");
}

TEST(Scan, ThreadedScanDeliversPagesAndDeletesItsFile) {
  testing::TempDir dir;
  ::setenv("TMP", dir.Path().c_str(), 1);
  TPeerConfig cfg;
  // The first page is empty: it is counted in the set but neither delivered nor logged, so only p2
  // reaches the window.
  cfg.Pages = {{"p1", ""}, {"p2", "xyz"}};
  cfg.Dummies = 3;
  PeerLink link(cfg);
  link.SetVersion(15);
  RecordingWindow window;
  TTerminalClient client(&window, &link.holder, &link.info);
  ASSERT_TRUE(client.TwainAcquireObsolet(Tzk_TwainVersion::TwainVersionNew));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window.closed == 0 && std::chrono::steady_clock::now() < deadline) plat::CheckSynchronize(100);
  // The thread's calls to the window arrive while the loop above runs CheckSynchronize; just
  // sleeping there would never see the scan close.
  ASSERT_EQ(window.closed, 1);
  EXPECT_EQ(window.pages, (std::vector<std::pair<std::string, std::string>>{{"p2", "xyz"}}));
  EXPECT_EQ(window.log,
            (std::vector<std::string>{"Start Scannen...", "SCAN p2 erhalten 0 KiB", "SCAN Closed"}));
  // Ends the scan thread before the folder is checked, so that it can no longer hold its temporary
  // file at that point.
  client.StopScanThread();
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  ::unsetenv("TMP");
}

TEST(Scan, CancelEndsTheThreadsWaitAtOnce) {
  TPeerConfig cfg;
  cfg.Fault = TPeerFault::Silent;
  PeerLink link(cfg);
  link.SetVersion(15);
  RecordingWindow window;
  TTerminalClient client(&window, &link.holder, &link.info);
  ASSERT_TRUE(client.TwainAcquireObsolet(Tzk_TwainVersion::TwainVersionNew));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!window.cancel && std::chrono::steady_clock::now() < deadline) plat::CheckSynchronize(100);
  ASSERT_TRUE(window.cancel);
  const auto start = std::chrono::steady_clock::now();
  // Aborts from this thread while the scan thread is blocked on a silent peer. The wait must end
  // by itself, and the window must still get its ScanClosed.
  client.AbortChannel(window.cancel);
  while (window.closed == 0 && std::chrono::steady_clock::now() < deadline) plat::CheckSynchronize(100);
  EXPECT_EQ(window.closed, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the 600 s reply wait
  EXPECT_TRUE(window.pages.empty());
  EXPECT_EQ(link.holder.GetChannel(), nullptr);
}

// ---- Scan options ----

class TwainOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler belongs to the class, not to one object, and refers to this fixture. TearDown
    // has to remove it before the fixture is gone.
    Tzk_TwainSetUpWork::SetErrorHandler([this](const std::string& t) { errors.push_back(t); });
  }
  void TearDown() override {
    // Makes the hive writable again even if the test failed half-way, since the switch is global
    // and would affect the tests after it.
    plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::CurrentUser, false);
    Tzk_TwainSetUpWork::SetErrorHandler(nullptr);
  }
  // Tells a missing key from a missing value by its result, so a failed check shows how far the
  // write got.
  std::string Stored(const char* name) {
    plat::TRegistry reg;
    if (!reg.OpenKeyReadOnly("\\Software\\Quor Software\\Twain")) return "<none>";
    return reg.ValueExists(name) ? reg.ReadString(name) : "<missing>";
  }
  testing::TempStoreRoot root{"quor-twain"};
  std::vector<std::string> errors;
};

TEST_F(TwainOptions, DefaultsStreamAndRegistry) {
  Tzk_TwainSetUpWork o;
  EXPECT_TRUE(errors.empty());
  TMemoryStream s;
  o.SaveToStream(s);
  // Fifteen bytes with no padding and the lowest byte first: the margin of 20 is stored as 14 00
  // 00 00, and each switch takes one byte. Streams are exchanged in this form, so its order and
  // widths must not change.
  EXPECT_EQ(BytesToHexUpper(s.Memory().data(), s.Memory().size()), "010001000000010100001400000001");
  o.SaveToRegistry();
  EXPECT_EQ(Stored("Version"), "1");
  EXPECT_EQ(Stored("Rand"), "20");
  EXPECT_EQ(Stored("RemoveEmptyPages"), "0");
  EXPECT_EQ(Stored("DetectSeperateSheet"), "1");

  const auto before = plat::RegistryChangeCounter(plat::Hive::CurrentUser);
  // Setting the value already held writes nothing, which the unchanged counter proves. A real
  // change is written to the registry at once, without SaveToRegistry.
  o.SetRand(20);
  EXPECT_EQ(plat::RegistryChangeCounter(plat::Hive::CurrentUser), before);
  o.SetRand(33);
  EXPECT_EQ(Stored("Rand"), "33");
  Tzk_TwainSetUpWork reread;
  EXPECT_EQ(reread.GetRand(), 33);
}

TEST_F(TwainOptions, LoadFromStream) {
  Tzk_TwainSetUpWork o;
  TMemoryStream zero;
  // A stream that starts with 0 carries no options. Loading it keeps the values and does not fail
  // for lack of data, but still writes all seven to the registry.
  WriteWord(zero, 0);
  zero.SetPosition(0);
  o.LoadFromStream(zero);
  EXPECT_EQ(o.GetRand(), 20);
  for (const char* n : {"Version", "ShowDialog", "QuestIterate", "RemoveEmptyPages", "PanAndScan", "Rand",
                        "DetectSeperateSheet"})
    EXPECT_NE(Stored(n), "<missing>") << n;

  o.SetVersion(Tzk_TwainVersion::TwainVersionOld);
  o.SetRand(5);
  o.SetPanAndScan(true);
  TMemoryStream s;
  o.SaveToStream(s);
  s.SetPosition(0);
  Tzk_TwainSetUpWork other;
  other.LoadFromStream(s);
  // The version does not survive the trip: it was saved as old, and the new object also read old
  // from the registry, yet it is new after loading. The other options come back as saved.
  EXPECT_EQ(other.GetVersion(), Tzk_TwainVersion::TwainVersionNew);
  EXPECT_EQ(other.GetRand(), 5);
  EXPECT_TRUE(other.GetPanAndScan());
}

TEST_F(TwainOptions, ATruncatedStreamChangesNothing) {
  Tzk_TwainSetUpWork source;
  source.SetShowDialog(false);
  source.SetQuestIterate(false);
  source.SetRemoveEmptyPages(true);
  source.SetPanAndScan(true);
  source.SetRand(77);
  source.SetDetectSeperateSheet(false);
  TMemoryStream full;
  source.SaveToStream(full);
  ASSERT_EQ(full.Size(), 15);
  // Each setter writes through to the registry, so the objects made in the loop start from these
  // values. Every one differs from the stream, which makes even a partly applied load visible.
  source.SetShowDialog(true);  // the stored options differ from the stream again
  source.SetQuestIterate(true);
  source.SetRemoveEmptyPages(false);
  source.SetPanAndScan(false);
  source.SetRand(20);
  source.SetDetectSeperateSheet(true);
  source.SetVersion(Tzk_TwainVersion::TwainVersionOld);
  // Tries each possible cut from an empty stream to one that lacks only its last byte. The load
  // must read everything before it assigns anything.
  for (std::size_t cut = 0; cut < 15; ++cut) {
    Tzk_TwainSetUpWork o;
    TMemoryStream s;
    s.WriteBuffer(full.Memory().data(), cut);
    s.SetPosition(0);
    // Read after the object was made, so that only writes by the load itself could change it.
    const auto before = plat::RegistryChangeCounter(plat::Hive::CurrentUser);
    EXPECT_THROW(o.LoadFromStream(s), EReadError) << cut;
    EXPECT_EQ(o.GetVersion(), Tzk_TwainVersion::TwainVersionOld) << cut;
    EXPECT_TRUE(o.GetShowDialog()) << cut;
    EXPECT_TRUE(o.GetQuestIterate()) << cut;
    EXPECT_FALSE(o.GetRemoveEmptyPages()) << cut;
    EXPECT_FALSE(o.GetPanAndScan()) << cut;
    EXPECT_EQ(o.GetRand(), 20) << cut;
    EXPECT_TRUE(o.GetDetectSeperateSheet()) << cut;
    EXPECT_EQ(plat::RegistryChangeCounter(plat::Hive::CurrentUser), before) << cut;
  }
  Tzk_TwainSetUpWork o;
  full.SetPosition(0);
  o.LoadFromStream(full);
  EXPECT_EQ(o.GetRand(), 77);
  EXPECT_FALSE(o.GetDetectSeperateSheet());
}

TEST_F(TwainOptions, NonNumericKeepsAndReadOnlyReports) {
  {
    plat::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Quor Software\\Twain", true));
    reg.WriteString("Rand", "abc");
    reg.WriteString("ShowDialog", "0");
  }
  Tzk_TwainSetUpWork o;
  // A text that is not a number leaves the default of 20 and does not stop the reading: the valid
  // ShowDialog beside it is still used.
  EXPECT_EQ(o.GetRand(), 20);
  EXPECT_FALSE(o.GetShowDialog());
  plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::CurrentUser, true);
  // A write that is not permitted goes to the error handler and does not throw, so changing an
  // option never breaks off the caller.
  o.SetRand(7);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves its end open.
  EXPECT_EQ(errors[0].rfind("Unzureichende Rechte zum Schreiben der Registrierungsdatenbank.\rHKCU\\Software\\Quor Software\r", 0), 0u)
      << errors[0];
}

}  // namespace
}  // namespace quor
