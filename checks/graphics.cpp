// Proves that OpenGL through GLX works on the X display for this user space: a small
// window with a direct context, the renderer's identity and acceleration, and one
// cleared pixel read back.
#include "checkReport.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <climits>
#include <cstdio>

#ifndef GLX_RENDERER_ACCELERATED_MESA
#define GLX_RENDERER_ACCELERATED_MESA 0x8186
#endif

namespace {

using QueryRendererInteger = Bool (*)(int attribute, unsigned int* value);

// A server-side refusal of the context must end in the check's own status, not in
// Xlib's default handler, which prints and exits on its own terms.
bool protocolErrorSeen = false;

int recordProtocolError(Display*, XErrorEvent*)
{
    protocolErrorSeen = true;
    return 0;
}

const char* glText(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

const char* acceleration(Display* display, GLXContext context)
{
    auto query = reinterpret_cast<QueryRendererInteger>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryCurrentRendererIntegerMESA")));
    bool direct = glXIsDirect(display, context);
    unsigned int accelerated = 0;
    if (query == nullptr || !direct || !query(GLX_RENDERER_ACCELERATED_MESA, &accelerated))
        return "unknown";
    return accelerated != 0 ? "hardware" : "software";
}

// Owns the display connection and everything the check creates on it: the visual
// information, the colormap, the window and the GLX context. Whatever road the check
// leaves by, they are released in the reverse order of their creation and the display
// is closed.
class GlxSession {
public:
    explicit GlxSession(Display* connection) : display(connection) {}
    ~GlxSession()
    {
        if (current)
            glXMakeCurrent(display, None, nullptr);
        if (context != nullptr)
            glXDestroyContext(display, context);
        if (window != None)
            XDestroyWindow(display, window);
        if (colormap != None)
            XFreeColormap(display, colormap);
        if (visual != nullptr)
            XFree(visual);
        XCloseDisplay(display);
    }
    GlxSession(const GlxSession&) = delete;
    GlxSession& operator=(const GlxSession&) = delete;

    Display* const display;
    XVisualInfo* visual = nullptr;
    Colormap colormap = None;
    Window window = None;
    GLXContext context = nullptr;
    bool current = false;
};

// One unit of an 8-bit channel either way absorbs the rounding of 0.2, 0.4 and 0.6.
bool withinOne(GLubyte actual, int expected)
{
    return actual >= expected - 1 && actual <= expected + 1;
}

} // namespace

int main()
{
    // Before the display connection takes a descriptor number of its own.
    CheckReport::holdClosedStandardDescriptors();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("No X display\n", stderr);
        return 1;
    }
    GlxSession session(display);

    int attributes[] = {GLX_RGBA, GLX_RED_SIZE, 1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1, None};
    session.visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (session.visual == nullptr)
        return 2;
    const XVisualInfo& visual = *session.visual;

    Window root = RootWindow(display, visual.screen);
    session.colormap = XCreateColormap(display, root, visual.visual, AllocNone);
    XSetWindowAttributes windowAttributes{};
    windowAttributes.colormap = session.colormap;
    windowAttributes.override_redirect = True;
    session.window = XCreateWindow(display, root, 0, 0, 64, 64, 0, visual.depth, InputOutput, visual.visual,
                                   CWColormap | CWOverrideRedirect, &windowAttributes);
    XMapWindow(display, session.window);
    XSync(display, False);

    auto previousHandler = XSetErrorHandler(recordProtocolError);
    session.context = glXCreateContext(display, session.visual, nullptr, True);
    session.current = session.context != nullptr && glXMakeCurrent(display, session.window, session.context);
    XSync(display, False);
    // A context the server refused answers its destruction with another protocol error,
    // so the teardown after a refusal stays under the recording handler.
    if (!session.current || protocolErrorSeen)
        return 3;
    XSetErrorHandler(previousHandler);

    const char* version = glText(GL_VERSION);
    const char* renderer = glText(GL_RENDERER);
    const char* vendor = glText(GL_VENDOR);
    CheckReport::print("%zu-bit GL vendor: %s\nrenderer: %s\nversion: %s\n", sizeof(void*) * CHAR_BIT, vendor,
                       renderer, version);
    CheckReport::print("OpenGL acceleration: %s\n", acceleration(display, session.context));

    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    GLubyte pixel[4] = {};
    glReadPixels(32, 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    GLenum error = glGetError();

    bool pixelMatches = withinOne(pixel[0], 51) && withinOne(pixel[1], 102) && withinOne(pixel[2], 153);
    CheckReport::print("OpenGL pixel readback: %s\n", pixelMatches ? "PASS" : "FAIL");
    const bool delivered = CheckReport::delivered();

    // The session is torn down as main returns, before the process ends with this status.
    // A lost report fails a check that passed; a failed one keeps its status.
    if (!pixelMatches || error != GL_NO_ERROR)
        return 4;
    return delivered ? 0 : 1;
}
