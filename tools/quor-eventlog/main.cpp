// quor-eventlog: write, list (or follow) and clear event-log entries.
//
//   quor-eventlog write --source S --type T --id N [--category C] [--log L] TEXT...
//   quor-eventlog list [--log L] [--source S] [--id N] [--newest N] [--follow] [--json]
//   quor-eventlog clear [--log L]
//
// Scripts and outside checks rely on these forms and on the output; errors go to standard
// error with exit status 1.
#include "platform/eventlog.h"
#include "platform/registry.h"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quor::plat;

constexpr const char* kUsage =
    "usage: quor-eventlog write --source S --type T --id N [--category C] [--log L] TEXT...\n"
    "       quor-eventlog list [--log L] [--source S] [--id N] [--newest N] [--follow] [--json]\n"
    "       quor-eventlog clear [--log L]\n"
    "types: Success, Error, Warning, Information, AuditSuccess, AuditFailure\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TypeEntry {
  const char* name;
  std::uint16_t value;
};
constexpr TypeEntry kTypes[] = {
    {"Success", EVENTLOG_SUCCESS},           {"Error", EVENTLOG_ERROR_TYPE},
    {"Warning", EVENTLOG_WARNING_TYPE},      {"Information", EVENTLOG_INFORMATION_TYPE},
    {"AuditSuccess", EVENTLOG_AUDIT_SUCCESS}, {"AuditFailure", EVENTLOG_AUDIT_FAILURE},
};

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint16_t> TypeFromName(std::string_view name) {
  for (const auto& t : kTypes)
    if (AsciiEqualNoCase(name, t.name)) return t.value;
  return std::nullopt;
}

std::string TypeText(std::uint16_t value) {
  for (const auto& t : kTypes)
    if (t.value == value) return t.name;
  return std::to_string(value);
}

// Decimal digits only, within [0, max].
std::uint64_t ParseNumber(const std::string& option, const std::string& text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) throw UsageError("invalid value for " + option + ": \"" + text + "\"");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw UsageError("invalid value for " + option + ": \"" + text + "\"");
    if (v > (max - (c - '0')) / 10) throw UsageError("value out of range for " + option + ": " + text);
    v = v * 10 + (c - '0');
  }
  return v;
}

// Options of one command: name -> takes a value?
struct Parsed {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  bool Has(const std::string& o) const { return values.count(o) != 0; }
  std::string Get(const std::string& o, const std::string& def = {}) const {
    auto it = values.find(o);
    return it == values.end() ? def : it->second;
  }
};

Parsed ParseOptions(int argc, char** argv, const std::map<std::string, bool>& known,
                    bool allowPositional) {
  Parsed p;
  bool optionsDone = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    if (!optionsDone && a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a, value;
      bool inlineValue = false;
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
      }
      auto it = known.find(name);
      if (it == known.end()) throw UsageError("unknown option " + name);
      if (p.Has(name)) throw UsageError("option " + name + " given twice");
      if (it->second) {
        if (!inlineValue) {
          if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
          value = argv[++i];
        }
      } else if (inlineValue) {
        throw UsageError("option " + name + " takes no value");
      }
      p.values[name] = value;
      continue;
    }
    if (!allowPositional) throw UsageError("unexpected argument \"" + a + "\"");
    p.positional.push_back(a);
  }
  return p;
}

std::string LogOption(const Parsed& p) {
  std::string log = p.Get("--log", "Application");
  if (!IsValidEventLogName(log)) throw UsageError("invalid log name \"" + log + "\"");
  return log;
}

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// A failed call on an open log, naming the log's file and what the code means.
[[noreturn]] void FailOn(const HEventLog& log, const char* what, std::uint32_t code) {
  const char* meaning = code == EventLogResult::FileCorrupt ? "the file is corrupt"
                        : code == EventLogResult::Busy      ? "the file stayed busy"
                                                            : "the file cannot be used";
  Fail(fmt::format("cannot {} the event log {} ({}): {} (error {})", what, EventLogName(log),
                   EventLogFilePath(EventLogName(log)), meaning, code));
}

// ---- write ----------------------------------------------------------------------------------

int Write(int argc, char** argv) {
  Parsed p = ParseOptions(argc, argv,
                          {{"--source", true}, {"--type", true}, {"--id", true},
                           {"--category", true}, {"--log", true}},
                          true);
  for (const char* required : {"--source", "--type", "--id"})
    if (!p.Has(required)) throw UsageError(std::string("missing option ") + required);
  if (p.positional.empty()) throw UsageError("missing TEXT");
  const std::string source = p.Get("--source");
  if (source.empty()) throw UsageError("empty --source");
  auto type = TypeFromName(p.Get("--type"));
  if (!type) throw UsageError("invalid value for --type: \"" + p.Get("--type") + "\"");
  const auto id = static_cast<std::uint32_t>(ParseNumber("--id", p.Get("--id"), 0xFFFFFFFFu));
  const auto category =
      static_cast<std::uint16_t>(p.Has("--category") ? ParseNumber("--category", p.Get("--category"), 0xFFFF) : 0);
  const std::string log = LogOption(p);

  std::string text;
  for (const auto& t : p.positional) text += (text.empty() ? "" : " ") + t;

  EventLogError error;
  HEventSource h = RegisterEventSource("", source, &error, log);
  if (!h) Fail(error.message);
  if (!ReportEvent(h, *type, category, id, {text}, nullptr, 0, &error)) Fail(error.message);
  return 0;
}

