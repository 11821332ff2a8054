/*
 * Turns inotify events on a directory into calls on a dispatch queue. A reader thread merges the
 * kernel's events into the pending flags of a shared State and schedules deliver(), which moves
 * them to `data` and runs the callback; that callback passes them to the monitor's event handler
 * or tells its delegate. Cancelling wakes and joins the reader, and the directory's descriptor is
 * closed later by a handler on the queue. State's mutex guards the flags and
 * DirectoryMonitor::fields_ guards the monitor; where both are needed, fields_ is taken first.
 */
#include "kit/utilities/directory_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "kit/platform/dispatch.h"
#include "kit/platform/log.h"

namespace kit::utilities {
namespace {

// IN_Q_OVERFLOW, IN_UNMOUNT and IN_ISDIR are tested below but not requested here, because the
// kernel sets them without being asked.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF;

// inotify's report of one change, as the watch's event flags.
std::uint32_t flags_of(std::uint32_t mask) {
  std::uint32_t bits = 0;
  const auto add = [&bits](DirectoryEvent e) { bits |= static_cast<std::uint32_t>(e); };
  // An overflow means events were lost, so it is reported as a write rather than dropped. Making a
  // subdirectory yields write and link together, 0x2 | 0x10 = 0x12.
  if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_Q_OVERFLOW)) add(DirectoryEvent::write);
  if ((mask & (IN_CREATE | IN_DELETE)) && (mask & IN_ISDIR)) add(DirectoryEvent::link);
  if (mask & IN_ATTRIB) add(DirectoryEvent::attrib);
  if (mask & IN_DELETE_SELF) add(DirectoryEvent::delete_);
  if (mask & IN_MOVE_SELF) add(DirectoryEvent::rename);
  if (mask & IN_UNMOUNT) add(DirectoryEvent::revoke);
  return bits;
}

const log::Logger& handler_log() {
  static const log::Logger logger("com.vorel.kadro", "DirectoryMonitorHandler");
  return logger;
}

}  // namespace

// One watch: an inotify instance on the directory, read by a thread of its
// own that hands merged events to the queue one delivery at a time. After
// cancel(), no delivery starts, and once the one under way (if any) has
// finished the cancellation handler is queued, once.
class DirectorySource {
 public:
  using OnEvent = std::function<void()>;
  using OnCancel = std::function<void()>;

  // Null when the watch cannot be set up.
  static std::shared_ptr<DirectorySource> make(int directory_fd, const std::filesystem::path& path,
                                               dispatch::Queue queue, OnEvent on_event, OnCancel on_cancel) {
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->on_event = std::move(on_event);
    state->on_cancel = std::move(on_cancel);
    // Non-blocking because read_events reads until nothing is left; a blocking read would hang
    // there and miss the wake-up on the eventfd.
    state->inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // If one of the two was opened, State's destructor closes it.
    if (state->inotify_fd < 0 || state->wake_fd < 0) return nullptr;
    // The node the descriptor refers to, even if the path has changed since.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(directory_fd);
    if (inotify_add_watch(state->inotify_fd, by_descriptor.c_str(), kWatchMask) < 0 &&
        inotify_add_watch(state->inotify_fd, path.c_str(), kWatchMask) < 0) {
      return nullptr;
    }
    std::shared_ptr<DirectorySource> source(new DirectorySource(state));
    // The thread gets the State and not the source. Holding the source would keep it alive, and
    // its destructor, which stops the thread, would not run.
    source->reader_ = std::thread(read_events, state);
    return source;
  }

  ~DirectorySource() { cancel(); }

  // The first call sets the flag, wakes the reader and joins it; later calls return at once. The
  // mutex is released before the join because the reader needs it to finish. A delivery under way
  // is not waited for, so a handler may itself stop the watch.
  void cancel() {
    {
      std::lock_guard<std::mutex> hold(state_->mutex);
      if (state_->cancelled) return;
      state_->cancelled = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
  }

  DirectoryEvent data() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return static_cast<DirectoryEvent>(state_->data);
  }

 private:
  // Shared by the source, the reader and the queued deliveries. The inotify and wake descriptors
  // close when the last of them lets go, so the reader cannot poll a closed one.
  struct State {
    ~State() {
      if (inotify_fd >= 0) ::close(inotify_fd);
      if (wake_fd >= 0) ::close(wake_fd);
    }
    std::mutex mutex;
    std::uint32_t pending = 0;  // merged flags not yet delivered
    std::uint32_t data = 0;     // flags of the delivery under way (or the last)
    bool scheduled = false;     // a delivery is queued or running
    bool cancelled = false;
    bool reader_done = false;
    bool cancel_queued = false;
    dispatch::Queue queue;
    OnEvent on_event;
    OnCancel on_cancel;
    int inotify_fd = -1;
    int wake_fd = -1;
  };

