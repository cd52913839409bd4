// The window shell on GTK 3 + WebKitGTK: one window with a web view showing
// the embedded page from app://localhost/, the command channel as a script
// message handler with reply, window drag-and-drop events, the open-file
// dialog and the desktop hand-offs (file manager over D-Bus, default URL
// handler). Everything here runs on the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/assets.hpp"
#include "gui/backend.hpp"
#include "gui/channel.hpp"
#include "gui/worker_pool.hpp"

namespace velmoran_access_lib::gui {

// GtkFileChooserNative, single selection, one GtkFileFilter per page filter;
// titles and buttons are the toolkit's own, in the user's language.
class NativeFileDialog final : public FileDialog {
 public:
  void set_parent(GtkWindow* parent) { parent_ = parent; }
  void open(const OpenDialogOptions& options, Done done) override;
  void save(const SaveDialogOptions& options, Done done) override;

 private:
  GtkWindow* parent_ = nullptr;
};

// Reveal through org.freedesktop.FileManager1.ShowItems on the session bus;
// folders open with the desktop's handler for folders; URLs go to the
// default handler.
class GtkDesktop final : public Desktop {
 public:
  void reveal(const std::vector<std::string>& paths, Done done) override;
  void open_folder(const std::string& folder, Done done) override;
  void open_url(const std::string& url, Done done) override;
};

struct ShellOptions {
  std::span<const assets::EmbeddedFile> assets;
  std::filesystem::path data_dir;  // local storage and other site data
  std::filesystem::path cache_dir;
  std::unique_ptr<FileDialog> dialog;  // null: NativeFileDialog
  std::unique_ptr<Desktop> desktop;    // null: GtkDesktop
  std::size_t workers = WorkerPool::default_size();
  // A file to hand to the page as if dropped, once the page is ready for drops.
  std::optional<std::string> open_path;
};

class GtkShell {
 public:
  // Creates the window "main" and starts loading the page. gtk_init must
  // have succeeded.
  explicit GtkShell(ShellOptions options);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  [[nodiscard]] GtkWindow* window() const { return window_; }
  [[nodiscard]] WebKitWebView* web_view() const { return view_; }
  // True once the user closed the window.
  [[nodiscard]] bool closed() const { return closed_; }
  // Called when the window is closed (the program quits its loop here).
  void on_closed(std::function<void()> callback) { on_closed_ = std::move(callback); }

  // Delivers a window event to the page.
  void send_event(std::string_view name, std::string_view payload_json);
  // Stops the page's running work (as the window's closing does).
  void cancel_running() { channel_->cancel_running(); }
  [[nodiscard]] Channel& channel() { return *channel_; }
  // What a drop on the window does with the dropped URIs: their local paths,
  // in drop order, go to the page in one drag-drop event.
  void deliver_drop(const std::vector<std::string>& uris);

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  static gboolean on_deferred_leave(gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  void set_icons();
  void paint_background();

  ShellOptions options_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Channel> channel_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closed_ = false;
  std::function<void()> on_closed_;
  // Drag state: GTK 3 emits drag-leave right before drag-drop, so the leave
  // is held back until the main loop is idle and dropped when a drop follows.
  bool drag_inside_ = false;
  guint pending_leave_ = 0;
};

}  // namespace velmoran_access_lib::gui