// ---- list -----------------------------------------------------------------------------------

// The length of a character at `s[i]` that a terminal may act on rather than show, 0 for
// any other: a C1 control (U+0080-U+009F, which terminals may take for an escape, as they take
// ESC) or a bidirectional control (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which
// turns the text after it round. `cp` is its code point.
std::size_t ActingCharAt(std::string_view s, std::size_t i, unsigned& cp) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    cp = at(1);
    return 2;
  }
  if (at(0) == 0xD8 && at(1) == 0x9C) {
    cp = 0x061C;
    return 2;
  }
  if (at(0) == 0xE2 && (at(1) == 0x80 || at(1) == 0x81) && at(2) >= 0x80 && at(2) <= 0xBF) {
    cp = 0x2000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return 3;
  }
  return 0;
}

// A record's text as one line that a terminal shows and never acts on, read back without
// doubt: line breaks as " | ", every other control character escaped (\xHH; the C1 and the
// bidirectional ones as \uHHHH), and so a backslash itself (\\).
std::string PlainText(std::string_view s) {
  const std::string line = EventTextOnOneLine(s);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto u = static_cast<unsigned char>(line[i]);
    unsigned cp = 0;
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else if (u == '\\') {
      out += "\\\\";
    } else if (const std::size_t n = ActingCharAt(line, i, cp)) {
      out += fmt::format("\\u{:04x}", cp);
      i += n - 1;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    auto u = static_cast<unsigned char>(c);
    unsigned cp = 0;
    if (const std::size_t n = ActingCharAt(s, i, cp)) {
      out += fmt::format("\\u{:04x}", cp);
      i += n - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || u == 0x7F)
          out += fmt::format("\\u{:04x}", u);
        else
          out.push_back(c);  // UTF-8 as it is
    }
  }
  return out + "\"";
}

