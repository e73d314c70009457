/*
 * Turns messages into lines, escaped and cleared of secrets, and hands each to a sink or leaves it
 * in a batch. write builds the line in place at the end of the batch's buffer, under the one mutex
 * that also guards the sink and the masks. When the batch asks for it, post_flush posts a
 * flush_turn, while flush writes at once. SecretMask and Batch are handles that undo in their
 * destructors what mask_secret and batch_on_this_thread set up; they hold a bare pointer, so the
 * logger must outlive them.
 */
#include "halvane_ros2_bridge/base/log.hpp"

#include "base/escape.hpp"
#include "base/line_batch.hpp"
#include "base/line_format.hpp"
#include "base/secret_mask.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace halvane_ros2_bridge {

// The logger's lock guards both.
struct Logger::Parts {
  explicit Parts(int fd) : batch(fd) {}
  base::SecretMasks masks;
  base::LineBatch batch;
};

Logger::Logger() : Logger(STDERR_FILENO) {
  if (is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) form_.store(LineForm::journal);
}

Logger::Logger(int fd) : form_(LineForm::timestamped), parts_(std::make_unique<Parts>(fd)) {}

Logger::~Logger() { flush(); }

void Logger::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  // Lines gathered so far go out the old way before the new sink sees its first.
  parts_->batch.write();
  sink_ = std::move(sink);
}

void Logger::write(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  std::unique_lock lock(mutex_);
  base::LineBatch& batch = parts_->batch;
  std::string& out = batch.lines();
  const std::size_t start = out.size();
  // Whatever becomes of the line, it never stays behind in part.
  try {
    base::append_line_start(out, form_.load(std::memory_order_relaxed), level);
    // Masking starts here, so a secret that happens to match the time or the level leaves them
    // whole.
    const std::size_t text = out.size();
    base::append_escaped(out, message);
    // Masked in the text as written, where an escape's digits may complete a secret too.
    if (!parts_->masks.empty()) parts_->masks.mask(out, text);
    out += '\n';
    if (sink_) {
      // Called with the lock held: a sink must not log through this logger, and must copy the text
      // to keep it, since the line is taken back next.
      sink_(level, std::string_view(out).substr(start));
      batch.take_back(start);
      return;
    }
  } catch (...) {
    batch.take_back(start);
    throw;
  }
  if (batch.line_added()) post_flush(lock);
}

std::string Logger::as_logged(std::string_view text) {
  std::string out;
  base::append_escaped(out, text);
  const std::lock_guard lock(mutex_);
  if (!parts_->masks.empty()) parts_->masks.mask(out, 0);
  return out;
}

void Logger::post_flush(std::unique_lock<std::mutex>& lock) {
  // Posted outside the lock: the loop's own locks never wait on ours.
  Post post = parts_->batch.post();
  // flush takes the same lock, so the fallback below needs it released too.
  lock.unlock();
  try {
    post([this] { flush_turn(); });
  } catch (...) {
    flush();  // no loop to wait for: written now
  }
}

void Logger::flush_turn() {
  std::unique_lock lock(mutex_);
  // A true result posts a further turn, which again ends here.
  if (parts_->batch.turn_ended()) post_flush(lock);
}

void Logger::flush() {
  std::lock_guard lock(mutex_);
  parts_->batch.write();
}

Logger::SecretMask Logger::mask_secret(std::string_view secret) {
  // Prepared before the lock, so that escaping holds up no other thread. A secret too short gives
  // an empty handle, whose destructor does nothing.
  auto prepared = base::SecretMasks::prepare(secret);
  if (!prepared) return {};
  std::lock_guard lock(mutex_);
  return SecretMask(this, parts_->masks.add(std::move(*prepared)));
}

void Logger::unmask(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  parts_->masks.remove(id);
}

Logger::SecretMask::SecretMask(SecretMask&& other) noexcept
    : logger_(std::exchange(other.logger_, nullptr)), id_(other.id_) {}

Logger::SecretMask& Logger::SecretMask::operator=(SecretMask&& other) noexcept {
  // Without this check, a move onto itself would remove the mask while the handle still appeared
  // to hold it.
  if (this != &other) {
    if (logger_) logger_->unmask(id_);
    logger_ = std::exchange(other.logger_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Logger::SecretMask::~SecretMask() {
  if (logger_) logger_->unmask(id_);
}

Logger::Batch Logger::batch_on_this_thread(Post post) {
  if (!post) return {};
  std::lock_guard lock(mutex_);
  // When the batch does not start, the empty handle makes sure that its destructor cannot stop one
  // that another handle holds.
  if (!parts_->batch.start(std::move(post))) return {};
  return Batch(this);
}

void Logger::end_batch() {
  std::lock_guard lock(mutex_);
  parts_->batch.stop();
}

Logger::Batch& Logger::Batch::operator=(Batch&& other) noexcept {
  if (this != &other) {
    // The batch held so far ends first; otherwise nothing would be left to end it.
    if (logger_) logger_->end_batch();
    logger_ = std::exchange(other.logger_, nullptr);
  }
  return *this;
}

Logger::Batch::~Batch() {
  if (logger_) logger_->end_batch();
}

}  // namespace halvane_ros2_bridge
