#include "client/command_output.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"

namespace kivet {

kv::Error CapacityBuffer::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  size_t room = capacity_ - data_.size();
  if (chunk.size() > room) {
    data_.append(chunk.substr(0, room));
    hasOverflow_ = true;
  } else {
    data_.append(chunk);
  }
  return {};
}

bool CapacityBuffer::HasOverflow() const {
  std::lock_guard lock(mu_);
  return hasOverflow_;
}

std::string CapacityBuffer::GetOverflowMessage() const {
  return kv::Sprintf("maximum send_back_limit of %d bytes exceeded", capacity_);
}

std::string CapacityBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return data_;
}

kv::Error LimitedWriter::Write(std::string_view chunk) {
  std::string converted;
  std::string_view out = chunk;
  if (Decoder) {
    auto r = Decoder->ToUTF8(chunk);
    if (!r) return r.error();
    converted = std::move(*r);
    out = converted;
  }
  int64_t n = std::min<int64_t>(Limit, static_cast<int64_t>(out.size()));
  if (n > 0) {
    auto taken = target_(out.substr(0, static_cast<size_t>(n)));
    if (!taken) return taken.error();
    Limit -= static_cast<int64_t>(*taken);
  }
  return {};
}

// The summary is parsed inside Write, on the caller's thread, rather than by a reader task
// behind a pipe: Write returns once its chunk is taken either way, and Stop ends the input, so
// nobody can tell the difference, and a job needs one thread less.
//
// A line (with its "\n") may take up to kMaxLine bytes. A longer line is skipped whole: it adds
// nothing to the summary, its tags count for nothing and the in-summary state stays as it was;
// parsing resumes with the next line. Only kMaxLine bytes of an unfinished line are ever kept,
// so output of any shape is consumed in constant memory beyond the summary itself.
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kOpenTag = "<summary>";
constexpr std::string_view kCloseTag = "</summary>";

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of tag (lower case) in s, ignoring letter case; npos when absent.
size_t findTag(std::string_view s, std::string_view tag) {
  if (s.size() < tag.size()) return std::string_view::npos;
  for (size_t i = 0; i + tag.size() <= s.size(); ++i) {
    // The tags start with '<', so memchr skips the text between candidates quickly.
    const void* p = std::memchr(s.data() + i, '<', s.size() - tag.size() + 1 - i);
    if (!p) return std::string_view::npos;
    i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    size_t k = 1;
    while (k < tag.size() && lowerASCII(s[i + k]) == tag[k]) ++k;
    if (k == tag.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

struct SummaryBuffer::State {
  // Guards every field below. Write runs on the stdout copying task, GetSummary and Stop on the
  // job observer; the lock is held only for in-memory parsing.
  mutable std::mutex mu;
  std::string summary;
  std::string pending;    // the start of a line whose "\n" has not come yet
  bool skipping = false;  // inside a line longer than kMaxLine, until its "\n"
  bool inSummary = false;
  bool stopped = false;

  void line(std::string_view rest) {
    while (!rest.empty()) {
      if (inSummary) {
        size_t i = findTag(rest, kCloseTag);
        if (i == std::string_view::npos) {
          summary.append(rest);
          break;
        }
        summary.append(rest.substr(0, i));
        rest.remove_prefix(i + kCloseTag.size());
        inSummary = false;
      } else {
        size_t i = findTag(rest, kOpenTag);
        if (i == std::string_view::npos) break;
        rest.remove_prefix(i + kOpenTag.size());
        inSummary = true;
      }
    }
    if (inSummary) summary.push_back('\n');
  }

  // A complete line with its "\n" removed.
  void terminatedLine(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  }

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping && pending.size() + chunk.size() <= kMaxLine) {
          pending.append(chunk);
        } else {
          pending.clear();
          skipping = true;
        }
        return;
      }
      std::string_view head = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (skipping || pending.size() + head.size() + 1 > kMaxLine) {
        pending.clear();
        skipping = false;
        continue;
      }
      if (pending.empty()) {
        terminatedLine(head);
      } else {
        pending.append(head);
        terminatedLine(pending);
        pending.clear();
      }
    }
  }
};

SummaryBuffer::SummaryBuffer() : state_(std::make_unique<State>()) {}

SummaryBuffer::~SummaryBuffer() = default;

kv::Error SummaryBuffer::Write(std::string_view chunk) {
  std::lock_guard lock(state_->mu);
  // The same answer a closed pipe gives: the output after Stop belongs to nobody.
  if (state_->stopped) return kv::Error("io: read/write on closed pipe");
  state_->feed(chunk);
  return {};
}

std::string SummaryBuffer::GetSummary() const {
  std::lock_guard lock(state_->mu);
  return state_->summary;
}

void SummaryBuffer::Stop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  // The last line, which no "\n" ended.
  if (!state_->skipping && !state_->pending.empty()) state_->line(state_->pending);
  state_->pending.clear();
  state_->pending.shrink_to_fit();
}

std::string ToUTF8(std::string_view bytes, const std::shared_ptr<const TextEncoding>& decoder, const Logger& logger) {
  if (!decoder) return std::string(bytes);
  auto r = decoder->ToUTF8(bytes);
  if (!r) {
    logger.Infof("could not convert cmd output to UTF-8: %v", r.error());
    return std::string(bytes);
  }
  return std::move(*r);
}

}  // namespace kivet
