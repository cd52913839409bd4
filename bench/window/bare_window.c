/* The yardstick for the window's start: a bare WebKitGTK window of the same
 * size showing a static page with a white card where the program's page has
 * its card. Nothing else: no page scheme, no script, no command channel. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"margin:0;min-height:100vh;background:linear-gradient(135deg,#52799f,#3d5a6f)\">"
    "<div style=\"margin:24px;padding:32px;height:500px;background:#fff;border-radius:16px\">"
    "<p style=\"font-family:sans-serif\">Drag &amp; drop a file here</p></div></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 750);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
