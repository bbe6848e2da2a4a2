#pragma once
// The CLIPBOARD as another X client sees it: its own connection to the display, so every request
// goes through the X server as it would from any other program on the desktop.
//
//   std::string text = vantrel_test::clipboard_as_another_client();
//   vantrel_test::ClipboardOwner owner("text");   // another program owns the clipboard now
//
// Header only, and included last: Xlib's macros (None, Bool, Status …) break headers after it.
// The target that includes it links X11.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vantrel_test {

// Asks for the clipboard's text the way any other X client does.
inline std::string clipboard_as_another_client() {
  using namespace std::chrono_literals;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "<no display>";
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom into = XInternAtom(d, "VANTREL_TEST", False);
  XConvertSelection(d, clipboard, utf8, into, w, CurrentTime);
  XFlush(d);
  std::string text = "<no answer>";
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (!XPending(d)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != SelectionNotify) continue;
    if (e.xselection.property == None) {
      text = "<refused>";
      break;
    }
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
    text.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    break;
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return text;
}

// Another X client that owns the CLIPBOARD with `text` (as UTF8_STRING, also listed under
// TARGETS) and answers requests for it from a thread of its own until it is destroyed or loses
// the selection.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(std::string text) : text_(std::move(text)) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    owns_ = XGetSelectionOwner(display_, clipboard_) == window_;
    XFlush(display_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool owns() const { return owns_; }

 private:
  void serve() {
    using namespace std::chrono_literals;
    while (!stop_) {
      if (!XPending(display_)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == SelectionClear) return;
      if (e.type != SelectionRequest) continue;
      const XSelectionRequestEvent& req = e.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.display = req.display;
      reply.requestor = req.requestor;
      reply.selection = req.selection;
      reply.target = req.target;
      reply.time = req.time;
      // Old clients leave the property out: the target names it then.
      Atom property = req.property == None ? req.target : req.property;
      reply.property = property;
      if (req.target == targets_) {
        Atom offered[] = {targets_, utf8_};
        XChangeProperty(display_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 2);
      } else if (req.target == utf8_) {
        XChangeProperty(display_, req.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()),
                        static_cast<int>(text_.size()));
      } else {
        reply.property = None;
      }
      XSendEvent(display_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(display_);
    }
  }

  std::string text_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantrel_test
