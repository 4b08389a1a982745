// A stand-in game for windowed presentation tests on X11: one top-level window with an 800 x 600
// client area at (100, 100), its process id in _NET_WM_PID, mapped; its window id is written to
// the file named by the first argument. It runs until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 800, 600, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, window, "VyoTestGame");
  XMapWindow(display, window);
  XSync(display, False);
  if (FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "%lu\n", static_cast<unsigned long>(window));
    std::fclose(f);
  }
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}
