// Proves that OpenGL through GLX works on the X display for this user space: a small
// window with a direct context, the renderer's identity and acceleration, and one
// cleared pixel read back.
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

// One unit of an 8-bit channel either way absorbs the rounding of 0.2, 0.4 and 0.6.
bool withinOne(GLubyte actual, int expected)
{
    return actual >= expected - 1 && actual <= expected + 1;
}

} // namespace

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("No X display\n", stderr);
        return 1;
    }

    int attributes[] = {GLX_RGBA, GLX_RED_SIZE, 1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr)
        return 2;

    Window root = RootWindow(display, visual->screen);
    Colormap colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    XSetWindowAttributes windowAttributes{};
    windowAttributes.colormap = colormap;
    windowAttributes.override_redirect = True;
    Window window = XCreateWindow(display, root, 0, 0, 64, 64, 0, visual->depth, InputOutput, visual->visual,
                                  CWColormap | CWOverrideRedirect, &windowAttributes);
    XMapWindow(display, window);
    XSync(display, False);

    auto previousHandler = XSetErrorHandler(recordProtocolError);
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    bool current = context != nullptr && glXMakeCurrent(display, window, context);
    XSync(display, False);
    XSetErrorHandler(previousHandler);
    if (!current || protocolErrorSeen)
        return 3;

    const char* version = glText(GL_VERSION);
    const char* renderer = glText(GL_RENDERER);
    const char* vendor = glText(GL_VENDOR);
    std::printf("%zu-bit GL vendor: %s\nrenderer: %s\nversion: %s\n", sizeof(void*) * CHAR_BIT, vendor, renderer,
                version);
    std::printf("OpenGL acceleration: %s\n", acceleration(display, context));

    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    GLubyte pixel[4] = {};
    glReadPixels(32, 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    GLenum error = glGetError();

    bool pixelMatches = withinOne(pixel[0], 51) && withinOne(pixel[1], 102) && withinOne(pixel[2], 153);
    std::printf("OpenGL pixel readback: %s\n", pixelMatches ? "PASS" : "FAIL");

    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XFreeColormap(display, colormap);
    XFree(visual);
    XCloseDisplay(display);

    return pixelMatches && error == GL_NO_ERROR ? 0 : 4;
}
