// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver's window on X11 and its message loop. Only this thread talks to the server:
// the worker draws into pixel buffers, and the window's picture reaches the screen when the
// window thread copies it there (BitBlt, then one XPutImage).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/posix/gui/gtk_dialog.h"
#include "platform/posix/gui/saver_library.h"
#include "platform/posix/gui/window_object.h"
#include "saver/saver_library.h"

namespace posix::gui {

namespace {

// Runs the screen saver on X11, from the arguments to the exit status. RunScreenSaverLibrary picks
// the mode and either shows the configure dialog or opens the display and calls RunWindow. That
// makes the X window and a matching WindowObject, then loops: X events become window messages in
// HandleEvent, due timers become WM_TIMER, and both reach the program through Deliver. Signals
// wake the loop through SignalPipe. Shown and Program hold the state that the event, drawing and
// delivery functions share, so one window can run at a time.
int SignalPipe[2] = {-1, -1};

// Does nothing but write, which is allowed in a signal handler. When the pipe is full the byte is
// lost, which does no harm: one waiting byte is enough to close.
void OnSignal(int) {
  const char byte = 1;
  const ssize_t ignored = write(SignalPipe[1], &byte, 1);
  (void)ignored;
}

void CatchClosingSignals() {
  // On failure both ends stay -1 and no handler is installed, so the signals keep their default
  // effect.
  if (pipe(SignalPipe) != 0) return;
  // The read end must not block, because RunWindow drains it until read finds nothing more. The
  // write end must not block inside the handler.
  fcntl(SignalPipe[0], F_SETFL, O_NONBLOCK);
  fcntl(SignalPipe[1], F_SETFL, O_NONBLOCK);
  // Keeps programs started from this process from inheriting the pipe.
  fcntl(SignalPipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(SignalPipe[1], F_SETFD, FD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Steady time, so that setting the system clock neither stalls the timers nor makes them fire in a
// burst.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct Screen {
  Display* Connection = nullptr;
  Window Drawn = 0;   // our window
  Window Parent = 0;  // the given window we fill, or 0
  XImage* Image = nullptr;
  GC Context = nullptr;
  // Once set, Present draws nothing and RunWindow does not destroy the window a second time.
  bool Gone = false;  // our window was destroyed from outside
};

Screen Shown;
SaverProgram Program;

// The window's picture goes to the server as it is: 0x00RRGGBB is the pixel of a 24-bit
// TrueColor visual, the one every X server of today offers.
void Present(WindowObject* window) {
  if (Shown.Gone || window->Width == 0 || window->Height == 0) return;
  XImage image{};
  image.width = window->Width;
  image.height = window->Height;
  image.format = ZPixmap;
  // The image borrows the surface's pixels and lives on the stack. It must not go to
  // XDestroyImage, which would free both.
  image.data = reinterpret_cast<char*>(const_cast<uint32_t*>(window->Surface.Pixels().data()));
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = DefaultDepth(Shown.Connection, DefaultScreen(Shown.Connection));
  // Rows follow each other without padding, four bytes a pixel: a width of 1920 gives 7680.
  image.bytes_per_line = window->Width * 4;
  image.bits_per_pixel = 32;
  image.red_mask = 0xFF0000;
  image.green_mask = 0x00FF00;
  image.blue_mask = 0x0000FF;
  if (!XInitImage(&image)) return;
  XPutImage(Shown.Connection, Shown.Drawn, Shown.Context, &image, 0, 0, 0, 0, static_cast<unsigned>(image.width),
            static_cast<unsigned>(image.height));
  // XPutImage only queues the request. The flush sends the picture now and not at the loop's next
  // call into Xlib.
  XFlush(Shown.Connection);
}

// Replaces Xlib's default handler, which ends the process on a protocol error. Failed requests
// then show only in return values, as in MakeWindow's check of the parent.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

Cursor BlankCursor(Display* display, Window window) {
  static const char none[1] = {0};
  // The one-pixel bitmap serves as shape and mask. Its mask bit is 0, so no pixel of the cursor is
  // drawn. The server keeps what it needs, and the pixmap can be freed right after.
  Pixmap empty = XCreateBitmapFromData(display, window, none, 1, 1);
  XColor black{};
  Cursor cursor = XCreatePixmapCursor(display, empty, empty, &black, &black, 0, 0);
  XFreePixmap(display, empty);
  return cursor;
}

bool Grab(Display* display, Window window) {
  // Right after mapping another client may still hold a grab: try for about a second.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int keyboard = XGrabKeyboard(display, window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    const int pointer = XGrabPointer(display, window, True, ButtonPressMask | PointerMotionMask, GrabModeAsync,
                                     GrabModeAsync, window, None, CurrentTime);
    if (keyboard == GrabSuccess && pointer == GrabSuccess) return true;
    // Both grabs or none: one that succeeded alone is released before the next try. 20 tries with
    // 50 ms between them make the second.
    if (keyboard == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    if (pointer == GrabSuccess) XUngrabPointer(display, CurrentTime);
    usleep(50000);
  }
  return false;
}

bool MakeWindow(const SaverLaunch& launch, int* width, int* height) {
  Display* display = Shown.Connection;
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, screen);
  if (launch.Mode == SaverMode::FullScreen) {
    Window root = RootWindow(display, screen);
    XWindowAttributes rootSize{};
    XGetWindowAttributes(display, root, &rootSize);
    *width = rootSize.width;
    *height = rootSize.height;
    // The window manager leaves such a window alone, so it covers the whole screen without a
    // frame. It also gets no focus from the manager, which is why XSetInputFocus is called below.
    attributes.override_redirect = True;
    attributes.event_mask =
        KeyPressMask | ButtonPressMask | PointerMotionMask | FocusChangeMask | ExposureMask | StructureNotifyMask;
    Shown.Drawn = XCreateWindow(display, root, 0, 0, static_cast<unsigned>(*width), static_cast<unsigned>(*height), 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    XDefineCursor(display, Shown.Drawn, BlankCursor(display, Shown.Drawn));
    XStoreName(display, Shown.Drawn, "Vantrelo screensaver");
    XMapRaised(display, Shown.Drawn);
    // Waits until the server has handled the mapping, because a grab on a window that is not
    // viewable fails.
    XSync(display, False);
    // The result is not used: without the grabs the saver still runs, with the input that reaches
    // its window.
    Grab(display, Shown.Drawn);
    XSetInputFocus(display, Shown.Drawn, RevertToParent, CurrentTime);
  } else {
    // Fill the given window with a child that reads no input and follows the parent's size.
    XWindowAttributes parentSize{};
    if (!XGetWindowAttributes(display, launch.Window, &parentSize)) return false;
    Shown.Parent = launch.Window;
    // Asks for the parent's own resize and destroy events, which HandleEvent needs to follow its
    // size and to stop when it goes away.
    XSelectInput(display, Shown.Parent, StructureNotifyMask);
    *width = parentSize.width;
    *height = parentSize.height;
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    Shown.Drawn =
        XCreateWindow(display, Shown.Parent, 0, 0, static_cast<unsigned>(*width), static_cast<unsigned>(*height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XMapWindow(display, Shown.Drawn);
  }
  Shown.Context = XCreateGC(display, Shown.Drawn, 0, nullptr);
  XSync(display, False);
  return Shown.Drawn != 0;
}

// Packs the point the way DefScreenSaverProc unpacks it. The masks keep a negative x out of the
// upper half: (-2, 3) gives 0x0003FFFE.
LPARAM PointLParam(int x, int y) {
  return static_cast<LPARAM>((static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF));
}

// The window procedure the library gives the window: the quit message is posted before
// WM_DESTROY reaches the program, so the loop ends as soon as the program returns from it.
LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Since 0 is posted first, a program that posts its own code while handling WM_DESTROY overrides
  // it.
  if (message == WM_DESTROY) PostQuitMessage(0);
  return Program.WindowProcedure(window, message, wParam, lParam);
}

void HandleEvent(const XEvent& event, HWND window) {
  WindowObject* object = WindowOf(window);
  switch (event.type) {
    case KeyPress:
      // The message carries X's raw keycode, not a Windows virtual key code.
      Deliver(window, WM_KEYDOWN, event.xkey.keycode, 0);
      break;
    case ButtonPress:
      // Buttons other than 2 and 3 count as the left one, including 4 and 5, which X uses for the
      // wheel.
      Deliver(window,
              event.xbutton.button == 3   ? WM_RBUTTONDOWN
              : event.xbutton.button == 2 ? WM_MBUTTONDOWN
                                          : WM_LBUTTONDOWN,
              0, PointLParam(event.xbutton.x, event.xbutton.y));
      break;
    case MotionNotify:
      Deliver(window, WM_MOUSEMOVE, 0, PointLParam(event.xmotion.x, event.xmotion.y));
      break;
    case FocusOut:
      // Grabs and ungrabs move the focus too; only a real loss of it counts.
      if (event.xfocus.mode == NotifyNormal && event.xfocus.detail != NotifyInferior)
        Deliver(window, WM_ACTIVATEAPP, FALSE, 0);
      break;
    case Expose:
      // Expose events come in runs, and count tells how many follow. The whole picture is sent, so
      // once at the end of a run is enough.
      if (event.xexpose.count == 0 && object != nullptr) Present(object);
      break;
    case ConfigureNotify:
      // The parent's new size is passed on to our window only. The server then reports our
      // window's change, and the branch below fits the surface to it.
      if (event.xconfigure.window == Shown.Parent) {
        XResizeWindow(Shown.Connection, Shown.Drawn, static_cast<unsigned>(event.xconfigure.width),
                      static_cast<unsigned>(event.xconfigure.height));
      } else if (event.xconfigure.window == Shown.Drawn && object != nullptr &&
                 (event.xconfigure.width != object->Width || event.xconfigure.height != object->Height)) {
        ResizeWindow(window, event.xconfigure.width, event.xconfigure.height);
      }
      break;
    case DestroyNotify:
      // In full-screen mode Parent is 0, which no event's window equals.
      if (event.xdestroywindow.window == Shown.Drawn || event.xdestroywindow.window == Shown.Parent) {
        Shown.Gone = true;
        RequestClose();
      }
      break;
    default:
      break;
  }
}

int RunWindow(const SaverLaunch& launch) {
  int width = 0;
  int height = 0;
  if (!MakeWindow(launch, &width, &height)) {
    fprintf(stderr, "VantreloSaver: the window 0x%lx to draw into does not exist.\n", launch.Window);
    return 1;
  }
  // Clears what an earlier window may have left. It must come before WM_CREATE, since the program
  // may already post a quit while handling that.
  ResetSaverLoop();
  fChildPreview = launch.Mode == SaverMode::Preview ? TRUE : FALSE;
  HWND window = NewWindow(width, height, Deliver);
  // Captures the handle, not the object, and looks it up on each call, so a call after
  // DeleteWindow does nothing.
  WindowOf(window)->Present = [window] {
    if (WindowObject* object = WindowOf(window)) Present(object);
  };
  // Only the full-screen window reads input; closing input is the library's business.
  hMainWindow = launch.Mode == SaverMode::FullScreen ? window : nullptr;
  Deliver(window, WM_CREATE, 0, 0);

  std::map<UINT_PTR, uint64_t> lastFired;
  const int connection = ConnectionNumber(Shown.Connection);
  while (QuitCode() < 0 && !CloseRequested()) {
    // Xlib may already have read events into its own queue, where poll on the socket cannot see
    // them. The queue has to be empty before waiting, or those events would lie until something
    // else wakes the loop.
    while (XPending(Shown.Connection) > 0 && !CloseRequested()) {
      XEvent event;
      XNextEvent(Shown.Connection, &event);
      HandleEvent(event, window);
    }
    if (CloseRequested()) break;
    // Wait for the server, a signal or the next timer.
    const uint64_t now = NowMs();
    // The longest wait in milliseconds when no timer is due sooner.
    int wait = 1000;
    WindowObject* object = WindowOf(window);
    for (const auto& [id, period] : object->Timers) {
      // A timer's first period starts when the loop first sees it. With a last firing at 1000, a
      // period of 40 and now at 1025, due is 1040 and the wait is 15 ms.
      if (lastFired.count(id) == 0) lastFired[id] = now;
      const uint64_t due = lastFired[id] + period;
      const int left = due > now ? static_cast<int>(due - now) : 0;
      if (left < wait) wait = left;
    }
    pollfd sources[2] = {{connection, POLLIN, 0}, {SignalPipe[0], POLLIN, 0}};
    poll(sources, SignalPipe[0] >= 0 ? 2 : 1, wait);
    // If there is no pipe, poll is given one source only, and revents here keeps its initial 0.
    if (sources[1].revents & POLLIN) {
      char drained[16];
      while (read(SignalPipe[0], drained, sizeof drained) > 0) {
      }
      RequestClose();
      break;
    }
    const uint64_t after = NowMs();
    // A copy, because the program may set or kill timers while it handles WM_TIMER, which would
    // disturb a walk over the live map.
    const std::map<UINT_PTR, UINT> timers = object->Timers;
    for (const auto& [id, period] : timers) {
      if (lastFired.count(id) && after >= lastFired[id] + period) {
        // Counts from now and not from the due time, so missed ticks are not made up. With a last
        // firing at 1000, a period of 40 and after at 1095, one WM_TIMER is sent and the next is
        // due at 1135.
        lastFired[id] = after;
        Deliver(window, WM_TIMER, id, 0);
      }
    }
  }
  // Skipped when a quit was already posted. Otherwise the program gets WM_DESTROY while its
  // WindowObject and the display connection still exist; both are released only below.
  if (QuitCode() < 0) Deliver(window, WM_DESTROY, 0, 0);
  if (!Shown.Gone) XDestroyWindow(Shown.Connection, Shown.Drawn);
  XCloseDisplay(Shown.Connection);
  DeleteWindow(window);
  return QuitCode() < 0 ? 0 : QuitCode();
}

}  // namespace

// Exit status 2 means an unusable window id and 1 a display, window or dialog setup that failed.
// Otherwise it is 0 from the dialog or the code the window run ended with.
int RunScreenSaverLibrary(int argc, char** argv, const SaverProgram& program) {
  Program = program;
  // With argc 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const SaverLaunch launch = ReadSaverLaunch(arguments, getenv("XSCREENSAVER_WINDOW"));
  if (!launch.Valid) {
    fprintf(stderr, "VantreloSaver: the window to draw into must be given as a number (/p ID, -window-id ID).\n");
    return 2;
  }
  if (launch.Mode == SaverMode::Configure) {
    if (!program.RegisterDialogClasses(nullptr)) return 1;
    if (RunModalDialog(*program.ConfigureTemplate, program.ConfigureDialog) < 0) {
      fprintf(stderr, "VantreloSaver: no X display to show the configure dialog on.\n");
      return 1;
    }
    return 0;
  }
  CatchClosingSignals();
  Shown.Connection = XOpenDisplay(nullptr);
  if (Shown.Connection == nullptr) {
    const char* display = getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) {
      fprintf(stderr, "VantreloSaver: no X display to show the screen saver on (DISPLAY is not set).\n");
    } else {
      fprintf(stderr, "VantreloSaver: the X display '%s' cannot be opened.\n", display);
    }
    return 1;
  }
  // A window that goes away under us (a preview's parent) must not end the program mid-run.
  XSetErrorHandler(IgnoreErrors);
  Visual* visual = DefaultVisual(Shown.Connection, DefaultScreen(Shown.Connection));
  // Present sends pixels as 0x00RRGGBB without converting them, so a visual with other masks or
  // less depth is refused here.
  if (DefaultDepth(Shown.Connection, DefaultScreen(Shown.Connection)) < 24 || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0x00FF00 || visual->blue_mask != 0x0000FF) {
    fprintf(stderr, "VantreloSaver: the X display must show 24-bit colour (red, green, blue in 8 bits each).\n");
    XCloseDisplay(Shown.Connection);
    return 1;
  }
  return RunWindow(launch);
}

}  // namespace posix::gui