std::string UtcTime(std::uint32_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The type's name from the table; any other value as a number.
std::string JsonType(std::uint16_t value) {
  for (const auto& t : kTypes)
    if (t.value == value) return JsonString(t.name);
  return std::to_string(value);
}

void Print(const EventLogRecord& r, bool json) {
  std::string line;
  if (json) {
    line = fmt::format(
        "{{\"number\":{},\"time_generated\":{},\"time_written\":{},\"type\":{},\"source\":{},"
        "\"category\":{},\"id\":{},\"computer\":{},\"strings\":[",
        r.number, r.time_generated, r.time_written, JsonType(r.event_type), JsonString(r.source), r.category, r.event_id, JsonString(r.computer));
    for (std::size_t i = 0; i < r.strings.size(); ++i)
      line += (i ? "," : "") + JsonString(r.strings[i]);
    line += "]}\n";
  } else {
    std::string text;
    for (const auto& s : r.strings) text += (text.empty() ? "" : " ") + PlainText(s);
    line = fmt::format("{} {} {} {} category={} id={}: {}\n", r.number, UtcTime(r.time_written),
                       TypeText(r.event_type), PlainText(r.source), r.category, r.event_id, text);
  }
  std::fputs(line.c_str(), stdout);
}

struct Filter {
  std::optional<std::string> source;
  std::optional<std::uint32_t> id;
  bool Matches(const EventLogRecord& r) const {
    if (source && CompareRegistryNames(*source, r.source) != 0) return false;
    if (id && *id != r.event_id) return false;
    return true;
  }
};

// Reads one record (probe, then the exact size). false at the end of the log.
bool ReadOne(const HEventLog& log, std::uint32_t flags, std::uint32_t number,
             std::vector<std::uint8_t>& buf, EventLogRecord& rec) {
  std::uint32_t read = 0, needed = 0;
  std::uint32_t rc = ReadEventLog(log, flags, number, buf.data(),
                                  static_cast<std::uint32_t>(buf.size()), read, needed);
  if (rc == EventLogResult::InsufficientBuffer) {
    buf.resize(needed);
    rc = ReadEventLog(log, flags, number, buf.data(), static_cast<std::uint32_t>(buf.size()), read,
                      needed);
  }
  if (rc == EventLogResult::HandleEof) return false;
  if (rc != EventLogResult::Success)
    FailOn(log, "read", rc);
  if (!DecodeEventLogRecord(buf.data(), read, rec))
    Fail(fmt::format("the event log file {} holds a malformed record",
                     EventLogFilePath(EventLogName(log))));
  return true;
}

// Prints the matches after `after` in ascending order; returns the newest number seen.
std::uint32_t PrintForwardFrom(const HEventLog& log, std::uint32_t after, const Filter& f,
                               bool json) {
  std::uint32_t oldest = 0;
  if (std::uint32_t rc = GetOldestEventLogRecord(log, oldest)) FailOn(log, "read", rc);
  std::uint32_t start = std::max(after + 1, oldest);
  std::vector<std::uint8_t> buf(512);
  EventLogRecord rec;
  std::uint32_t last = after;
  if (!ReadOne(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, start, buf, rec)) return last;
  do {
    last = rec.number;
    if (f.Matches(rec)) Print(rec, json);
  } while (ReadOne(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf, rec));
  return last;
}

HEventLog OpenExisting(const std::string& log) {
  // A mistyped log name must not quietly show (or clear) "Application".
  if (!AsciiEqualNoCase(log, "Application") && !EventLogExists(log))
    Fail("no event log named \"" + log + "\"");
  EventLogError error;
  HEventLog h = OpenEventLog("", log, &error);
  if (!h) Fail(error.message);
  return h;
}

constexpr std::uint32_t kFollowSliceMs = 250;

// Whether standard output is a pipe or socket whose reading end has been closed.
bool ReaderGone() {
  pollfd p{STDOUT_FILENO, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

int List(int argc, char** argv) {
  Parsed p = ParseOptions(argc, argv,
                          {{"--log", true}, {"--source", true}, {"--id", true}, {"--newest", true},
                           {"--follow", false}, {"--json", false}},
                          false);
  Filter f;
  if (p.Has("--source")) f.source = p.Get("--source");
  if (p.Has("--id")) f.id = static_cast<std::uint32_t>(ParseNumber("--id", p.Get("--id"), 0xFFFFFFFFu));
  std::optional<std::uint64_t> newest;
  if (p.Has("--newest")) newest = ParseNumber("--newest", p.Get("--newest"), 0xFFFFFFFFu);
  const bool json = p.Has("--json"), follow = p.Has("--follow");
  const std::string logName = LogOption(p);
  HEventLog log = OpenExisting(logName);
  const std::string name = EventLogName(log);

  std::uint32_t counter = GetLogChangeCounter(name);
  std::uint32_t last = 0;
  if (newest) {
    // Walk back from the newest record until enough matches are found, then print them in order.
    std::vector<EventLogRecord> found;
    std::vector<std::uint8_t> buf(512);
    EventLogRecord rec;
    std::uint32_t oldest = 0, count = 0;
    if (std::uint32_t rc = GetOldestEventLogRecord(log, oldest)) FailOn(log, "read", rc);
    if (std::uint32_t rc = GetNumberOfEventLogRecords(log, count)) FailOn(log, "read", rc);
    last = oldest + count - 1;
    if (count && *newest &&
        ReadOne(log, EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, last, buf, rec)) {
      do {
        if (f.Matches(rec)) found.push_back(rec);
      } while (found.size() < *newest &&
               ReadOne(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf, rec));
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) Print(*it, json);
  } else {
    last = PrintForwardFrom(log, 0, f, json);
  }
  std::fflush(stdout);
  // A follower whose reader went away (`list --follow | head -1`) ends within a wait, not at
  // the next record it could not write; a quiet log is read again each second, as before.
  for (int quiet = 0; follow;) {
    const std::uint32_t seen = WaitForLogChange(name, counter, kFollowSliceMs);
    if (ReaderGone()) return 1;
    if (seen == counter && ++quiet < 4) continue;
    quiet = 0;
    counter = seen;
    last = PrintForwardFrom(log, last, f, json);
    if (std::fflush(stdout) != 0) return 1;  // the reader went away
  }
  return 0;
}

// ---- clear ----------------------------------------------------------------------------------

int Clear(int argc, char** argv) {
  Parsed p = ParseOptions(argc, argv, {{"--log", true}}, false);
  HEventLog log = OpenExisting(LogOption(p));
  if (std::uint32_t rc = ClearEventLog(log))
    FailOn(log, "clear", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (argc < 2) throw UsageError("missing command");
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (cmd == "write") return Write(argc, argv);
    if (cmd == "list") return List(argc, argv);
    if (cmd == "clear") return Clear(argc, argv);
    throw UsageError("unknown command \"" + cmd + "\"");
  } catch (const UsageError& e) {
    std::fprintf(stderr, "quor-eventlog: %s\n%s", e.what(), kUsage);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quor-eventlog: %s\n", e.what());
    return 1;
  }
}
