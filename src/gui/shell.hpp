// The window's shell, free of any toolkit: it owns the backend, the worker
// pool and the command channel, and decides what the window does. The page
// is served from app://localhost/ only, with its content type and no
// sniffing; the page may navigate only within it and never reload or open
// windows; only editable fields have a context menu, with Cut, Copy and
// Paste. Closing the window (or SIGINT, SIGTERM, SIGHUP) cancels running
// work for good, and nothing reaches the page afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "gui/assets.hpp"
#include "gui/backend.hpp"
#include "gui/channel.hpp"
#include "gui/worker_pool.hpp"

namespace velmoran_access_lib::gui {

struct ShellOptions {
  std::span<const assets::EmbeddedFile> assets;
  std::span<const unsigned char> icon_png;  // the window's icon when the theme has none
  std::filesystem::path data_dir;           // local storage and other site data
  std::filesystem::path cache_dir;
  std::unique_ptr<FileDialog> dialog;  // null: the backend's
  std::unique_ptr<Desktop> desktop;    // null: the backend's
  std::size_t workers = WorkerPool::default_size();
  // A file to hand to the page as if dropped, once the page is ready for drops.
  std::optional<std::string> open_path;
  // Called once the window has drawn its first frame.
  std::function<void()> on_shown;
};

class SignalWatch;

class Shell final : public WindowHost {
 public:
  // Opens the window "main" and starts loading the page.
  Shell(std::unique_ptr<Backend> backend, ShellOptions options);
  // Closes the window if it is still open, then waits at most 400 ms for the
  // workers: work that cannot be interrupted (extracting a large archive) is
  // left running, and the process may end meanwhile.
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the window until it is closed; SIGINT, SIGTERM and SIGHUP close it
  // meanwhile. Returns the signal that closed it, or 0. The caller ends the
  // process with that signal once the shell is gone.
  int run();
  // Closes the window as the user's closing does.
  void close();
  [[nodiscard]] bool closed() const { return closed_; }

  [[nodiscard]] Backend& backend() { return *backend_; }
  [[nodiscard]] Channel& channel() { return *channel_; }

  // WindowHost
  void on_message(std::optional<std::string_view> text, Channel::Reply reply) override;
  [[nodiscard]] bool allows(std::string_view uri, Navigation navigation) const override;
  [[nodiscard]] std::expected<PageResponse, std::string> respond(
      std::string_view uri, const std::optional<std::string>& path) const override;
  [[nodiscard]] std::vector<EditAction> context_menu(bool editable) const override;
  void on_drag_over() override;
  void on_drag_leave() override;
  void on_drop(std::vector<std::string> paths) override;
  bool on_close_requested() override;
  void on_window_closed() override;
  void on_shown() override;

 private:
  std::unique_ptr<Backend> backend_;
  ShellOptions options_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<SignalWatch> signals_;
  bool closed_ = false;
  // Expires when the shell goes: for tasks posted to the main thread.
  std::shared_ptr<Shell*> self_;
};

}  // namespace velmoran_access_lib::gui
