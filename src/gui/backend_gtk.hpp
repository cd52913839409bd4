// The window backend on GTK 3 + WebKitGTK: one window with a web view, the
// page's scheme and the command channel (a script message handler with
// reply) handed to the shell, window drag-and-drop, the file dialogs and the
// desktop hand-offs (file manager over D-Bus, default URL handler). Toolkit
// calls run on the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/backend.hpp"
#include "gui/channel.hpp"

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
// folders open with the desktop's handler for folders; URLs go to their
// default handler through GIO; a file goes open to the desktop portal's
// OpenURI, or by its path through GIO where no portal answers.
class GtkDesktop final : public Desktop {
 public:
  void reveal(const std::vector<std::string>& paths, Done done) override;
  void open_folder(const std::string& folder, Done done) override;
  void open_url(const std::string& url, Done done) override;
  void open_file(const std::string& path, tavrin_core::utils::UniqueFd file, Done done) override;
};

// The window on GTK 3 + WebKitGTK, driven by the shell. gtk_init must have
// succeeded.
class GtkBackend final : public Backend {
 public:
  GtkBackend() = default;
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  void open_window(const WindowSpec& spec, WindowHost& host) override;
  void load_page(std::string_view url) override;
  void run_script(std::string script) override;
  void post(std::function<void()> task) override;
  void run() override;
  void close_window() override;
  FileDialog& dialog() override { return dialog_; }
  Desktop& desktop() override { return desktop_; }

  [[nodiscard]] GtkWindow* window() const { return window_; }
  [[nodiscard]] WebKitWebView* web_view() const { return view_; }
  // A drop of these URIs on the window: their local paths, in drop order.
  void drop_uris(const std::vector<std::string>& uris);

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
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
  static void on_title_changed(WebKitWebView* view, GParamSpec* spec, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  Channel::Reply reply_to(WebKitScriptMessageReply* reply, JSCValue* value);
  void add_close_keys();
  void follow_color_scheme();
  void apply_color_scheme(guint32 scheme);
  [[nodiscard]] bool prefers_dark() const;
  void set_icons(const WindowSpec& spec);
  void paint_background();
  void note_this_run(const std::filesystem::path& cache_dir);
  void remove_sandbox_folders();

  NativeFileDialog dialog_;
  GtkDesktop desktop_;
  WindowHost* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string title_;  // shown while the page has no title
  // Held while the window shows the page: scripts and answers posted to the
  // main thread are dropped once it has expired.
  std::shared_ptr<int> page_;
  bool closed_ = false;
  bool running_ = false;
  bool ran_ = false;
  // Drag state: GTK 3 emits drag-leave right before drag-drop, so the leave
  // is held back until the main loop is idle and dropped when a drop follows.
  bool drag_inside_ = false;
  gulong shown_handler_ = 0;  // until the window's first frame is drawn
  guint pending_leave_ = 0;
  // The desktop portal's colour scheme, followed through GTK's dark-theme
  // preference (which the web view reports to the page as its colour scheme).
  GDBusConnection* portal_bus_ = nullptr;
  guint portal_signal_ = 0;
  std::optional<gboolean> gtk_prefers_dark_;  // GTK's own setting, kept for "no preference"
  // The colours shown until the page has painted, by scheme.
  std::string light_background_;
  std::string dark_background_;
  GtkCssProvider* background_css_ = nullptr;
  GdkRGBA window_background_{};
  bool background_on_realize_ = false;
  // Where the web engine's sandbox keeps its helpers' folders, removed with
  // the window, and the note that names this run until then.
  std::filesystem::path sandbox_root_;
  bool sandbox_root_was_there_ = true;
  std::filesystem::path run_note_;
};

}  // namespace velmoran_access_lib::gui