  explicit DirectorySource(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Call with the mutex held.
  static void queue_cancel_if_done(const std::shared_ptr<State>& s) {
    if (!s->cancelled || !s->reader_done || s->scheduled || s->cancel_queued) return;
    s->cancel_queued = true;
    s->queue.async(s->on_cancel);
  }

  // Runs on the queue. `scheduled` stays true from queueing until the end, so flags that arrive
  // during the callback add to `pending` without a second delivery being queued; this one then
  // queues the next itself. That keeps deliveries apart although the queue is concurrent.
  static void deliver(const std::shared_ptr<State>& s) {
    {
      std::lock_guard<std::mutex> hold(s->mutex);
      // Cancelled after being queued but before starting: the flags are dropped, and clearing
      // `scheduled` lets the cancellation handler go ahead.
      if (s->cancelled) {
        s->scheduled = false;
        queue_cancel_if_done(s);
        return;
      }
      s->data = std::exchange(s->pending, 0);
    }
    // Called without the mutex, since a handler that asks for the event flags ends up in data(),
    // which locks it.
    s->on_event();
    std::lock_guard<std::mutex> hold(s->mutex);
    if (s->pending != 0 && !s->cancelled) {
      s->queue.async([s] { deliver(s); });
    } else {
      s->scheduled = false;
      queue_cancel_if_done(s);
    }
  }

  static void read_events(std::shared_ptr<State> s) {
    // Aligned because event structs are read in place. The size must hold at least one event with
    // the longest file name, or read() fails.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{s->inotify_fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Cancellation wins over events that are waiting; those are left unread.
      if (fds[1].revents != 0) break;
      std::uint32_t bits = 0;
      for (;;) {
        const ssize_t n = ::read(s->inotify_fd, buffer, sizeof buffer);
        // Normally EAGAIN: the kernel's queue is empty, and everything read so far goes out as one
        // set of flags.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          bits |= flags_of(e->mask);
          // Records vary in length: the header is followed by `len` bytes of padded name. For
          // "new" that is 16 + 16 = 32 bytes.
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      // Some events map to no flag, such as the IN_IGNORED that follows the removal of a watch.
      if (bits == 0) continue;
      std::lock_guard<std::mutex> hold(s->mutex);
      // Leaving the loop releases `hold`, so the lock taken after it does not deadlock.
      if (s->cancelled) break;
      s->pending |= bits;
      if (!s->scheduled) {
        s->scheduled = true;
        s->queue.async([s] { deliver(s); });
      }
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    s->reader_done = true;
    queue_cancel_if_done(s);
  }

  std::shared_ptr<State> state_;
  std::thread reader_;
};

struct DirectoryMonitor::Queue {
  dispatch::Queue queue;
};

// weak_from_this() in startMonitoring works only for an object owned by a shared_ptr, so
// construction goes through here.
std::shared_ptr<DirectoryMonitor> DirectoryMonitor::create(std::filesystem::path url, std::string queueLabelSuffix) {
  return std::shared_ptr<DirectoryMonitor>(new DirectoryMonitor(std::move(url), std::move(queueLabelSuffix)));
}

DirectoryMonitor::DirectoryMonitor(std::filesystem::path url, std::string queueLabelSuffix)
    : queue_(std::make_shared<Queue>(
          Queue{dispatch::Queue::concurrent("com.vorel.kadro.directorymonitor." + queueLabelSuffix)})),
      url_(std::move(url)) {}

DirectoryMonitor::~DirectoryMonitor() {
  // The cancellation handler finds the monitor gone and closes the descriptor itself.
  if (source_) source_->cancel();
}

// Holds fields_ until source_ is stored. A delivery that starts earlier waits in event() or
// delegate() and then sees the finished state.
bool DirectoryMonitor::startMonitoring(EventHandler eventHandler) {
  std::lock_guard<std::mutex> hold(fields_);
  // An open descriptor without a source means a stopped watch whose cancellation handler has yet
  // to run. Opening another now would let that handler close the new one.
  if (source_ || descriptor_ != -1) return true;
  // O_NONBLOCK: opening a FIFO by mistake must not hang.
  descriptor_ = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor_ == -1) return false;

  const std::weak_ptr<DirectoryMonitor> weak = weak_from_this();
  auto on_event = [weak, eventHandler = std::move(eventHandler)] {
    // Keeps the monitor alive during the handler. If this turns out to be the last reference, the
    // destructor runs here on the queue.
    const std::shared_ptr<DirectoryMonitor> self = weak.lock();
    if (!self) return;
    if (eventHandler) {
      eventHandler(self->event());
    } else if (const auto delegate = self->delegate()) {
      delegate->directoryMonitorDidObserveChange(*self);
    }
  };
  // Copied so that the handler can still close it after the monitor is gone.
  const int descriptor = descriptor_;
  auto on_cancel = [weak, descriptor] {
    const std::shared_ptr<DirectoryMonitor> self = weak.lock();
    if (!self) {
      ::close(descriptor);
      return;
    }
    // Declared after `self`, so the mutex is released before `self` can destroy the monitor that
    // contains it.
    std::lock_guard<std::mutex> hold(self->fields_);
    if (self->descriptor_ != -1) ::close(self->descriptor_);
    self->descriptor_ = -1;
    self->source_.reset();
  };
  source_ = DirectorySource::make(descriptor_, url_, queue_->queue, std::move(on_event), std::move(on_cancel));
  // No source means no cancellation handler will run, so the descriptor has to be closed here.
  if (!source_) {
    log::Logger("CWUtilities", "DirectoryMonitor")
        .errorf("cannot watch %s: %s", url_.c_str(), std::strerror(errno));
    ::close(descriptor_);
    descriptor_ = -1;
    return false;
  }
  return true;
}

// Takes the source out under the lock but cancels outside it, so that accessors are not held up
// while the reader is joined. A second call finds nothing to cancel.
void DirectoryMonitor::stopMonitoring() {
  std::shared_ptr<DirectorySource> source;
  {
    std::lock_guard<std::mutex> hold(fields_);
    source = std::move(source_);
  }
  if (source) source->cancel();
}

DirectoryEvent DirectoryMonitor::event() const {
  std::lock_guard<std::mutex> hold(fields_);
  return source_ ? source_->data() : DirectoryEvent::none;
}

std::shared_ptr<DirectoryMonitorDelegate> DirectoryMonitor::delegate() const {
  std::lock_guard<std::mutex> hold(fields_);
  return delegate_.lock();
}

void DirectoryMonitor::setDelegate(const std::shared_ptr<DirectoryMonitorDelegate>& delegate) {
  std::lock_guard<std::mutex> hold(fields_);
  delegate_ = delegate;
}

int DirectoryMonitor::monitoredDirectoryFileDescriptor() const {
  std::lock_guard<std::mutex> hold(fields_);
  return descriptor_;
}

// A copy kept by the caller holds the watch's inotify and wake descriptors open even after a stop.
std::shared_ptr<DirectorySource> DirectoryMonitor::directoryMonitorSource() const {
  std::lock_guard<std::mutex> hold(fields_);
  return source_;
}

const std::string& DirectoryMonitor::directoryMonitorQueueLabel() const { return queue_->queue.label(); }

std::filesystem::path DirectoryMonitor::url() const {
  std::lock_guard<std::mutex> hold(fields_);
  return url_;
}

void DirectoryMonitor::setUrl(std::filesystem::path url) {
  std::lock_guard<std::mutex> hold(fields_);
  url_ = std::move(url);
}

std::shared_ptr<DirectoryMonitorHandler> DirectoryMonitorHandler::create(std::filesystem::path url,
                                                                         std::string queueLabelSuffix,
                                                                         std::function<void()> handler) {
  std::shared_ptr<DirectoryMonitorHandler> h(
      new DirectoryMonitorHandler(std::move(url), std::move(queueLabelSuffix), std::move(handler)));
  // Set before starting, so the first change already finds its delegate. This cannot happen in the
  // constructor, where no shared_ptr owns the object yet.
  h->directoryMonitor_->setDelegate(h);
  h->directoryMonitor_->startMonitoring();
  handler_log().debug("Making DirectoryMonitorHandler for path " + h->url_.string());
  return h;
}

// Members are initialised in declaration order, so the monitor is created from the finished url_
// and not from the moved-from parameter.
DirectoryMonitorHandler::DirectoryMonitorHandler(std::filesystem::path url, std::string queueLabelSuffix,
                                                 std::function<void()> handler)
    : url_(std::move(url)),
      handler_(std::move(handler)),
      directoryMonitor_(DirectoryMonitor::create(url_, std::move(queueLabelSuffix))) {}

DirectoryMonitorHandler::~DirectoryMonitorHandler() {
  directoryMonitor_->stopMonitoring();
  handler_log().debug("Removing DirectoryMonitorHandler for path " + url_.string());
}

void DirectoryMonitorHandler::directoryMonitorDidObserveChange(DirectoryMonitor&) {
  // Calling an empty std::function would throw, and handlers must not.
  if (handler_) handler_();
}

}  // namespace kit::utilities
