/*
 * Checks which local addresses count as wired and how a session is judged remote. Adapter lists
 * are built either from a temporary directory laid out like the kernel's network class directory
 * or by hand, so the tables do not depend on the machine's own network. Session facts are plain
 * values passed to the detection, which returns the remote flag, client addresses and wired
 * addresses together. A few tests also query the live system, where they assert only what holds on
 * any machine.
 */
#include "foundation/ip_remote.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace quor {
namespace {

namespace fs = std::filesystem;

// A temporary directory with one folder per adapter, holding the two small files and the optional
// wireless marker that the adapter builder reads. It is removed again when the object goes.
class FakeSysfs {
 public:
  FakeSysfs() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quor-sysfs-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~FakeSysfs() { fs::remove_all(root_); }
  // kind: "" plain, "wireless" or "phy80211" marks a wireless device.
  void Add(const std::string& name, int index, int type, const std::string& kind = "") {
    fs::create_directories(root_ / name);
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the directory is read.
    std::ofstream(root_ / name / "ifindex") << index << "\n";
    std::ofstream(root_ / name / "type") << type << "\n";
    // The mere presence of the marker folder is what counts. It stays empty.
    if (!kind.empty()) fs::create_directories(root_ / name / kind);
  }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
};

TEST(WiredAdapterAddresses, Table) {
  struct Adapter {
    std::string name;
    int index, type;
    std::string kind;
  };
  struct Case {
    std::string title;
    std::vector<Adapter> adapters;
    plat::TInterfaceAddresses addresses;
    std::vector<std::string> expected;
  } cases[] = {
      {"wireless first, wired second",
       {{"wlan0", 2, 1, "wireless"}, {"eth0", 3, 1, ""}},
       {{"wlan0", "192.168.1.20"}, {"eth0", "10.0.0.5"}},
       {"10.0.0.5"}},
      {"phy80211 marks wireless too",
       {{"wlp2s0", 2, 1, "phy80211"}, {"enp3s0", 3, 1, ""}},
       {{"wlp2s0", "192.168.1.20"}, {"enp3s0", "10.0.0.6"}},
       {"10.0.0.6"}},
      {"no adapter address at all", {{"lo", 1, 772, ""}, {"eth0", 2, 1, ""}}, {{"lo", "127.0.0.1"}},
       {"127.0.0.1"}},
      {"no adapters", {}, {}, {"127.0.0.1"}},
      {"loopback and tunnels are not wired",
       {{"lo", 1, 772, ""}, {"tun0", 2, 65534, ""}, {"eth0", 3, 1, ""}},
       {{"lo", "127.0.0.1"}, {"tun0", "10.8.0.1"}, {"eth0", "172.16.0.2"}},
       {"172.16.0.2"}},
      {"0. addresses dropped, the rest kept in kernel order",
       {{"eth0", 2, 1, ""}},
       {{"eth0", "0.0.0.0"}, {"eth0", "10.1.1.1"}, {"eth0:1", "10.1.1.2"}},
       {"10.1.1.1", "10.1.1.2"}},
      {"only 0. addresses", {{"eth0", 2, 1, ""}}, {{"eth0", "0.0.0.0"}}, {"127.0.0.1"}},
      {"interface order by index, not by name",
       {{"eth1", 2, 1, ""}, {"eth0", 5, 1, ""}},
       {{"eth0", "10.0.0.1"}, {"eth1", "10.0.0.2"}},
       {"10.0.0.2", "10.0.0.1"}},
      {"token ring counts as wired", {{"tr0", 2, 800, ""}}, {{"tr0", "10.9.9.9"}}, {"10.9.9.9"}},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, since adapters left from the previous one would change the
    // result.
    FakeSysfs sys;
    for (const auto& a : c.adapters) sys.Add(a.name, a.index, a.type, a.kind);
    EXPECT_EQ(WiredAdapterAddresses(plat::BuildNetAdapters(sys.Root(), c.addresses)), c.expected)
        << c.title;
  }
}

TEST(WiredAdapterAddresses, MissingSysfsGivesFallback) {
  EXPECT_EQ(WiredAdapterAddresses(plat::BuildNetAdapters("/nonexistent/quor/net", {{"eth0", "1.2.3.4"}})),
            std::vector<std::string>{"127.0.0.1"});
}

TEST(WiredAdapterAddresses, LiveListIsNeverEmpty) {
  const auto& list = WiredAdapterAddressList();
  ASSERT_FALSE(list.empty());
  // rfind with start 0 matches only at the beginning, so it returns 0 exactly when the address
  // starts with "0.".
  EXPECT_NE(list.front().rfind("0.", 0), 0u);
  // Both calls must return the same object, so a caller may keep the reference and the list is not
  // rebuilt per call.
  EXPECT_EQ(&list, &WiredAdapterAddressList());
}

std::vector<plat::TNetAdapter> ThreeAdapters() {
  plat::TNetAdapter eth{"eth0", 2, plat::kArpHrdEther, false, {"10.0.0.7"}};
  plat::TNetAdapter wlan{"wlan0", 3, plat::kArpHrdEther, true, {"192.168.1.5"}};
  plat::TNetAdapter lo{"lo", 1, kArpHrdLoopback, false, {"127.0.0.1"}};
  return {lo, eth, wlan};
}

TEST(DetectSession, Table) {
  using V = std::vector<std::string>;
  // The client list takes the wireless address too, unlike the wired list, but leaves out
  // loopback.
  const V adapters{"10.0.0.7", "192.168.1.5"};
  TSessionFacts service;
  TSessionFacts xrdp;
  xrdp.XrdpSession = "1";
  xrdp.Display = ":10.0";
  TSessionFacts rdp;
  // Remote needs a graphical type as well as the remote mark: x11 and wayland give true below,
  // while tty gives false.
  rdp.LogindSession = rdp.LogindRemote = true;
  rdp.LogindType = "x11";
  rdp.LogindRemoteHost = "10.1.2.3";
  TSessionFacts ssh;
  // The fields are client address, client port, server address and server port. Only the first one
  // names the client, and it goes in front of the adapter addresses.
  ssh.SshConnection = "10.0.0.5 50000 10.0.0.7 22";
  ssh.LogindSession = ssh.LogindRemote = true;
  ssh.LogindType = "tty";
  ssh.LogindRemoteHost = "10.0.0.5";
  TSessionFacts sshMapped = ssh;
  sshMapped.SshConnection = "::ffff:10.0.0.9 50000 ::ffff:10.0.0.7 22";
  sshMapped.LogindRemoteHost = "";
  TSessionFacts wayland6 = rdp;
  wayland6.LogindType = "wayland";
  // The IPv6 loopback is expected back as 127.0.0.1.
  wayland6.LogindRemoteHost = "::1";
  TSessionFacts ttyName = rdp;
  ttyName.LogindType = "tty";
  // A host name is not an address, so it adds nothing and the adapter addresses remain.
  ttyName.LogindRemoteHost = "client.example";
  TSessionFacts console;
  console.LogindSession = true;
  // An unspecified client address is dropped like a missing one.
  console.SshConnection = "0.0.0.0 1 2 3";
  TSessionFacts localX11;
  localX11.LogindSession = true;
  localX11.LogindType = "x11";
  localX11.LogindRemoteHost = "10.1.2.3";  // not marked remote

  struct Case {
    const char* title;
    TSessionFacts facts;
    std::vector<plat::TNetAdapter> adapters;
    bool remote;
    V clients;
  } cases[] = {
      {"nothing (a service)", service, ThreeAdapters(), false, adapters},
      {"xrdp session", xrdp, ThreeAdapters(), true, {"127.0.0.1"}},
      {"logind remote x11", rdp, ThreeAdapters(), true, {"10.1.2.3"}},
      {"ssh text session", ssh, ThreeAdapters(), false, {"10.0.0.5", "10.0.0.7", "192.168.1.5"}},
      {"ssh over a mapped address", sshMapped, ThreeAdapters(), false, {"10.0.0.9", "10.0.0.7", "192.168.1.5"}},
      {"remote host ::1, wayland", wayland6, ThreeAdapters(), true, {"127.0.0.1"}},
      {"remote host a name, tty", ttyName, ThreeAdapters(), false, adapters},
      {"client 0.0.0.0, not remote", console, ThreeAdapters(), false, adapters},
      {"local x11 with a host but not remote", localX11, ThreeAdapters(), false, adapters},
      {"no adapters, not remote", service, {}, false, {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    const TSessionDetection d = DetectSession(c.facts, c.adapters);
    EXPECT_EQ(d.Remote, c.remote) << c.title;
    EXPECT_EQ(d.ClientAddresses, c.clients) << c.title;
    // The wired addresses depend on the adapters alone, whatever the session facts say.
    EXPECT_EQ(d.WiredAddresses, c.adapters.empty() ? V{"127.0.0.1"} : V{"10.0.0.7"}) << c.title;
  }
}

TEST(DetectSession, FactsWithoutLogindLibrary) {
  ::setenv("XRDP_SESSION", "1", 1);
  ::setenv("SSH_CONNECTION", "10.0.0.5 1 10.0.0.7 22", 1);
  // With a library name that cannot be loaded, the environment values must still be read and the
  // logind fields keep their defaults. The variables are removed right after, before any check, so
  // later tests do not see them.
  const TSessionFacts f = GatherSessionFacts("libquor-no-such-library.so.0");
  ::unsetenv("XRDP_SESSION");
  ::unsetenv("SSH_CONNECTION");
  EXPECT_EQ(f.XrdpSession, "1");
  EXPECT_EQ(f.SshConnection, "10.0.0.5 1 10.0.0.7 22");
  EXPECT_FALSE(f.LogindSession);
  EXPECT_FALSE(f.LogindRemote);
  // The live library answers too: without logind there is no session, never an error.
  const TSessionFacts live = GatherSessionFacts();
  // The machine running the test may have a real session, so only the case without one can be
  // asserted.
  if (!live.LogindSession) {
    EXPECT_FALSE(live.LogindRemote);
  }
}

}  // namespace
}  // namespace quor
