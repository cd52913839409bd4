// The one entry point of the window module, shared by the executable that
// loads it and the module that exports it. Nothing else crosses that line.
#pragma once

extern "C" {

// Bumped whenever this structure or the entry's meaning changes, so that an
// executable never calls a module built for another layout.
inline constexpr int velmoran_window_abi_version = 3;

struct VelmoranWindowStart {
  int abi_version;        // velmoran_window_abi_version of the caller
  const char* open_path;  // a document to show as if dropped on the window, or null
  // Called once, on the window's thread, when the window has drawn its first
  // frame: its start is over. May be null.
  void (*shown)();
};

// Opens the window and runs it until it is closed; returns the process's exit
// status (0, or 101 when the window cannot be opened).
using VelmoranWindowMain = int (*)(const VelmoranWindowStart* start);

}  // extern "C"

// The exported symbol's name. The module's file name comes from the build
// (VELMORAN_WINDOW_MODULE_FILE, given to the executable that loads it).
inline constexpr const char* velmoran_window_main_symbol = "velmoran_window_main";
