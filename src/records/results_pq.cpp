// The station's rows in PostgreSQL through libpq, sent by a thread of their own (see results.h).
// The thread follows summary.jsonl up to what is on disk, so a row reaches the database only after
// the folder holds it, and a row the database has not taken is still there for --push.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "records/results.h"
#include "records/results_db.h"
#include "records/row_check.h"

namespace {

constexpr int64_t kCallMs = 15000;       // one connect or one batch, while boxes run
constexpr int64_t kEndMs = 10000;        // what is left once the boxes have ended
constexpr int64_t kStopMs = 1000;        // on Ctrl+C or SIGTERM
constexpr int64_t kFirstRetryMs = 2000;  // an outage is tried again after this, doubled up to
constexpr int64_t kLastRetryMs = 16000;
constexpr int kRowsTold = 5;  // conflicts and refusals named one by one; the end line counts all
constexpr int kMessages = 32;
constexpr size_t kMessageSize = 512;

struct Sender {
  bool enabled = false;
  char conninfo[4096] = {};
  char target[256] = {};
  char path[4200] = {};
  const Spool* spool = nullptr;
  std::thread thread;
  std::atomic<bool> ending{false};
  std::atomic<bool> finished{false};
  std::atomic<int64_t> cut_ms{INT64_MAX};

  std::mutex mutex;  // guards what follows, shared with the station's thread
  ResultsCounts counts;
  int lines_seen = 0;  // lines on disk so far, sent or not
  char messages[kMessages][kMessageSize] = {};
  int first_message = 0;
  int message_count = 0;
  int messages_lost = 0;
  // The station's question about a label: asked (a new one drops the last), taken by the thread,
  // answered. Only the latest question's answer is kept.
  char label[80] = {};
  int asked = 0;     // questions asked so far
  int answered = 0;  // the question the answer is of
  int answer = kLabelAsking;

