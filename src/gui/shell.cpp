#include "gui/shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "gui/settings.hpp"

namespace velmoran_access_lib::gui {

namespace {

constexpr std::array closing_signals{SIGINT, SIGTERM, SIGHUP};

// The write end of the running watch's pipe, for the signal handler.
std::atomic<int> signal_pipe{-1};

extern "C" void note_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  if (const int fd = signal_pipe.load(); fd >= 0) {
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

bool within_origin(std::string_view uri) {
  return uri.starts_with(settings::page_origin) &&
         uri.substr(settings::page_origin.size()).starts_with('/');
}

}  // namespace

// SIGINT, SIGTERM and SIGHUP, caught for as long as it lives: the handler
// only writes the signal's number to a pipe, and a thread of the watch hands
// the first one to `on_first`. That signal then has its former action back,
// so that sending it again ends the process at once; the others are ignored.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int)> on_first) : on_first_(std::move(on_first)) {
    if (::pipe(fds_.data()) != 0) return;  // no watch: the signals keep their action
    for (const int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    signal_pipe.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < closing_signals.size(); ++i) {
      ::sigaction(closing_signals[i], &action, &previous_[i]);
    }
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      // No thread for the watch (a thread limit): the signals keep their action.
      for (std::size_t i = 0; i < closing_signals.size(); ++i) restore(i);
      signal_pipe.store(-1);
      for (const int fd : fds_) ::close(fd);
    }
  }
  ~SignalWatch() {
    if (!thread_.joinable()) return;
    for (std::size_t i = 0; i < closing_signals.size(); ++i) restore(i);
    signal_pipe.store(-1);
    const unsigned char stop = 0;
    [[maybe_unused]] const auto written = ::write(fds_[1], &stop, 1);
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The first signal caught, or 0.
  [[nodiscard]] int first() const { return first_.load(); }

 private:
  void watch() {
    unsigned char byte = 0;
    for (;;) {
      const auto got = ::read(fds_[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || byte == 0) return;
      if (first_.load() != 0) continue;
      first_.store(byte);
      for (std::size_t i = 0; i < closing_signals.size(); ++i) {
        if (closing_signals[i] == byte) restore(i);
      }
      on_first_(byte);
    }
  }
  void restore(std::size_t i) { ::sigaction(closing_signals[i], &previous_[i], nullptr); }

  std::function<void(int)> on_first_;
  std::array<int, 2> fds_{-1, -1};
  std::array<struct sigaction, closing_signals.size()> previous_{};
  std::atomic<int> first_{0};
  std::thread thread_;
};

Shell::Shell(std::unique_ptr<Backend> backend, ShellOptions options)
    : backend_(std::move(backend)),
      options_(std::move(options)),
      pool_(std::make_unique<WorkerPool>(options_.workers)),
      self_(std::make_shared<Shell*>(this)) {
  FileDialog& dialog = options_.dialog ? *options_.dialog : backend_->dialog();
  Desktop& desktop = options_.desktop ? *options_.desktop : backend_->desktop();
  // Events go straight from whichever thread raises them to the page's script;
  // the channel's outlet stops them once the window is gone.
  channel_ = std::make_unique<Channel>(
      dialog, desktop, *pool_,
      [backend = backend_.get()](std::string_view name, const std::string& payload) {
        backend->run_script(event_script(name, payload));
      });
  if (options_.open_path) channel_->open_when_ready(*options_.open_path);
  channel_->close_window_with([this] { close(); });
  // The language chosen in the page is kept beside its local storage, so the
  // next start draws its very first frame in that language.
  const auto locale_file = options_.data_dir / settings::locale_file_name;
  if (!options_.data_dir.empty()) channel_->remember_locale_in(locale_file);
  const auto locale = options_.data_dir.empty() ? std::nullopt : remembered_locale(locale_file);

  backend_->open_window({.label = settings::window_label,
                         .title = settings::window_title,
                         .width = settings::window_width,
                         .height = settings::window_height,
                         .background = settings::page_background,
                         .dark_background = settings::page_background_dark,
                         .icon_name = settings::package_name,
                         .icon_png = options_.icon_png,
                         .scheme = settings::page_scheme,
                         .channel = settings::channel_name,
                         .data_dir = options_.data_dir,
                         .cache_dir = options_.cache_dir,
                         .start_script = start_values_script(locale)},
                        *this);
  backend_->load_page(settings::page_entry_url);
}

Shell::~Shell() {
  self_.reset();
  close();
  channel_->close();
  // Running decryptions stop at their next check and remove what they wrote.
  if (!pool_->stop(std::chrono::milliseconds(400))) {
    static_cast<void>(pool_.release());
  }
  signals_.reset();
}

int Shell::run() {
  signals_ = std::make_unique<SignalWatch>([this, self = std::weak_ptr<Shell*>(self_)](int) {
    backend_->post([self] {
      if (const auto shell = self.lock()) (*shell)->close();
    });
  });
  if (!closed_) backend_->run();
  return signals_->first();
}

void Shell::close() {
  if (!closed_) backend_->close_window();
}

bool Shell::on_close_requested() {
  // With a decryption running the page asks first ("close-requested"); it
  // closes with shell:close. Otherwise the window closes at once.
  if (closed_ || !channel_->running()->any()) return true;
  channel_->outlet()->event("close-requested", "null");
  return false;
}

void Shell::on_shown() {
  if (const auto shown = std::exchange(options_.on_shown, nullptr)) shown();
}

void Shell::on_window_closed() {
  closed_ = true;
  channel_->close();
}

void Shell::on_message(std::optional<std::string_view> text, Channel::Reply reply) {
  if (!text) return reply(error_envelope("malformed call: expected a JSON text"));
  channel_->handle(*text, std::move(reply));
}

bool Shell::allows(std::string_view uri, Navigation navigation) const {
  // Only our own page may be shown: the command channel answers whatever runs
  // here. Reloading would drop the page's state while its work goes on.
  return navigation == Navigation::Load && within_origin(uri);
}

std::expected<PageResponse, std::string> Shell::respond(
    std::string_view uri, const std::optional<std::string>& path) const {
  if (!within_origin(uri)) return std::unexpected("unknown host");
  if (!path) return std::unexpected("malformed path");
  auto asset = assets::find_asset(options_.assets, *path);
  if (!asset) return std::unexpected("not found");
  const std::string content_type(asset->content_type);
  return PageResponse{
      .status = 200,
      .content_type = content_type,
      .headers = {{"Content-Type", content_type}, {"X-Content-Type-Options", "nosniff"}},
      .body = std::move(asset->bytes)};
}

std::vector<EditAction> Shell::context_menu(bool editable) const {
  // The page is an application, not a browser tab: nothing that navigates or reloads.
  if (!editable) return {};
  return {EditAction::Cut, EditAction::Copy, EditAction::Paste};
}

void Shell::on_drag_over() {
  channel_->outlet()->event("drag-over", "null");
}

void Shell::on_drag_leave() {
  channel_->outlet()->event("drag-leave", "null");
}

void Shell::on_drop(std::vector<std::string> paths) {
  channel_->note_given(paths);
  channel_->outlet()->event("drag-drop", drop_payload(paths));
}

}  // namespace velmoran_access_lib::gui