  // The thread's alone.
  Db db;
  Batch batch;
  SpoolReader reader;   // the next line to send
  SpoolReader counter;  // the next line to count
  char line[kRecordLineSize] = {};
  int told = 0;
};
Sender g_sender;  // large: not on the stack

void Tell(Sender* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line for the station to show on standard error; the oldest ones stay when the queue is full.
void Tell(Sender* s, const char* format, ...) {
  const std::lock_guard<std::mutex> hold(s->mutex);
  if (s->message_count == kMessages) {
    ++s->messages_lost;
    return;
  }
  va_list args;
  va_start(args, format);
  std::vsnprintf(s->messages[(s->first_message + s->message_count) % kMessages], kMessageSize, format, args);
  va_end(args);
  ++s->message_count;
}

// Lines on disk counted as they come, so that the screen's "not sent" holds while the server is away.
void CountLines(Sender* s) {
  const int64_t synced = SpoolSynced(*s->spool);
  int more = 0;
  while (SpoolNextLine(&s->counter, synced, s->line, sizeof s->line) != kNoLine) {
    ++more;
  }
  if (more != 0) {
    const std::lock_guard<std::mutex> hold(s->mutex);
    s->lines_seen += more;
  }
}

void Done(Sender* s, RowOutcome outcome) {
  const std::lock_guard<std::mutex> hold(s->mutex);
  if (outcome == kRowAdded || outcome == kRowThere) {
    ++s->counts.stored;
  } else if (outcome == kRowConflict) {
    ++s->counts.conflicts;
  } else {
    ++s->counts.refused;
  }
}

void TellRow(Sender* s, int line_number, const char* why) {
  if (++s->told <= kRowsTold) {
    Tell(s, "results: %s line %d: not stored: %s", s->path, line_number, why);
  }
}

// Lines on disk into the batch, each checked first: a row the table cannot take is refused here.
// A line is read only when the batch has room for the longest one.
void FillBatch(Sender* s) {
  const int64_t synced = SpoolSynced(*s->spool);
  while (s->batch.count < kDbBatchRows && s->batch.used + kRecordLineSize <= sizeof s->batch.text) {
    const SpoolLine got = SpoolNextLine(&s->reader, synced, s->line, sizeof s->line);
    if (got == kNoLine) {
      return;
    }
    char why[200];
    if (got == kLineTooLong) {
      Done(s, kRowRefused);
      TellRow(s, s->reader.line_number, "longer than a row may be");
    } else if (CheckRow(s->line, why, sizeof why) == 0) {
      Done(s, kRowRefused);
      TellRow(s, s->reader.line_number, why);
    } else {
      (void)BatchAdd(&s->batch, s->line, s->reader.line_number);
    }
  }
}

void SetState(Sender* s, bool down, bool stopped) {
  const std::lock_guard<std::mutex> hold(s->mutex);
  s->counts.down = down;
  s->counts.stopped = stopped;
}

// The station's question about a label, if one waits: asked of the table now, with a deadline
// short enough that the station still waits for the answer (it gives up after 3 s).
void AnswerLabel(Sender* s, bool stopped) {
  char label[sizeof s->label];
  int question = 0;
  {
    const std::lock_guard<std::mutex> hold(s->mutex);
    if (s->answered == s->asked) {
      return;
    }
    question = s->asked;
    std::memcpy(label, s->label, sizeof label);
  }
  char why[400];
  const int64_t deadline = NowMs() + 2500;
  int answer = kLabelNotChecked;
  if (s->db.conn == nullptr && !stopped) {
    if (DbConnect(&s->db, s->conninfo, deadline, why, sizeof why) != kDbOk) {
      DbClose(&s->db);
    } else if (s->db.warning) {
      s->db.warning = false;  // said once, here rather than at the rows' connect
      Tell(s, "results: %s", why);
    }
  }
  if (s->db.conn != nullptr) {
    const int updated = DbLabelUpdated(&s->db, label, deadline, why, sizeof why);
    answer = updated > 0 ? kLabelUpdatedBefore : updated == 0 ? kLabelNeverUpdated : kLabelNotChecked;
    if (updated < 0) {
      DbClose(&s->db);  // a question left unanswered: the rows get a connection of their own
    }
  }
  const std::lock_guard<std::mutex> hold(s->mutex);
  if (s->asked == question) {
    s->answered = question;
    s->answer = answer;
  }
}

void SendLoop(Sender* s) {
  if (SpoolReadOpen(&s->reader, s->path) == 0 || SpoolReadOpen(&s->counter, s->path) == 0) {
    Tell(s, "results: %s: %s: no row is stored", s->path, std::strerror(errno));
    s->finished.store(true);
    return;
  }
  s->db.cut_ms = &s->cut_ms;
  bool down = false;
  bool stopped = false;
  bool warned = false;
  bool ending = false;
  int64_t retry_at = 0;
  int64_t backoff = kFirstRetryMs;
  char why[400];
  for (;;) {
    AnswerLabel(s, stopped);
    CountLines(s);
    FillBatch(s);
    if (!ending && s->ending.load()) {
      ending = true;
      retry_at = 0;  // one more try at once, whatever the back-off said
    }
    const int64_t now = NowMs();
    if (now >= s->cut_ms.load() || (ending && (s->batch.count == 0 || stopped))) {
      break;
    }
    if (s->batch.count == 0 || stopped || (s->db.conn == nullptr && now < retry_at)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    DbStatus status = kDbOk;
    if (s->db.conn == nullptr) {
      status = DbConnect(&s->db, s->conninfo, now + kCallMs, why, sizeof why);
      if (status == kDbOk && s->db.warning && !warned) {
        warned = true;
        Tell(s, "results: %s", why);
      }
      if (status == kDbOk && down) {
        Tell(s, "results: %s reached again", s->target);
        down = false;
        backoff = kFirstRetryMs;
        SetState(s, false, false);
      }
    }
    if (status == kDbOk) {
      status = DbSend(&s->db, s->batch.lines, s->batch.count, s->batch.outcome, now + kCallMs, why, sizeof why);
    }
    if (status == kDbDown) {
      DbClose(&s->db);
      // Given up at the station's end: the end line says what is left.
      if (!down && NowMs() < s->cut_ms.load()) {
        Tell(s, "results: cannot store rows in %s: %s; the boxes go on, and the rows are sent later", s->target, why);
      }
      down = true;
      SetState(s, true, false);
      retry_at = NowMs() + backoff;
      backoff = backoff * 2 > kLastRetryMs ? kLastRetryMs : backoff * 2;
      continue;
    }
    if (status == kDbStopped) {
      DbClose(&s->db);
      Tell(s, "results: %s: %s; no row is sent there, and summary.jsonl keeps them all", s->target, why);
      stopped = true;
      SetState(s, false, true);
      continue;
    }
    for (int i = 0; i < s->batch.count; ++i) {
      Done(s, s->batch.outcome[i]);
      if (s->batch.outcome[i] == kRowConflict) {
        TellRow(s, s->batch.line_number[i],
                "boxload_results holds its record_id with other content (a conflict: see man boxstation)");
      } else if (s->batch.outcome[i] == kRowRefused) {
        TellRow(s, s->batch.line_number[i], s->db.refusal[i]);
      }
    }
    BatchClear(&s->batch);
  }
  DbClose(&s->db);
  s->finished.store(true);
}

// Overwrites the password in arg, in place, so that ps and /proc/PID/cmdline no longer show it:
// the user part of a URI (postgresql://user:secret@host) and any password= parameter.
void BlankPassword(char* arg) {
  char* scheme = std::strstr(arg, "://");
  if (scheme != nullptr) {
    char* authority = scheme + 3;
    const size_t length = std::strcspn(authority, "/?");
    char* at = nullptr;
    for (char* c = authority; c < authority + length; ++c) {
      at = *c == '@' ? c : at;
    }
    char* colon =
        at != nullptr ? static_cast<char*>(std::memchr(authority, ':', static_cast<size_t>(at - authority))) : nullptr;
    for (char* c = colon != nullptr ? colon + 1 : at; c != nullptr && c < at; ++c) {
      *c = '*';
    }
  }
  for (char* p = std::strstr(arg, "password"); p != nullptr; p = std::strstr(p + 1, "password")) {
    char* c = p + 8;
    while (*c == ' ') {
      ++c;
    }
    if (*c != '=' || (p != arg && std::strchr("?& \t", p[-1]) == nullptr)) {
      continue;
    }
    ++c;
    while (*c == ' ') {
      ++c;
    }
    const bool quoted = *c == '\'';
    for (c += quoted ? 1 : 0; *c != '\0'; ++c) {
      if (quoted ? *c == '\'' && c[-1] != '\\' : std::strchr("& \t", *c) != nullptr) {
        break;
      }
      *c = '*';
    }
  }
}

}  // namespace

int ResultsConnInfo(char* arg, char* conninfo, size_t conninfo_size, char* target, size_t target_size,
                    const char* option) {
  std::snprintf(conninfo, conninfo_size, "%s", arg);
  bool has_password = false;
  if (std::strlen(arg) >= conninfo_size || DbTarget(conninfo, target, target_size, &has_password) == 0) {
    std::fprintf(stderr,
                 "boxstation: %s takes a PostgreSQL connection string or URL, such as "
                 "postgresql://USER@HOST/DB or \"host=HOST dbname=DB\"; this one is malformed\n",
                 option);
    return 0;
  }
  if (has_password) {
    BlankPassword(arg);
    std::fprintf(stderr,
                 "boxstation: the connection string holds a password, which others on this host may see until "
                 "boxstation blanks it: keep it in ~/.pgpass or the file PGPASSFILE names (see man boxstation)\n");
  }
  return 1;
}

int ResultsOption(char* arg) {
  Sender* s = &g_sender;
  if (ResultsConnInfo(arg, s->conninfo, sizeof s->conninfo, s->target, sizeof s->target, "--results") == 0) {
    return 0;
  }
  s->enabled = true;
  return 1;
}

void ResultsBegin(const char* log_dir, const Spool* spool) {
  Sender* s = &g_sender;
  if (!s->enabled) {
    return;
  }
  std::snprintf(s->path, sizeof s->path, "%s/summary.jsonl", log_dir);
  s->spool = spool;
  s->counts.enabled = true;
  s->thread = std::thread(SendLoop, s);
}

int ResultsMessage(char* line, size_t size) {
  Sender* s = &g_sender;
  const std::lock_guard<std::mutex> hold(s->mutex);
  if (s->message_count == 0) {
    if (s->messages_lost == 0) {
      return 0;
    }
    std::snprintf(line, size, "results: %d more line%s of the sender not shown", s->messages_lost,
                  s->messages_lost == 1 ? "" : "s");
    s->messages_lost = 0;
    return 1;
  }
  std::snprintf(line, size, "%s", s->messages[s->first_message]);
  s->first_message = (s->first_message + 1) % kMessages;
  --s->message_count;
  return 1;
}

ResultsCounts ResultsNow() {
  Sender* s = &g_sender;
  const std::lock_guard<std::mutex> hold(s->mutex);
  ResultsCounts counts = s->counts;
  counts.unsent = s->lines_seen - counts.stored - counts.conflicts - counts.refused;
  return counts;
}

void ResultsAskLabel(const char* label) {
  Sender* s = &g_sender;
  if (!s->enabled) {
    return;
  }
  const std::lock_guard<std::mutex> hold(s->mutex);
  std::snprintf(s->label, sizeof s->label, "%s", label);
  ++s->asked;
  s->answer = kLabelAsking;
}

int ResultsLabelAnswer() {
  Sender* s = &g_sender;
  if (!s->enabled || s->finished.load()) {
    return kLabelNotChecked;
  }
  const std::lock_guard<std::mutex> hold(s->mutex);
  return s->answered == s->asked ? s->answer : kLabelAsking;
}

void ResultsEnd(bool stopping) {
  Sender* s = &g_sender;
  if (!s->enabled || !s->thread.joinable()) {
    return;
  }
  const int64_t cut = NowMs() + (stopping ? kStopMs : kEndMs);
  s->cut_ms.store(cut);
  s->ending.store(true);
  // Every wait of the sender's sees the cut within 100 ms; libpq's look-up of a host name alone
  // cannot be cut short, and the station does not wait on it: the thread is left to the exit.
  while (!s->finished.load() && NowMs() < cut + 500) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (s->finished.load()) {
    s->thread.join();
    if (s->counter.file != nullptr) {
      CountLines(s);
    }
    SpoolReadClose(&s->reader);
    SpoolReadClose(&s->counter);
  } else {
    s->thread.detach();
  }
  char line[kMessageSize + 64];
  while (ResultsMessage(line, sizeof line) != 0) {
    std::fprintf(stderr, "boxstation: %s\n", line);
  }
  const ResultsCounts c = ResultsNow();
  const int not_stored = c.unsent + c.conflicts + c.refused;
  if (not_stored == 0) {
    std::fprintf(stderr, "boxstation: results: %d row%s stored in %s\n", c.stored, c.stored == 1 ? "" : "s", s->target);
    return;
  }
  // The folder's path, not the URL: that may hold a password.
  char folder[sizeof s->path];
  std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(std::strlen(s->path) - std::strlen("/summary.jsonl")),
                s->path);
  std::fprintf(stderr,
               "boxstation: results: %d row%s not stored in %s (%d not sent, %d conflicting, %d refused), %d stored; "
               "summary.jsonl holds them all: boxstation --push URL %s sends the rest\n",
               not_stored, not_stored == 1 ? "" : "s", s->target, c.unsent, c.conflicts, c.refused, c.stored, folder);
}
